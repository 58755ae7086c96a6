#pragma once
// What the page bridge shares between the main thread and every thread that answers calls,
// sends channel records or emits events: the main context to post to, the per-process key,
// the current load of the main view and the queue of deliveries into it.
//
// Deliveries (events and channel records) are queued under one lock in the order they were
// made and flushed on the main thread in one script call per batch, with the batch passed as
// an argument. A record of an earlier load or of a closed channel is refused when it is sent
// and dropped if the page changed while it waited.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <webkit2/webkit2.h>

#include "platform/shell/shell.hpp"

namespace platform::shell {

extern const char* const kBridgeScript;  // "@KEY@" stands for the key

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    Bridge(GMainContext* main, std::string key);

    // Any thread.
    void post(std::function<void()> task);
    void enqueue_event(std::string_view name, std::string payload_json);
    Result<void> enqueue_record(std::uint64_t channel, std::uint64_t generation, std::string payload_json);
    bool channel_open(std::uint64_t channel, std::uint64_t generation) const;
    bool on_main_thread() const { return g_main_context_is_owner(main_); }
    const std::string& key() const { return key_; }

    // Main thread.
    void attach(WebKitWebView* view) { view_ = view; }
    void detach() { view_ = nullptr; }
    WebKitWebView* view() const { return view_; }
    void new_load();  // the page is going away: its channels close
    void close_channel(std::uint64_t channel);
    std::uint64_t generation() const;
    bool at_app_origin() const;

private:
    struct Delivery {
        bool is_event = true;
        std::string target;  // the event's name, or the channel id as decimal text
        std::uint64_t generation = 0;
        std::string payload;
    };
    void schedule_locked();
    void flush();

    GMainContext* main_;
    const std::string key_;
    mutable std::mutex mu_;
    std::vector<Delivery> queue_;  // under mu_
    bool scheduled_ = false;       // under mu_
    std::uint64_t generation_ = 1;  // under mu_
    std::set<std::uint64_t> closed_;  // under mu_: closed channels of this generation
    WebKitWebView* view_ = nullptr;  // main thread
};

// One call waiting for its answer. Released only on the main thread (the Responder hands its
// reference to the posted answer).
struct PendingReply {
    PendingReply(std::shared_ptr<Bridge> b, WebKitScriptMessageReply* r, JSCValue* m);
    ~PendingReply();
    std::shared_ptr<Bridge> bridge;
    WebKitScriptMessageReply* reply;  // owned reference
    JSCValue* message;                // owned reference: keeps its JS context
    std::atomic<bool> answered{false};
};

// "{"ok":true,"value":...}" / "{"ok":false,"error":...}" answered on the main thread.
void send_answer(std::shared_ptr<PendingReply> pending, bool ok, std::string json_text);

}  // namespace platform::shell

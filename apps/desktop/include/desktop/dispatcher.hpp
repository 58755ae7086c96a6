#pragma once
// The IPC command table. Every command is one entry: its name, whether it runs on the calling
// (main) thread or as a task of the run time, and its body. A body reads its arguments from
// the call's object by camelCase key through Args (a null member counts as absent) and
// answers with JSON text or a rejection. The dispatcher answers a name it does not know with
// "Command {} not found".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_types/terminal.hpp"
#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/runtime.hpp"

namespace desktop {

struct AppState;

// A rejection value, as JSON text.
struct Rejection {
    std::string json;
};
// Success: the reply as JSON text.
using Reply = mivo::Result<std::string, Rejection>;

Rejection reject(const IpcError& error);
// A plain-text failure (a JSON string).
Rejection reject_text(std::string_view text);
// "null".
Reply reply_null();
Reply reply_json(const nlohmann::json& value);

// The per-call channel the page passed as the argument of that key (none when the member is
// not a channel).
using ChannelLookup = std::function<std::optional<agent_types::FrameSink>(std::string_view key)>;

// The longest path argument taken (the system's own limit for one path).
inline constexpr std::size_t kMaxPathBytes = 4096;

// The arguments of one call.
class Args {
public:
    Args(std::string command, nlohmann::json object, ChannelLookup channels = {})
        : command_(std::move(command)), object_(std::move(object)), channels_(std::move(channels)) {}

    const std::string& command() const { return command_; }
    // The member, or none when it is missing or null.
    const nlohmann::json* find(std::string_view key) const;

    template <class T>
    using Read = mivo::Result<T, Rejection>;
    Read<std::string> text(std::string_view key) const;
    Read<std::optional<std::string>> optional_text(std::string_view key) const;
    Read<bool> boolean(std::string_view key) const;
    Read<std::optional<bool>> optional_boolean(std::string_view key) const;
    Read<platform::crypto::Uuid> uuid(std::string_view key) const;
    Read<const nlohmann::json*> required(std::string_view key) const;
    Read<std::uint16_t> u16(std::string_view key) const;
    // A folder or file path: a text that is not empty, at most kMaxPathBytes long, valid
    // UTF-8 and free of NUL bytes.
    Read<std::string> path(std::string_view key) const;
    Read<agent_types::FrameSink> channel(std::string_view key) const;

    // "invalid args `{key}` for command `{command}`: {cause}".
    Rejection invalid(std::string_view key, std::string_view cause) const;

    // A record read by `reader` (value -> Result<T, E> with describe(E) or E a string).
    template <class T, class F>
    Read<T> record(std::string_view key, F&& reader) const {
        auto value = required(key);
        if (!value) return mivo::fail(std::move(value.error()));
        auto read = reader(**value);
        if (!read) return mivo::fail(invalid(key, cause_text(read.error())));
        return std::move(*read);
    }

private:
    static std::string cause_text(const std::string& text) { return text; }
    template <class E>
    static std::string cause_text(const E& error) {
        return describe(error);
    }

    std::string command_;
    nlohmann::json object_;
    ChannelLookup channels_;
};

class Dispatcher {
public:
    using AsyncBody = std::function<boost::asio::awaitable<Reply>(AppState&, const Args&)>;
    using SyncBody = std::function<Reply(AppState&, const Args&)>;
    // The answer of one call: ok with the reply's JSON text, or not ok with the rejection's.
    using Answer = std::function<void(bool ok, std::string json)>;

    explicit Dispatcher(platform::runtime::Runtime& runtime) : runtime_(runtime) {}

    void add(std::string name, AsyncBody body);
    void add_sync(std::string name, SyncBody body);
    bool has(std::string_view name) const { return commands_.find(name) != commands_.end(); }
    // Every command's name, sorted.
    std::vector<std::string> names() const;

    // The state every body takes; set once at set-up, before the first call.
    void set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }

    // Answers the call now (sync bodies, unknown names, no state) or from a task.
    void dispatch(std::string command, nlohmann::json args, Answer answer, ChannelLookup channels = {});

private:
    struct Entry {
        AsyncBody async_body;
        SyncBody sync_body;
    };
    platform::runtime::Runtime& runtime_;
    std::map<std::string, Entry, std::less<>> commands_;
    std::shared_ptr<AppState> state_;
};

}  // namespace desktop

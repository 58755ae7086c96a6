#pragma once
// The mailbox between background agents and the runs that started them. A run opens its
// notice list when it starts and keeps the guard until it ends; an agent that ends drops a
// short text into its parent's list, and the parent's next tool result carries every pending
// text. A notice for a run whose list is closed is lost. The host makes one book (tests make
// their own); one lock guards it, held only for the map work, so every pending text is taken
// exactly once and in push order.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/uuid.hpp"

namespace agent_core::subagent_bg {

using platform::crypto::Uuid;

class NoticeBook;

// Closes its run's list (with whatever is still pending) when it goes.
class NoticeGuard {
public:
    NoticeGuard(std::shared_ptr<NoticeBook> book, Uuid run_id) : book_(std::move(book)), run_id_(run_id) {}
    NoticeGuard(const NoticeGuard&) = delete;
    NoticeGuard& operator=(const NoticeGuard&) = delete;
    NoticeGuard(NoticeGuard&& other) noexcept : book_(std::move(other.book_)), run_id_(other.run_id_) {}
    NoticeGuard& operator=(NoticeGuard&&) = delete;
    ~NoticeGuard();

private:
    std::shared_ptr<NoticeBook> book_;
    Uuid run_id_;
};

class NoticeBook : public std::enable_shared_from_this<NoticeBook> {
public:
    // A fresh, empty list for the run (an earlier one is discarded).
    [[nodiscard]] NoticeGuard open(const Uuid& run_id);
    // Appends when the run has a list; otherwise the text is dropped.
    void push(const Uuid& run_id, std::string text);
    // The pending texts in push order; the list stays open and empty.
    std::vector<std::string> take(const Uuid& run_id);
    // Appends "\n\nBackground agent update:\n" and "- {}\n" per pending text, when there are any.
    void append(const Uuid& run_id, std::string& text);
    // On a JSON object only: sets "background_agent_notices" to the pending texts, when there
    // are any. Anything else is left alone and the texts stay pending.
    void attach(const Uuid& run_id, nlohmann::json& result);
    bool is_open(const Uuid& run_id) const;

private:
    friend class NoticeGuard;
    void close(const Uuid& run_id);

    mutable std::mutex mutex_;
    std::map<Uuid, std::vector<std::string>> lists_;
};

// The notice of an agent that has ended.
std::string finish_notice(std::string_view title, const Uuid& agent_id, std::string_view state_name,
                          std::uint64_t cost_usd_micros, std::uint32_t steps);

// A background agent's title: the description when it is not blank, else the prompt; its
// first line, trimmed, at most 80 characters; "Background agent" when nothing is left.
std::string title_of(const std::optional<std::string>& description, std::string_view prompt);

}  // namespace agent_core::subagent_bg

#pragma once
// Where a run's tool call waits for the user: approvals and ask_user questions, each parked
// under (run id, tool call id) until the user interface answers or the waiting side gives up.
// One ApprovalWaiter per application, shared (std::shared_ptr) by the host, the engines and
// the commands. Every operation holds one table's lock for one table operation and a
// non-blocking one-shot send; any thread.
//
// A waiter that gives up (time-out, cancellation) takes its approval out of the table, so a
// late "run_approve" finds nothing and says so instead of reporting a delivery nobody gets.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_types/questions.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"

namespace agent_core::approval {

using platform::crypto::Uuid;

enum class ApprovalOutcome : std::uint8_t { Denied = 0, Approved = 1, ApprovedForSession = 2 };

// The "run_approve" command's arguments as an outcome: not approved, or a scope of "denied",
// denies; "allow_session" approves for the session; anything else approves this call.
ApprovalOutcome approval_outcome_for(bool approved, std::optional<std::string_view> scope);

// Answered with the user's answers as sent, or skipped.
struct QuestionOutcome {
    bool skipped = false;
    std::vector<agent_types::AnswerPayload> answers;
};

class QuestionWaiter {
public:
    using Receiver = platform::runtime::Oneshot<QuestionOutcome>::Receiver;

    enum class Delivery { Delivered, NotPending, Invalid };
    struct AnswerResult {
        Delivery delivery = Delivery::NotPending;
        std::string message;  // Invalid: the validation message
    };

    // An older entry under the same key is dropped (its waiter sees its channel closed).
    Receiver register_question(const Uuid& run_id, std::string tool_call_id,
                               std::vector<agent_types::UserQuestion> questions);
    bool is_pending(const Uuid& run_id, std::string_view tool_call_id) const;
    bool any_pending() const;
    // Checks the answers against the asked questions first; an invalid answer leaves the
    // question pending.
    AnswerResult answer(const Uuid& run_id, std::string_view tool_call_id,
                        std::vector<agent_types::AnswerPayload> answers);
    Delivery skip(const Uuid& run_id, std::string_view tool_call_id);
    // Drops the entry without sending.
    void forget(const Uuid& run_id, std::string_view tool_call_id);

private:
    struct Pending {
        std::vector<agent_types::UserQuestion> questions;
        platform::runtime::Oneshot<QuestionOutcome>::Sender sender;
    };
    using Key = std::pair<Uuid, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, Pending, std::less<>> table_;
};

// How an approval wait ended.
enum class ApprovalWaitEnd : std::uint8_t { Denied, Approved, ApprovedForSession, TimedOut, Cancelled, Closed };

// What a call is answered when its run was cancelled (or ended) while it waited for approval:
// nobody declined it.
inline constexpr std::string_view kCancelledWhileAsking =
    "Cancelled: the run was cancelled while this call waited for approval.";

// Only Approved and ApprovedForSession let the call run.
inline bool approved(ApprovalWaitEnd end) {
    return end == ApprovalWaitEnd::Approved || end == ApprovalWaitEnd::ApprovedForSession;
}

class ApprovalWaiter {
public:
    // One registered approval: the receiving half and the ticket that names this very entry.
    struct Pending {
        Uuid run_id;
        std::string tool_call_id;
        std::uint64_t ticket = 0;
        platform::runtime::Oneshot<ApprovalOutcome>::Receiver receiver;
    };

    // An older entry under the same key is replaced (its waiter sees its channel closed).
    Pending register_approval(const Uuid& run_id, std::string tool_call_id);
    // Whether an entry existed; it is removed and the outcome sent (a waiting side that is
    // gone still counts as delivered).
    bool resolve(const Uuid& run_id, std::string_view tool_call_id, ApprovalOutcome outcome);
    // Takes the entry out when it is still the one `pending` registered.
    void withdraw(const Pending& pending);

    // Waits for the user's outcome, the token or `limit`, whichever comes first; on a
    // time-out or a cancellation the entry is withdrawn.
    boost::asio::awaitable<ApprovalWaitEnd> wait(Pending pending, platform::runtime::CancellationToken cancel,
                                                 std::chrono::steady_clock::duration limit);

    QuestionWaiter& questions() { return questions_; }
    // Some run waits for the user now: an approval or a question.
    bool any_waiting() const;

private:
    struct Entry {
        std::uint64_t ticket = 0;
        platform::runtime::Oneshot<ApprovalOutcome>::Sender sender;
    };
    using Key = std::pair<Uuid, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, Entry, std::less<>> table_;
    std::uint64_t next_ticket_ = 1;
    QuestionWaiter questions_;
};

// Each engine's limit on one approval wait.
inline constexpr std::chrono::seconds kApprovalWaitLimit{600};

}  // namespace agent_core::approval

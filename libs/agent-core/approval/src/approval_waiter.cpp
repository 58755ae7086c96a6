/*
 * Parks a run that needs the user's approval or answer, and lets another thread wake it.
 * Registering stores the sending half of a one-shot channel in a table under run id and tool call
 * id and hands back the receiving half; answering, skipping or resolving takes the entry out and
 * sends on it. A key has at most one entry: registering it again drops the older sender, which
 * ends the older wait as closed. Each waiter guards its table with its own mutex, and an entry is
 * removed before its value is sent, so a second reply finds nothing.
 */
#include "agent_core/approval/approval_waiter.hpp"

#include "platform/runtime/race.hpp"

namespace agent_core::approval {
namespace {

// The table is keyed by an owning pair, so the view is copied into a string for the lookup. Call
// it with the table's mutex held; the iterator is used under that same lock.
template <class Map>
auto find_key(Map& table, const Uuid& run_id, std::string_view call_id) {
    return table.find(std::pair<Uuid, std::string>(run_id, std::string(call_id)));
}

}  // namespace

// A refusal wins over the scope, and an approval with the scope "denied" is still a refusal. An
// absent or unknown scope approves this one call: (true, "anything") gives Approved.
ApprovalOutcome approval_outcome_for(bool approved, std::optional<std::string_view> scope) {
    if (!approved || scope == "denied") return ApprovalOutcome::Denied;
    if (scope == "allow_session") return ApprovalOutcome::ApprovedForSession;
    return ApprovalOutcome::Approved;
}

QuestionWaiter::Receiver QuestionWaiter::register_question(const Uuid& run_id, std::string tool_call_id,
                                                           std::vector<agent_types::UserQuestion> questions) {
    auto [sender, receiver] = platform::runtime::Oneshot<QuestionOutcome>::create();
    // Declared outside the locked block so that the displaced sender is destroyed, and the older
    // wait closed, after the mutex is released.
    Pending replaced;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates an empty slot for a new key, so the exchange serves both a first
        // registration and a replacement.
        Pending& slot = table_[Key(run_id, std::move(tool_call_id))];
        replaced = std::exchange(slot, Pending{std::move(questions), std::move(sender)});
    }
    // A structured binding is not moved implicitly on return, so the move must be spelled out.
    return std::move(receiver);
}

bool QuestionWaiter::is_pending(const Uuid& run_id, std::string_view tool_call_id) const {
    std::lock_guard lock(mutex_);
    return find_key(table_, run_id, tool_call_id) != table_.end();
}

bool QuestionWaiter::any_pending() const {
    std::lock_guard lock(mutex_);
    return !table_.empty();
}

QuestionWaiter::AnswerResult QuestionWaiter::answer(const Uuid& run_id, std::string_view tool_call_id,
                                                    std::vector<agent_types::AnswerPayload> answers) {
    std::lock_guard lock(mutex_);
    auto it = find_key(table_, run_id, tool_call_id);
    if (it == table_.end()) return {Delivery::NotPending, {}};
    // Checked against the questions stored at registration. On failure the entry stays in the
    // table, so the user can correct the answer and send it again.
    auto checked = agent_types::validate_answers(it->second.questions, answers);
    if (!checked.has_value()) return {Delivery::Invalid, std::move(checked).error()};
    // The sender is moved out first because erasing destroys the entry that holds it.
    auto sender = std::move(it->second.sender);
    table_.erase(it);
    auto sent = sender.send(QuestionOutcome{false, std::move(answers)});
    // The send fails when the receiver is gone. Nobody got the answer, so this reports NotPending,
    // unlike ApprovalWaiter::resolve, which returns true in that case.
    if (!sent.has_value()) {
        sent.ignore();
        return {Delivery::NotPending, {}};
    }
    return {Delivery::Delivered, {}};
}

QuestionWaiter::Delivery QuestionWaiter::skip(const Uuid& run_id, std::string_view tool_call_id) {
    std::lock_guard lock(mutex_);
    auto it = find_key(table_, run_id, tool_call_id);
    if (it == table_.end()) return Delivery::NotPending;
    auto sender = std::move(it->second.sender);
    table_.erase(it);
    auto sent = sender.send(QuestionOutcome{true, {}});
    if (!sent.has_value()) {
        sent.ignore();
        return Delivery::NotPending;
    }
    return Delivery::Delivered;
}

void QuestionWaiter::forget(const Uuid& run_id, std::string_view tool_call_id) {
    // Declared before the lock, so it is destroyed after the unlock; dropping its sender closes
    // the wait without a value.
    Pending dropped;
    std::lock_guard lock(mutex_);
    auto it = find_key(table_, run_id, tool_call_id);
    if (it == table_.end()) return;
    dropped = std::move(it->second);
    table_.erase(it);
}

ApprovalWaiter::Pending ApprovalWaiter::register_approval(const Uuid& run_id, std::string tool_call_id) {
    auto [sender, receiver] = platform::runtime::Oneshot<ApprovalOutcome>::create();
    Entry replaced;
    // Copies tool_call_id before the key below moves it away. The ticket stays 0 until the lock is
    // held, because next_ticket_ is shared.
    Pending pending{run_id, tool_call_id, 0, std::move(receiver)};
    std::lock_guard lock(mutex_);
    pending.ticket = next_ticket_++;
    Entry& slot = table_[Key(run_id, std::move(tool_call_id))];
    replaced = std::exchange(slot, Entry{pending.ticket, std::move(sender)});
    return pending;
}

bool ApprovalWaiter::resolve(const Uuid& run_id, std::string_view tool_call_id, ApprovalOutcome outcome) {
    std::lock_guard lock(mutex_);
    auto it = find_key(table_, run_id, tool_call_id);
    if (it == table_.end()) return false;
    auto sender = std::move(it->second.sender);
    table_.erase(it);
    sender.send(outcome).ignore();  // a waiting side that is gone still counts as delivered
    return true;
}

bool ApprovalWaiter::any_waiting() const {
    {
        // This lock is released before the question table takes its own, so the two are not held
        // together. The result is not one snapshot of both tables.
        std::lock_guard lock(mutex_);
        if (!table_.empty()) return true;
    }
    return questions_.any_pending();
}

void ApprovalWaiter::withdraw(const Pending& pending) {
    Entry dropped;
    std::lock_guard lock(mutex_);
    auto it = find_key(table_, pending.run_id, pending.tool_call_id);
    // The ticket tells registrations of the same key apart. If a newer one has replaced this
    // entry, or resolve has already taken it, there is nothing of ours to remove.
    if (it == table_.end() || it->second.ticket != pending.ticket) return;
    dropped = std::move(it->second);
    table_.erase(it);
}

boost::asio::awaitable<ApprovalWaitEnd> ApprovalWaiter::wait(Pending pending,
                                                             platform::runtime::CancellationToken cancel,
                                                             std::chrono::steady_clock::duration limit) {
    using platform::runtime::ErrorKind;
    // The result has two layers: the outer one fails when the time limit or a cancellation ends
    // the race, the inner one when the channel closes or the receive is cancelled.
    auto got = co_await platform::runtime::with_timeout(pending.receiver.receive(cancel), limit);
    ApprovalWaitEnd end = ApprovalWaitEnd::Closed;
    if (!got.has_value()) {
        end = got.error().kind == ErrorKind::TimedOut ? ApprovalWaitEnd::TimedOut : ApprovalWaitEnd::Cancelled;
    } else if (!got->has_value()) {
        end = got->error().kind == ErrorKind::Closed ? ApprovalWaitEnd::Closed : ApprovalWaitEnd::Cancelled;
    } else {
        switch (**got) {
            case ApprovalOutcome::Denied: end = ApprovalWaitEnd::Denied; break;
            case ApprovalOutcome::Approved: end = ApprovalWaitEnd::Approved; break;
            case ApprovalOutcome::ApprovedForSession: end = ApprovalWaitEnd::ApprovedForSession; break;
        }
    }
    // Only a wait that gave up can leave its entry behind. After a decision or a close, the entry
    // has already been taken out or replaced.
    if (end == ApprovalWaitEnd::TimedOut || end == ApprovalWaitEnd::Cancelled) withdraw(pending);
    co_return end;
}

}  // namespace agent_core::approval

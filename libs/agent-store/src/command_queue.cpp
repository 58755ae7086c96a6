/*
 * Moves commands from senders to a blocking receiver under one mutex, and completes waiting sends
 * after releasing it. Taking a waiter off the waiting list under the lock decides whether
 * admission, refusal or cancellation completes it, so its handler is posted at most once. The
 * sender count lets the receiver stop once the queue is drained.
 */
#include "command_queue.hpp"

#include <algorithm>

namespace agent_store::detail {

std::optional<Command> CommandQueue::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty())
        return std::nullopt;
    Command command = std::move(items_.front());
    items_.pop_front();
    if (!waiting_.empty()) {
        // Room again: the longest waiter's command goes in now, in its turn.
        std::shared_ptr<SendWaiter> waiter = std::move(waiting_.front());
        waiting_.pop_front();
        // With capacity 2, A and B queued and C waiting, taking A leaves B and C.
        items_.push_back(std::move(waiter->command));
        auto handler = std::move(waiter->handler);
        lock.unlock();
        handler.post(ErrorCode());
    }
    return command;
}

void CommandQueue::close_receiver() {
    std::deque<Command> dropped;
    std::list<std::shared_ptr<SendWaiter>> refused;
    std::vector<Completion<>> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Swapped out so that the commands are destroyed, and their replies closed, without this
        // lock held.
        dropped.swap(items_);
        refused.swap(waiting_);
        wake.swap(close_waiters_);
    }
    dropped.clear();  // their replies close: the callers read "Actor closed"
    for (auto& waiter : refused)
        waiter->handler.post(ErrorCode(asio::error::not_connected));
    for (auto& handler : wake)
        handler.post();
}

void CommandQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void CommandQueue::drop_sender() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    ready_.notify_all();
}

void CommandQueue::cancel_send(const std::weak_ptr<SendWaiter>& weak) {
    std::shared_ptr<SendWaiter> waiter = weak.lock();
    if (!waiter)
        return;
    std::unique_lock lock(mutex_);
    auto it = std::find(waiting_.begin(), waiting_.end(), waiter);
    if (it == waiting_.end())
        return;  // already in the queue or refused
    // The local pointer keeps the waiter alive past the erase; its command dies on return, closing
    // its reply.
    waiting_.erase(it);
    auto handler = std::move(waiter->handler);
    lock.unlock();
    handler.post(ErrorCode(asio::error::operation_aborted));
}

}  // namespace agent_store::detail

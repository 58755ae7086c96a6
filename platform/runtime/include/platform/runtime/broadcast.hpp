/*
 * Numbers sent values in one sequence and gives each receiver its own read position, so a value is
 * stored once however many receivers there are. One mutex guards the window of kept values, the
 * read positions and the list of waiting receivers. A receive first tries to read at its position
 * and joins the waiters only when nothing is there; a send appends, trims the window, then
 * completes the waiters through the same read function. Trimming never touches a slow receiver: it
 * finds its loss by comparing its position with the window's start.
 */
#pragma once
// Broadcast<T>: every receiver sees every value sent after it subscribed. The sender never
// waits: the last `capacity` values are kept, and a receiver that falls further behind gets
// one Lagged error whose `missed` says how many values it lost, then continues with the oldest
// value still kept. After close() receivers drain what they have not seen, then get Closed.
// T is copied once per receiver. Every call may be made from any thread; a Receiver is used by
// one task at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/detail/waiters.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

namespace detail {

struct BroadcastCursor {
    std::uint64_t next = 0;  // sequence number of the next value to read
};

template <class T>
struct BroadcastNode : Waiter<Result<T>> {
    // The cursor is shared with the Receiver, so a pending wait keeps a valid position even if the
    // Receiver is moved or destroyed.
    explicit BroadcastNode(std::shared_ptr<BroadcastCursor> c) : cursor(std::move(c)) {}
    std::shared_ptr<BroadcastCursor> cursor;
};

template <class T>
struct BroadcastState final : WaitState {
    // At least one slot is needed: with none, send() would trim a value before its waiters could
    // read it.
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::uint64_t end_seq() const noexcept { return first_seq + values.size(); }

    // Lock held. Gives a value, Lagged or Closed, or nullopt when the caller must wait. With
    // capacity 2 and five values sent, first_seq is 3; a cursor at 1 gets Lagged with 2 missed and
    // moves to 3, so the next call reads value 3.
    std::optional<Result<T>> try_receive_locked(BroadcastCursor& c) {
        if (c.next < first_seq) {
            Error lag{ErrorKind::Lagged, first_seq - c.next};
            c.next = first_seq;
            return Result<T>(mivo::fail(lag));
        }
        if (c.next < end_seq()) return Result<T>(values[c.next++ - first_seq]);
        // Tested after the values, so that a closed channel is drained first.
        if (closed) return Result<T>(mivo::fail(Error{ErrorKind::Closed}));
        return std::nullopt;
    }
    // Reads again under the lock, because a send or close may have come between the caller's first
    // try and this call.
    void prepare_locked(std::shared_ptr<BroadcastNode<T>> w) {
        if (auto r = try_receive_locked(*w->cursor)) {
            w->finish(std::move(*r));
        } else {
            waiters.push_back(std::move(w));
        }
    }

    const std::size_t capacity;
    std::deque<T> values;
    // Sequence number of values.front(), which is also how many values have been trimmed so far.
    std::uint64_t first_seq = 0;
    std::size_t receivers = 0;
    bool closed = false;
    // Holds only receivers that have read everything, since each send empties it.
    WaiterList waiters;
};

template <class T>
boost::asio::awaitable<Result<T>> broadcast_receive(std::shared_ptr<BroadcastState<T>> st,
                                                    std::shared_ptr<BroadcastCursor> cursor,
                                                    std::optional<CancellationToken> cancel) {
    // Checked before reading, so a receive that is already cancelled consumes no value.
    if ((cancel && cancel->is_cancelled()) ||
        coroutine_cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    {
        // The scope releases the mutex before the coroutine can suspend.
        std::lock_guard lock(st->mutex);
        if (auto r = st->try_receive_locked(*cursor)) co_return std::move(*r);
    }
    auto prepare = [st](std::shared_ptr<BroadcastNode<T>> w) { st->prepare_locked(std::move(w)); };
    if (cancel) co_return co_await async_wait<BroadcastNode<T>>(st, cancel_on(*cancel), prepare, cursor);
    co_return co_await async_wait<BroadcastNode<T>>(st, boost::asio::use_awaitable, prepare, cursor);
}

}  // namespace detail

template <class T>
class Broadcast {
public:
    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        // The old subscription is given up first; without the self test, assigning to itself would
        // lower the count while still subscribed.
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
                cursor_ = std::move(other.cursor_);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        boost::asio::awaitable<Result<T>> receive() {
            return detail::broadcast_receive(state_, cursor_, std::nullopt);
        }
        boost::asio::awaitable<Result<T>> receive(const CancellationToken& cancel) {
            return detail::broadcast_receive(state_, cursor_, std::optional<CancellationToken>(cancel));
        }
        Result<T> try_receive() {
            std::lock_guard lock(state_->mutex);
            if (auto r = state_->try_receive_locked(*cursor_)) return std::move(*r);
            return mivo::fail(Error{ErrorKind::Empty});
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
            : state_(std::move(st)), cursor_(std::make_shared<detail::BroadcastCursor>(next)) {}
        // Leaves state_ set, so the caller must overwrite or destroy it at once. A moved-from
        // Receiver has a null state_ and is not counted twice.
        void drop() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
        std::shared_ptr<detail::BroadcastState<T>> state_;
        std::shared_ptr<detail::BroadcastCursor> cursor_;
    };

    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

    // Starts at the end of the sequence, so values already kept are skipped; after close() the
    // first read gives Closed.
    Receiver subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return Receiver(state_, state_->end_seq());
    }

    // Returns how many receivers were subscribed; Closed after close().
    Result<std::size_t> send(T value) {
        std::lock_guard lock(state_->mutex);
        auto& st = *state_;
        if (st.closed) return mivo::fail(Error{ErrorKind::Closed});
        st.values.push_back(std::move(value));
        // One removal is enough, as each send adds one value.
        if (st.values.size() > st.capacity) {
            st.values.pop_front();
            ++st.first_seq;
        }
        while (!st.waiters.empty()) {
            auto w = st.waiters.unlink(st.waiters.front());
            auto& node = static_cast<detail::BroadcastNode<T>&>(*w);
            // The optional is never empty here: a waiter's cursor stood at the old end, which is
            // the new value's number, and the newest value survives trimming.
            node.finish(std::move(*st.try_receive_locked(*node.cursor)));
        }
        return st.receivers;
    }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        // Waiters have nothing left to read, so failing them loses no value.
        state_->waiters.fail_all(Error{ErrorKind::Closed});
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace platform::runtime

#pragma once
// Channel<T>: a bounded FIFO between tasks and threads. Copies of a Channel share one queue;
// every call may be made from any thread.
//   send      waits while the buffer is full (back-pressure), then queues the item; fails with
//             Closed once the channel is closed (the item is dropped).
//   receive   takes the oldest item, waiting while there is none; after close() it still
//             hands out everything buffered and only then fails with Closed.
//   close     refuses further sends; senders blocked at that moment wake with Closed.
// Waits are FIFO. They are cancelled through a CancellationToken overload, or through the
// awaiting coroutine's own cancellation slot (a race, a TaskGroup's close): a cancelled wait
// ends with Cancelled and has neither taken nor queued an item. blocking_send/receive are
// for plain OS threads (never a run-time thread). A capacity of 0 is taken as 1.
//
// UnboundedQueue<T> is the same without a bound: push() never waits.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/detail/item_queue.hpp"
#include "platform/runtime/detail/waiters.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

namespace detail {

template <class T>
struct SendNode : Waiter<Result<void>> {
    explicit SendNode(T&& value) : item(std::move(value)) {}
    std::optional<T> item;
};

template <class T>
struct ReceiveNode : Waiter<Result<T>> {};

template <class T>
struct ChannelState final : WaitState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    // Queues `item` or hands it to a waiting receiver; leaves it alone when full. Lock held.
    std::optional<Result<void>> try_send_locked(T& item) {
        if (closed) return Result<void>(mivo::fail(Error{ErrorKind::Closed}));
        if (!receivers.empty()) {
            auto w = receivers.unlink(receivers.front());
            static_cast<ReceiveNode<T>&>(*w).finish(Result<T>(std::move(item)));
            return Result<void>();
        }
        if (items.size() < capacity) {
            items.push_back(std::move(item));
            return Result<void>();
        }
        return std::nullopt;
    }

    // Takes the oldest item and lets the first blocked sender in; Empty when there is none and
    // the channel is open (the caller waits then). Lock held.
    Result<T> try_receive_locked() {
        if (!items.empty()) {
            Result<T> r(std::move(items.front()));
            items.pop_front();
            if (!senders.empty()) {
                auto w = senders.unlink(senders.front());
                auto& node = static_cast<SendNode<T>&>(*w);
                items.push_back(std::move(*node.item));
                node.item.reset();
                node.finish(Result<void>());
            }
            return r;
        }
        if (closed) return Result<T>(mivo::fail(Error{ErrorKind::Closed}));
        return Result<T>(mivo::fail(Error{ErrorKind::Empty}));
    }

    // Finishes `w` with what try_receive_locked gives, or links it to wait. Lock held.
    template <class Node>
    void receive_or_wait_locked(std::shared_ptr<Node> w) {
        auto r = try_receive_locked();
        if (must_wait(r)) {
            r.ignore();
            receivers.push_back(std::move(w));
        } else {
            w->finish(std::move(r));
        }
    }

    static bool must_wait(const Result<T>& r) noexcept { return !r.has_value() && r.error().kind == ErrorKind::Empty; }

    void close_locked() {
        closed = true;
        senders.fail_all(Error{ErrorKind::Closed});
        if (items.empty()) receivers.fail_all(Error{ErrorKind::Closed});
    }

    const std::size_t capacity;
    ItemQueue<T> items{capacity};
    bool closed = false;
    WaiterList receivers;
    WaiterList senders;
};

template <class T, class Token>
auto async_send(std::shared_ptr<ChannelState<T>> st, T item, Token&& token) {
    auto state = st;
    return async_wait<SendNode<T>>(
        std::move(state), std::forward<Token>(token),
        [st = std::move(st)](std::shared_ptr<SendNode<T>> w) {
            if (auto r = st->try_send_locked(*w->item)) {
                w->finish(std::move(*r));
            } else {
                st->senders.push_back(std::move(w));
            }
        },
        std::move(item));
}

template <class T, class Token>
auto async_receive(std::shared_ptr<ChannelState<T>> st, Token&& token) {
    auto state = st;
    return async_wait<ReceiveNode<T>>(
        std::move(state), std::forward<Token>(token),
        [st = std::move(st)](std::shared_ptr<ReceiveNode<T>> w) { st->receive_or_wait_locked(std::move(w)); });
}

// The coroutines own a reference to the state, so the handle they came from may go away.
// What does not wait runs in plain functions and the waits in coroutines of their own: a
// coroutine's frame holds every local and every awaiter it has, and a small frame is reused
// from the thread's cache where a large one costs an allocation per call.
inline bool cancelled_before(const std::optional<CancellationToken>& cancel,
                             const boost::asio::cancellation_state& coroutine) {
    return (cancel && cancel->is_cancelled()) || coroutine_cancelled(coroutine);
}

template <class T>
std::optional<Result<void>> try_send_now(ChannelState<T>& st, T& item) {
    std::lock_guard lock(st.mutex);
    return st.try_send_locked(item);
}

template <class T>
Result<T> try_receive_now(ChannelState<T>& st) {
    std::lock_guard lock(st.mutex);
    return st.try_receive_locked();
}

template <class T>
boost::asio::awaitable<Result<void>> send_waiting(std::shared_ptr<ChannelState<T>> st, T item,
                                                  std::optional<CancellationToken> cancel) {
    if (cancel) co_return co_await async_send(std::move(st), std::move(item), cancel_on(*cancel));
    co_return co_await async_send(std::move(st), std::move(item), boost::asio::use_awaitable);
}

template <class T>
boost::asio::awaitable<Result<T>> receive_waiting(std::shared_ptr<ChannelState<T>> st,
                                                  std::optional<CancellationToken> cancel) {
    if (cancel) co_return co_await async_receive(std::move(st), cancel_on(*cancel));
    co_return co_await async_receive(std::move(st), boost::asio::use_awaitable);
}

template <class T>
boost::asio::awaitable<Result<void>> send(std::shared_ptr<ChannelState<T>> st, T item,
                                          std::optional<CancellationToken> cancel) {
    if (cancelled_before(cancel, co_await boost::asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    if (auto r = try_send_now(*st, item)) co_return std::move(*r);
    co_return co_await send_waiting(std::move(st), std::move(item), std::move(cancel));
}

template <class T>
boost::asio::awaitable<Result<T>> receive(std::shared_ptr<ChannelState<T>> st, std::optional<CancellationToken> cancel) {
    if (cancelled_before(cancel, co_await boost::asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    auto r = try_receive_now(*st);
    if (!ChannelState<T>::must_wait(r)) co_return std::move(r);
    r.ignore();
    co_return co_await receive_waiting(std::move(st), std::move(cancel));
}

template <class T>
Result<void> blocking_send(const std::shared_ptr<ChannelState<T>>& st, T item, const CancellationToken* cancel) {
    return blocking_wait<SendNode<T>>(
        st, cancel,
        [&st](std::shared_ptr<SendNode<T>> w) {
            if (auto r = st->try_send_locked(*w->item)) {
                w->finish(std::move(*r));
            } else {
                st->senders.push_back(std::move(w));
            }
        },
        std::move(item));
}

template <class T>
Result<T> blocking_receive(const std::shared_ptr<ChannelState<T>>& st, const CancellationToken* cancel) {
    return blocking_wait<ReceiveNode<T>>(
        st, cancel, [&st](std::shared_ptr<ReceiveNode<T>> w) { st->receive_or_wait_locked(std::move(w)); });
}

}  // namespace detail

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}

    boost::asio::awaitable<Result<void>> send(T item) { return detail::send(state_, std::move(item), std::nullopt); }
    boost::asio::awaitable<Result<void>> send(T item, const CancellationToken& cancel) {
        return detail::send(state_, std::move(item), std::optional<CancellationToken>(cancel));
    }
    boost::asio::awaitable<Result<T>> receive() { return detail::receive(state_, std::nullopt); }
    boost::asio::awaitable<Result<T>> receive(const CancellationToken& cancel) {
        return detail::receive(state_, std::optional<CancellationToken>(cancel));
    }

    // Completion-token forms (signatures void(Result<void>) and void(Result<T>)). The handler
    // runs on its associated executor: bind one to a plain callback (bind_executor).
    template <class Token>
    auto async_send(T item, Token&& token) {
        return detail::async_send(state_, std::move(item), std::forward<Token>(token));
    }
    template <class Token>
    auto async_receive(Token&& token) {
        return detail::async_receive(state_, std::forward<Token>(token));
    }

    // Full or Closed without waiting. `item` is moved from only when it was accepted.
    Result<void> try_send(T&& item) {
        if (auto r = detail::try_send_now(*state_, item)) return std::move(*r);
        return mivo::fail(Error{ErrorKind::Full});
    }
    // Empty, or Closed once closed and drained, without waiting.
    Result<T> try_receive() { return detail::try_receive_now(*state_); }

    Result<void> blocking_send(T item) { return detail::blocking_send(state_, std::move(item), nullptr); }
    Result<void> blocking_send(T item, const CancellationToken& cancel) {
        return detail::blocking_send(state_, std::move(item), &cancel);
    }
    Result<T> blocking_receive() { return detail::blocking_receive(state_, nullptr); }
    Result<T> blocking_receive(const CancellationToken& cancel) { return detail::blocking_receive(state_, &cancel); }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->close_locked();
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const noexcept { return state_->capacity; }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedQueue {
public:
    UnboundedQueue() : channel_(std::numeric_limits<std::size_t>::max()) {}

    // Closed once closed; never waits.
    Result<void> push(T item) { return channel_.try_send(std::move(item)); }
    boost::asio::awaitable<Result<T>> receive() { return channel_.receive(); }
    boost::asio::awaitable<Result<T>> receive(const CancellationToken& cancel) { return channel_.receive(cancel); }
    template <class Token>
    auto async_receive(Token&& token) {
        return channel_.async_receive(std::forward<Token>(token));
    }
    Result<T> try_receive() { return channel_.try_receive(); }
    Result<T> blocking_receive() { return channel_.blocking_receive(); }
    Result<T> blocking_receive(const CancellationToken& cancel) { return channel_.blocking_receive(cancel); }
    void close() { channel_.close(); }
    bool is_closed() const { return channel_.is_closed(); }
    std::size_t size() const { return channel_.size(); }

private:
    Channel<T> channel_;
};

}  // namespace platform::runtime

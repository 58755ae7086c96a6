#pragma once
// Watch<T>: a cell holding the latest value, with a version that grows on every set().
// Readers take a snapshot, or wait for a version newer than the one they saw; values set in
// between are skipped (only the latest counts). close() wakes waiters with Closed; the value
// stays readable. Copies share one cell; every call may be made from any thread.

#include <cstdint>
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

template <class T>
struct WatchSnapshot {
    T value;
    std::uint64_t version = 0;
};

namespace detail {

template <class T>
struct WatchNode : Waiter<Result<WatchSnapshot<T>>> {
    explicit WatchNode(std::uint64_t seen) : seen_version(seen) {}
    std::uint64_t seen_version;
};

template <class T>
struct WatchState final : WaitState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    void prepare_locked(std::shared_ptr<WatchNode<T>> w) {
        if (version != w->seen_version) {
            w->finish(Result<WatchSnapshot<T>>(WatchSnapshot<T>{value, version}));
        } else if (closed) {
            w->finish(Result<WatchSnapshot<T>>(mivo::fail(Error{ErrorKind::Closed})));
        } else {
            waiters.push_back(std::move(w));
        }
    }

    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WaiterList waiters;
};

template <class T>
boost::asio::awaitable<Result<WatchSnapshot<T>>> watch_changed(std::shared_ptr<WatchState<T>> st, std::uint64_t seen,
                                                               std::optional<CancellationToken> cancel) {
    if ((cancel && cancel->is_cancelled()) ||
        coroutine_cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    auto prepare = [st](std::shared_ptr<WatchNode<T>> w) { st->prepare_locked(std::move(w)); };
    if (cancel) co_return co_await async_wait<WatchNode<T>>(st, cancel_on(*cancel), prepare, seen);
    co_return co_await async_wait<WatchNode<T>>(st, boost::asio::use_awaitable, prepare, seen);
}

}  // namespace detail

template <class T>
class Watch {
public:
    using Snapshot = WatchSnapshot<T>;

    explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

    void set(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        while (!state_->waiters.empty()) {
            auto w = state_->waiters.unlink(state_->waiters.front());
            static_cast<detail::WatchNode<T>&>(*w).finish(
                Result<Snapshot>(Snapshot{state_->value, state_->version}));
        }
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    Snapshot snapshot() const {
        std::lock_guard lock(state_->mutex);
        return Snapshot{state_->value, state_->version};
    }

    // The value once its version differs from `seen_version` (at once if it already does).
    boost::asio::awaitable<Result<Snapshot>> changed(std::uint64_t seen_version) {
        return detail::watch_changed(state_, seen_version, std::nullopt);
    }
    boost::asio::awaitable<Result<Snapshot>> changed(std::uint64_t seen_version, const CancellationToken& cancel) {
        return detail::watch_changed(state_, seen_version, std::optional<CancellationToken>(cancel));
    }
    Result<Snapshot> blocking_changed(std::uint64_t seen_version, const CancellationToken& cancel) {
        auto st = state_;
        return detail::blocking_wait<detail::WatchNode<T>>(
            st, &cancel, [st](std::shared_ptr<detail::WatchNode<T>> w) { st->prepare_locked(std::move(w)); },
            seen_version);
    }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.fail_all(Error{ErrorKind::Closed});
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace platform::runtime

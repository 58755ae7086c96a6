/*
 * Timer waits for coroutines, each on a steady_timer of its own that lives in the coroutine frame.
 * The sleeps turn cancellation into a Cancelled result, while wait_until returns normally either
 * way.
 */
#include "platform/runtime/race.hpp"

#include "platform/runtime/detail/waiters.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {

asio::awaitable<void> wait_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // A cancelled wait ends the branch too; as the loser its outcome is not looked at.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace detail

asio::awaitable<Result<void>> sleep_for(Clock::duration d) {
    // An already cancelled coroutine gets its error here, before a timer is started, even for a
    // zero duration.
    if (detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return mivo::fail(Error{ErrorKind::Cancelled});
    co_return Result<void>();
}

// The token is taken by value so that the suspended coroutine keeps its own copy, whatever happens
// to the caller's.
asio::awaitable<Result<void>> sleep_for(Clock::duration d, CancellationToken cancel) {
    if (cancel.is_cancelled() || detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(cancel_on(cancel, asio::as_tuple(asio::use_awaitable)));
    // Any wait error is reported as Cancelled, whether it came from the token or the coroutine's
    // own cancellation.
    if (ec) co_return mivo::fail(Error{ErrorKind::Cancelled});
    co_return Result<void>();
}

}  // namespace platform::runtime

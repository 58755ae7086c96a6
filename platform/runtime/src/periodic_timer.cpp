/*
 * Produces ticks on a fixed grid of deadlines. Each tick waits for next_ and then moves it by
 * whole periods, so time spent between ticks does not shift the grid.
 */
#include "platform/runtime/periodic_timer.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/detail/waiters.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// next_ uses the clamped period_, which must therefore be declared before it.
PeriodicTimer::PeriodicTimer(asio::any_io_executor executor, Clock::duration period)
    : timer_(std::move(executor)), period_(std::max(period, kMinPeriod)), next_(Clock::now() + period_) {}

void PeriodicTimer::advance() {
    next_ += period_;
    const auto now = Clock::now();
    if (next_ <= now) {
        // Late by more than a period: skip the ticks that were missed.
        const auto behind = (now - next_) / period_ + 1;
        // With period 10, next_ at 100 and now at 125, behind is 2 + 1 = 3 and next_ becomes 130.
        // The + 1 keeps next_ later than now even when both are equal.
        next_ += behind * period_;
    }
}

asio::awaitable<Result<void>> PeriodicTimer::tick() {
    if (detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(detail::cancelled_error());
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // next_ is left alone, so a later tick() waits for the same deadline.
    if (ec) co_return mivo::fail(detail::cancelled_error());
    advance();
    co_return Result<void>();
}

asio::awaitable<Result<void>> PeriodicTimer::tick(const CancellationToken& cancel) {
    if (cancel.is_cancelled() || detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(detail::cancelled_error());
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(cancel_on(cancel, asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return mivo::fail(detail::cancelled_error());
    advance();
    co_return Result<void>();
}

}  // namespace platform::runtime

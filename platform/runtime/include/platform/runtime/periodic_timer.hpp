#pragma once
// PeriodicTimer: ticks every `period`, the first one period after construction. tick() waits
// for the next tick; a tick that is late by more than a period skips the ones it missed rather
// than firing in a burst. One task awaits it at a time, on the timer's executor (a strand);
// other threads cancel through a CancellationToken. A cancelled tick() ends with Cancelled.
// A period shorter than kMinPeriod (zero or negative, from a setting) is taken as kMinPeriod.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"
#include "platform/runtime/race.hpp"

namespace platform::runtime {

class PeriodicTimer {
public:
    static constexpr Clock::duration kMinPeriod = std::chrono::milliseconds(1);

    PeriodicTimer(boost::asio::any_io_executor executor, Clock::duration period);

    boost::asio::awaitable<Result<void>> tick();
    boost::asio::awaitable<Result<void>> tick(const CancellationToken& cancel);

    Clock::duration period() const noexcept { return period_; }
    // When the next tick is due (always a whole number of periods after construction).
    Clock::time_point next_tick() const noexcept { return next_; }

private:
    void advance();

    boost::asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace platform::runtime

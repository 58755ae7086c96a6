#include "platform/runtime/race.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

struct Trace {
    bool started = false;
    bool unwound = false;
};

// Sleeps `d`, then returns `value` or throws; records that it started and that it unwound.
asio::awaitable<int> job(Trace& trace, Clock::duration d, int value, bool throws = false) {
    trace.started = true;
    struct Unwind {
        Trace& t;
        ~Unwind() { t.unwound = true; }
    } unwind{trace};
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return -1;
    if (throws) throw std::runtime_error("job failed");
    co_return value;
}

// Waits deaf to its cancel (its timer is not connected to the coroutine's slot) until it has
// seen that the cancel came, then finishes with `value` all the same: a loser that ends with a
// value however the threads are run.
template <class T>
asio::awaitable<T> value_once_cancelled(T value) {
    for (;;) {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        auto [ec] = co_await t.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        (void)ec;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::move(value);
    }
}

TEST(WithTimeout, FirstOfResultAndLimitWins) {
    struct Case {
        const char* name;
        Clock::duration op_takes, limit;
        std::optional<int> want;  // nullopt: TimedOut
        bool want_started;
    };
    // The limit counts from when with_timeout is awaited: however long the test thread waits
    // before the context runs, a positive limit starts the operation.
    const Case cases[] = {
        {"op first", 1ms, 1h, 7, true},
        {"limit first", 1h, 1ms, std::nullopt, true},
        {"limit already passed", 1ms, -1ms, std::nullopt, false},
        {"zero limit", 1ms, 0ms, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        auto timed = with_timeout(job(trace, c.op_takes, 7), c.limit);
        std::this_thread::sleep_for(5ms);  // a loaded machine: the awaitable is made well before it runs
        auto r = run_until_done(std::move(timed));
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*r, *c.want);
        } else {
            EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
        }
        EXPECT_EQ(trace.started, c.want_started);
        // The loser has unwound before with_timeout returned.
        EXPECT_EQ(trace.unwound, c.want_started);
    }
}

TEST(WithDeadline, ADeadlineAlreadyPassedDoesNotStartTheOperation) {
    Trace trace;
    auto r = run_until_done(with_deadline(job(trace, 1ms, 7), Clock::now() - 1ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_FALSE(trace.started);
}

TEST(WithTimeout, TimedOutLoserIsAwaitedBeforeReturn) {
    Trace trace;
    bool unwound_at_return = false;
    run_until_done([&]() -> asio::awaitable<void> {
        auto r = co_await with_timeout(job(trace, 1h, 1), 2ms);
        EXPECT_FALSE(r.has_value());
        unwound_at_return = trace.unwound;
    }());
    EXPECT_TRUE(unwound_at_return);
}

// A branch that throws completes the race at once instead of waiting for the other.
TEST(Race, FailingBranchCompletesTheRace) {
    Trace failing, slow;
    const auto start = Clock::now();
    bool threw = false;
    run_until_done([&]() -> asio::awaitable<void> {
        try {
            co_await race(job(failing, 1ms, 1, true), job(slow, 1h, 2));
        } catch (const std::runtime_error&) {
            threw = true;
        }
    }());
    EXPECT_TRUE(threw);
    EXPECT_TRUE(slow.unwound);
    EXPECT_LT(Clock::now() - start, 10s);

    // The same through with_timeout: the exception, not a timeout.
    Trace op;
    EXPECT_THROW(run_until_done(with_timeout(job(op, 1ms, 1, true), 1h)), std::runtime_error);
}

TEST(Race, IndexTellsTheWinner) {
    Trace a, b;
    auto r = run_until_done(race(job(a, 1h, 1), job(b, 1ms, 2)));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 2);
    EXPECT_TRUE(a.unwound);
}

// Branch values need no default constructor (a lock guard, say).
TEST(Race, ValuesWithoutDefaultConstructor) {
    struct NoDefault {
        explicit NoDefault(int v) : value(v) {}
        int value;
    };
    auto make = [](int v, Clock::duration d) -> asio::awaitable<NoDefault> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return NoDefault(v);
    };
    auto r = run_until_done(with_timeout(make(3, 1ms), 1h));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, 3);
}

// An operation that ends with a value after the limit (the cancel came too late for it)
// keeps that value rather than losing it to the timeout.
TEST(WithTimeout, LateSuccessIsNotDropped) {
    auto r = run_until_done(with_timeout(value_once_cancelled(Result<int>(5)), 1ms));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, 5);
}

// A loser that still finishes with a value, here a Result inside an optional, has that value
// dropped without an unchecked Result.
TEST(Race, ALoserFinishingWithANestedResultIsDropped) {
    auto r = run_until_done(race([]() -> asio::awaitable<void> { co_return; }(),
                                 value_once_cancelled(std::optional<Result<int>>(Result<int>(5)))));
    EXPECT_EQ(r.index(), 0u);
}

// A run time that shuts down mid-race destroys the race's coroutines wherever they wait; an
// operation's finished Result that the race has not taken yet goes with them unchecked-free.
// Stepping one handler at a time and stopping after each step reaches every such point.
TEST(Race, AShutDownMidRaceDropsAFinishedResultQuietly) {
    auto op = []() -> asio::awaitable<Result<int>> { co_return mivo::fail(Error{ErrorKind::Closed}); };
    for (int steps = 0; steps < 40; ++steps) {
        SCOPED_TRACE(steps);
        asio::io_context io;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await with_timeout(op(), std::chrono::hours(1));
                if (r.has_value()) r->ignore();
                done = true;
            },
            asio::detached);
        for (int i = 0; i < steps && !done; ++i) io.poll_one();
        if (done) break;
    }
}

TEST(SleepFor, TokenCancelsBeforeAndDuring) {
    CancellationToken pre;
    pre.cancel();
    auto r = run_until_done(sleep_for(1h, pre));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);

    CancellationToken during;
    auto r2 = run_until_done([&]() -> asio::awaitable<Result<void>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        t.async_wait([&](auto) { during.cancel(); });
        co_return co_await sleep_for(1h, during);
    }());
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().kind, ErrorKind::Cancelled);
}

}  // namespace
}  // namespace platform::runtime

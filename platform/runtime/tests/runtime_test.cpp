#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/periodic_timer.hpp"
#include "platform/runtime/race.hpp"
#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

TEST(Runtime, RunBlockingUsesThePoolAndResumesOnTheCallersStrand) {
    Runtime rt(RuntimeSettings{.threads = 3, .blocking_threads = 2});
    EXPECT_EQ(rt.thread_count(), 3u);
    auto strand = rt.make_strand();
    std::promise<void> done;
    std::thread::id pool_thread, caller_thread;
    bool back_on_strand = false;
    int value = 0;
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        caller_thread = std::this_thread::get_id();
        auto work = [&] {
            pool_thread = std::this_thread::get_id();
            return 42;
        };
        value = co_await rt.run_blocking(std::move(work));
        back_on_strand = strand.running_in_this_thread();
        co_await rt.run_blocking([] {});  // void works too
        try {
            co_await rt.run_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "blocking failed");
        }
        // A job that throws instead of returning its Result, or a value with no default: the
        // exception comes back, no stand-in value is made (an unchecked Result would abort).
        try {
            (void)co_await rt.run_blocking([]() -> Result<int> { throw std::runtime_error("no result"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no result");
        }
        struct NoDefault {
            explicit NoDefault(int v) : value(v) {}
            int value;
        };
        EXPECT_EQ((co_await rt.run_blocking([] { return NoDefault(3); })).value, 3);
        done.set_value();
    }, asio::detached);
    done.get_future().get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(back_on_strand);
    EXPECT_NE(pool_thread, caller_thread);
    EXPECT_NE(pool_thread, std::thread::id());
}

TEST(Runtime, SpawnReportsFailuresAndShutdownIsIdempotent) {
    ::testing::internal::CaptureStderr();
    {
        Runtime rt(RuntimeSettings{.threads = 2, .blocking_threads = 1});
        std::promise<void> ran;
        rt.spawn([&]() -> asio::awaitable<Result<void>> {
            ran.set_value();
            co_return mivo::fail(Error{ErrorKind::TimedOut});
        }, "ticker");
        ran.get_future().get();
        EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
        rt.shutdown();
        rt.shutdown();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mivo: runtime: task ticker failed: timed out"), std::string::npos) << err;
}

// Completions already posted when their context stops are destroyed unrun: a receive that a
// send completed, and a blocking job's Result. Neither is an unchecked Result then.
TEST(Runtime, CompletionsDroppedByAStoppedContextAreNoUncheckedResults) {
    asio::thread_pool pool(1);
    Channel<int> channel(1);
    std::promise<void> polled;
    {
        asio::io_context io;
        bool resumed = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto r = co_await channel.receive();
            resumed = r.has_value();
        }, asio::detached);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto work = [&] {
                polled.get_future().wait();  // finishes only once `io` has stopped running
                return Result<int>(5);
            };
            auto r = co_await run_blocking(pool, std::move(work));
            resumed = r.has_value();
        }, asio::detached);
        io.poll();  // both wait now
        polled.set_value();
        ASSERT_TRUE(channel.try_send(1).has_value());
        pool.join();  // the job has run and posted its Result to `io`, which never runs again
        EXPECT_FALSE(resumed);
    }
}

// shutdown() lets a blocking job that waits for a run-time task finish, and a block_on that
// can no longer run fails instead of hanging: one still waiting when the context stops, and
// any made after shutdown.
TEST(Runtime, ShutdownFinishesBlockingJobsAndFailsLaterBlockOn) {
    Runtime rt(RuntimeSettings{.threads = 2, .blocking_threads = 1});
    Channel<int> never_fed(1);
    std::promise<void> job_started;
    std::optional<int> job_got;
    asio::post(rt.blocking_pool(), [&] {
        job_started.set_value();
        try {
            job_got = rt.block_on([]() -> asio::awaitable<int> {
                (co_await sleep_for(20ms)).ignore();
                co_return 7;
            }());
        } catch (const RuntimeShutDown&) {
        }
    });
    std::promise<void> waiter_started;
    bool waiter_failed = false;
    std::thread waiter([&] {
        try {
            auto r = rt.block_on([&]() -> asio::awaitable<Result<int>> {
                waiter_started.set_value();
                co_return co_await never_fed.receive();
            }());
            r.ignore();
        } catch (const RuntimeShutDown&) {
            waiter_failed = true;
        }
    });
    job_started.get_future().get();
    waiter_started.get_future().get();
    rt.shutdown();
    waiter.join();
    never_fed.close();  // lets go of the waiting task, whose completion the stopped context drops
    EXPECT_EQ(job_got, 7);
    EXPECT_TRUE(waiter_failed);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), RuntimeShutDown);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), RuntimeShutDown);
}

TEST(PeriodicTimer, TicksAndSkipsMissedTicks) {
    const auto period = 2ms;
    auto ticks = run_until_done([&]() -> asio::awaitable<int> {
        PeriodicTimer timer(co_await asio::this_coro::executor, period);
        const auto start = Clock::now();
        EXPECT_TRUE((co_await timer.tick()).has_value());
        EXPECT_GE(Clock::now() - start, period);
        // Fall far behind: the late tick comes at once, and the ones missed meanwhile are skipped.
        // Without the skip the next would be due three periods after the start; with it, it
        // lies beyond the time the late tick was taken, which is more than six periods on.
        std::this_thread::sleep_for(5 * period);
        EXPECT_TRUE((co_await timer.tick()).has_value());
        EXPECT_GE(timer.next_tick() - start, 6 * period);
        EXPECT_TRUE((co_await timer.tick()).has_value());
        CancellationToken token;
        token.cancel();
        auto r = co_await timer.tick(token);
        EXPECT_FALSE(r.has_value());
        co_return 3;
    }());
    EXPECT_EQ(ticks, 3);
}

// A period of zero (a setting) would divide by zero once a tick is late: it is taken as the
// shortest period instead.
TEST(PeriodicTimer, ZeroOrNegativePeriodIsTheShortestOne) {
    for (Clock::duration period : {Clock::duration::zero(), Clock::duration(-5ms)}) {
        run_until_done([&]() -> asio::awaitable<void> {
            PeriodicTimer timer(co_await asio::this_coro::executor, period);
            EXPECT_EQ(timer.period(), PeriodicTimer::kMinPeriod);
            std::this_thread::sleep_for(3 * PeriodicTimer::kMinPeriod);  // late: the skip divides
            EXPECT_TRUE((co_await timer.tick()).has_value());
            EXPECT_TRUE((co_await timer.tick()).has_value());
        }());
    }
}

}  // namespace
}  // namespace platform::runtime

#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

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
        value = co_await rt.run_blocking([&] {
            pool_thread = std::this_thread::get_id();
            return 42;
        });
        back_on_strand = strand.running_in_this_thread();
        co_await rt.run_blocking([] {});  // void works too
        try {
            co_await rt.run_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "blocking failed");
        }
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

}  // namespace
}  // namespace platform::runtime

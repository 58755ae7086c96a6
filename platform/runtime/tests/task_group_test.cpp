/*
 * Checks that a task group cancels its children, waits for them and reports their failures. Each
 * test spawns children that block or fail in a chosen way, then awaits close() and looks at flags
 * or captured stderr. Children refer to the group and to the test's locals by reference, so
 * close() must be awaited before those go out of scope. Where a test needs children to act first,
 * a short sleep, a channel or a loop on size() comes before close().
 */
#include "platform/runtime/task_group.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

// close() with children blocked in different ways: on the group's token, on an Asio timer
// (reached through the slot), on a channel receive, and one that ignores both for a while.
TEST(TaskGroup, CloseCancelsAndAwaitsWorkInFlight) {
    Runtime rt(RuntimeSettings{.threads = 4, .blocking_threads = 1});
    // Atomic because the children run on four threads and may unwind at the same time.
    std::atomic<int> unwound{0};
    Channel<int> never_fed(1);
    rt.block_on([&]() -> asio::awaitable<void> {
        TaskGroup group(rt.executor());
        // The destructor counts a child however it ends, by return or by the exception a cancelled
        // timer throws.
        struct Unwind {
            std::atomic<int>& n;
            ~Unwind() { n.fetch_add(1); }
        };
        EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
            Unwind u{unwound};
            auto r = co_await sleep_for(1h, group.token());
            EXPECT_FALSE(r.has_value());
        }, "token sleeper").has_value());
        EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
            Unwind u{unwound};
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
        }, "timer").has_value());
        EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
            Unwind u{unwound};
            auto r = co_await never_fed.receive();
            EXPECT_FALSE(r.has_value());
        }, "receiver").has_value());
        EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
            Unwind u{unwound};
            // Does not listen at first: close() still waits for it.
            std::this_thread::sleep_for(3ms);
            co_return;
        }, "stubborn").has_value());
        co_await group.close();
        EXPECT_EQ(group.size(), 0u);
        // Read right after close() returns, with no further wait: all four children must have
        // unwound by then.
        EXPECT_EQ(unwound.load(), 4);
        // Closed: no new children; a second close returns at once.
        auto late = group.spawn([]() -> asio::awaitable<void> { co_return; }, "late");
        EXPECT_FALSE(late.has_value());
        if (!late.has_value()) {
            EXPECT_EQ(late.error().kind, ErrorKind::Closed);
        }
        co_await group.close();
    }());
}

// A child that owns a group of its own closes it while being cancelled itself.
TEST(TaskGroup, CancelledChildClosesItsOwnGroup) {
    std::atomic<bool> inner_unwound{false};
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskGroup outer(ex);
        EXPECT_TRUE(outer.spawn([&]() -> asio::awaitable<void> {
            TaskGroup inner(co_await asio::this_coro::executor);
            EXPECT_TRUE(inner.spawn([&]() -> asio::awaitable<void> {
                struct Unwind {
                    std::atomic<bool>& flag;
                    ~Unwind() { flag = true; }
                } u{inner_unwound};
                asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                co_await t.async_wait(asio::use_awaitable);
            }, "inner").has_value());
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            // as_tuple hands the cancel over as an error code instead of throwing, so the child
            // goes on to close its inner group.
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            EXPECT_EQ(ec, asio::error::operation_aborted);
            // Once a coroutine has been cancelled, its next co_await throws by default. Clearing
            // that state lets the child await inner.close().
            co_await asio::this_coro::reset_cancellation_state();
            co_await inner.close();
        }, "outer child").has_value());
        (co_await sleep_for(1ms)).ignore();
        co_await outer.close();
    }());
    EXPECT_TRUE(inner_unwound);
}

// A child awaiting its own group's close() would wait for itself: it is refused, and the
// group closes normally afterwards.
TEST(TaskGroup, AChildAwaitingItsOwnGroupsCloseIsRefused) {
    Runtime rt(RuntimeSettings{.threads = 2, .blocking_threads = 1});
    bool refused = false;
    rt.block_on([&]() -> asio::awaitable<void> {
        TaskGroup group(rt.executor());
        Channel<bool> ended(1);
        EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
            try {
                // The call throws a logic_error into the child instead of suspending it.
                co_await group.close();
            } catch (const std::logic_error&) {
                refused = true;
            }
            // Sent after the flag is set, and the parent waits for it, so the refused attempt is
            // over before the next child is spawned.
            ended.try_send(true).ignore();
        }, "self closer").has_value());
        (co_await ended.receive()).ignore();
        // Not closed by the refused call: children can still join.
        EXPECT_TRUE(group.spawn([]() -> asio::awaitable<void> { co_return; }, "later").has_value());
        co_await group.close();
    }());
    EXPECT_TRUE(refused);
}

TEST(TaskGroup, ParentTokenCancelsChildren) {
    CancellationToken parent;
    auto r = run_until_done([&]() -> asio::awaitable<bool> {
        TaskGroup group(co_await asio::this_coro::executor, parent);
        bool cancelled = false;
        EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
            auto r = co_await sleep_for(1h, group.token());
            cancelled = !r.has_value();
        }, "child").has_value());
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        parent.cancel();
        while (group.size() > 0) (co_await sleep_for(1ms)).ignore();
        // Reached only once the child is gone, so the cancel it saw came through the parent token
        // and not from this close().
        co_await group.close();
        co_return cancelled;
    }());
    EXPECT_TRUE(r);
}

TEST(TaskGroup, FailedOrThrowingChildIsReportedButCancellationIsNot) {
    ::testing::internal::CaptureStderr();
    run_until_done([&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        EXPECT_TRUE(group.spawn([]() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine, so the exception is thrown while
            // the child runs and not while the lambda is called.
            co_return;
        }, "thrower").has_value());
        // This child is passed as an awaitable already made, not as a function. The lambda
        // captures nothing, so the coroutine needs nothing from it after this statement.
        EXPECT_TRUE(group.spawn([]() -> asio::awaitable<Result<int>> {
            co_return mivo::fail(Error{ErrorKind::Closed});
        }(), "failer").has_value());
        EXPECT_TRUE(group.spawn([]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(asio::use_awaitable);
        }, "quiet").has_value());
        (co_await sleep_for(2ms)).ignore();
        // The quiet child still waits on its one-hour timer, so this close() ends it by
        // cancellation. The other two have had 2 ms to fail by themselves.
        co_await group.close();
    }());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("task thrower threw: boom"), std::string::npos) << err;
    EXPECT_NE(err.find("task failer failed: closed"), std::string::npos) << err;
    // The cancelled timer throws in that child too, but an exception that comes from cancellation
    // must leave no trace in the output.
    EXPECT_EQ(err.find("quiet"), std::string::npos) << err;
}

}  // namespace
}  // namespace platform::runtime

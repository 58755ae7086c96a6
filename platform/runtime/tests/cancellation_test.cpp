/*
 * Checks how cancellation spreads between tokens, when callbacks run, and how a token ends an Asio
 * operation bound to it with cancel_on. The token tests need no event loop; the timer tests run
 * real waits, mostly of one hour, so that finishing at all depends on the cancel arriving. The
 * last case makes sure that binding a token does not cut the operation off from the coroutine's
 * own cancellation slot.
 */
#include "platform/runtime/cancellation.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

TEST(CancellationToken, ChildFollowsParentButNotTheReverse) {
    CancellationToken parent;
    auto a = parent.child();
    auto b = parent.child();
    auto grandchild = a.child();
    // Cancelling the middle of the tree must reach downwards to the grandchild, but neither up to
    // the parent nor across to b.
    a.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    // One child, a, is already cancelled here; the parent's cancel still has to reach b.
    parent.cancel();
    EXPECT_TRUE(b.is_cancelled());
    // A child made from a cancelled token starts cancelled.
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, CallbackRunsOnceAndOnlyWhileRegistered) {
    CancellationToken token;
    int calls = 0;
    {
        // The registration ends with this block, before any cancel, so its callback must not add
        // to calls.
        auto dropped = token.on_cancel([&] { ++calls; });
    }
    auto kept = token.on_cancel([&] { ++calls; });
    token.cancel();
    token.cancel();
    // Two cancels and one live registration give 1: the dropped callback did not run and the
    // second cancel repeated nothing.
    EXPECT_EQ(calls, 1);
    // Registering on a cancelled token runs the callback at once.
    auto late = token.on_cancel([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(CancellationToken, CancelFromManyThreadsWakesEveryChildOnce) {
    CancellationToken root;
    std::vector<CancellationToken> children;
    for (int i = 0; i < 50; ++i) children.push_back(root.child());
    std::atomic<int> calls{0};
    std::vector<CancelRegistration> regs;
    // The registrations are kept in regs because a callback whose registration is destroyed no
    // longer runs.
    for (auto& c : children) regs.push_back(c.on_cancel([&] { calls.fetch_add(1); }));
    std::vector<std::thread> threads;
    // Four threads race to cancel the same root. A total of 50 after the joins means one run per
    // child; a callback repeated for each thread would give up to 200.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { root.cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 50);
}

// A timer bound to a token: cancelled before the wait starts, while it waits (from another
// thread), and after it completed (which must change nothing).
TEST(CancelOn, TimerWaitCancelledBeforeDuringAndAfter) {
    enum class When { Before, During, After };
    struct Case {
        const char* name;
        When when;
        bool want_aborted;
    };
    const Case cases[] = {
        {"before start", When::Before, true},
        {"during the wait", When::During, true},
        {"after completion", When::After, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt(RuntimeSettings{.threads = 3, .blocking_threads = 1});
        CancellationToken token;
        if (c.when == When::Before) token.cancel();
        // Declared outside the coroutine so that the thread can be joined after block_on()
        // returns; destroying a joinable std::thread terminates the program.
        std::thread canceller;
        // The closure is a temporary that lives until this full expression ends. The coroutine
        // uses its captures, so it must finish before block_on() returns.
        auto ec = rt.block_on([&]() -> asio::awaitable<boost::system::error_code> {
            // One hour means the timer cannot expire by itself during the test; only the case that
            // cancels afterwards gets a timer that really fires.
            asio::steady_timer timer(co_await asio::this_coro::executor, c.when == When::After ? 1ms : 1h);
            if (c.when == When::During)
                canceller = std::thread([token] {
                    std::this_thread::sleep_for(5ms);
                    token.cancel();
                });
            // as_tuple delivers the error code as a value, where plain use_awaitable would throw
            // on the abort.
            auto [ec] = co_await timer.async_wait(cancel_on(token, asio::as_tuple(asio::use_awaitable)));
            if (c.when == When::After) token.cancel();
            co_return ec;
        }());
        if (canceller.joinable()) canceller.join();
        // In the last case ec was stored before the cancel, so it must still show a normal expiry.
        EXPECT_EQ(ec == asio::error::operation_aborted, c.want_aborted) << ec.message();
    }
}

// The coroutine's own slot (here: a race's) still reaches an operation bound to a token.
TEST(CancelOn, OuterSlotStillCancels) {
    CancellationToken never;
    auto r = run_until_done([&]() -> asio::awaitable<Result<int>> {
        auto bound = [&]() -> asio::awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            // This token is not cancelled at any point, so the one-hour wait can end early only
            // through the slot that with_timeout() triggers.
            auto [ec] = co_await timer.async_wait(cancel_on(never, asio::as_tuple(asio::use_awaitable)));
            co_return ec ? -1 : 1;
        };
        co_return co_await with_timeout(bound(), 2ms);
    }());
    ASSERT_FALSE(r.has_value());
    // The timeout's own error is what the caller sees, not the -1 that bound() returns when its
    // timer is aborted.
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

}  // namespace
}  // namespace platform::runtime

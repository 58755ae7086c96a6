/*
 * Exercises the three small message cells: a one-time value, a broadcast with a bounded history,
 * and a watched value with a version number. Each is driven without waiting, from coroutines and
 * in part from plain threads, and then through close, lag or cancellation. Short timers and sleeps
 * give the receiving side time to be waiting before the other side acts.
 */
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/watch.hpp"
#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

template <class T>
ErrorKind kind_of(const Result<T>& r) {
    // An unexpected value is recorded as a failure here without ending the test. The Cancelled
    // returned next is a filler that avoids reading an error that is not there; no test in this
    // suite expects that kind.
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? ErrorKind::Cancelled : r.error().kind;
}

TEST(Oneshot, ValueArrivesOnceAndADroppedSenderReadsAsClosed) {
    {
        auto [tx, rx] = Oneshot<std::string>::create();
        // Empty means a value may still come. After the value has been taken, the same call
        // reports Closed instead, because nothing can follow.
        EXPECT_EQ(kind_of(rx.try_receive()), ErrorKind::Empty);
        EXPECT_TRUE(tx.send("v").has_value());
        EXPECT_EQ(kind_of(tx.send("again")), ErrorKind::Closed);
        EXPECT_EQ(*run_until_done(rx.receive()), "v");
        EXPECT_EQ(kind_of(rx.try_receive()), ErrorKind::Closed);
    }
    {
        // The sender goes away while the receiver waits.
        auto [tx, rx] = Oneshot<int>::create();
        auto r = run_until_done([&]() -> asio::awaitable<Result<int>> {
            asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
            // Moving tx into a local destroys the sender when the handler returns, which happens
            // while the receive is waiting.
            t.async_wait([&](auto) { auto gone = std::move(tx); });
            co_return co_await rx.receive();
        }());
        EXPECT_EQ(kind_of(r), ErrorKind::Closed);
    }
    {
        // The receiver goes away first: the sender can tell.
        auto [tx, rx] = Oneshot<int>::create();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(kind_of(tx.send(1)), ErrorKind::Closed);
    }
}

TEST(Oneshot, CancelledReceiveLeavesTheValueForLater) {
    auto [tx, rx] = Oneshot<int>::create();
    // The timeout abandons one receive, not the cell: the sender must still see an open receiver
    // and the later value must reach the next receive.
    auto r = run_until_done(with_timeout(rx.receive(), 2ms));
    EXPECT_EQ(kind_of(r), ErrorKind::TimedOut);
    EXPECT_TRUE(tx.send(4).has_value());
    EXPECT_EQ(*run_until_done(rx.receive()), 4);
}

TEST(Oneshot, BlockingReceiveOnAThread) {
    auto [tx, rx] = Oneshot<int>::create();
    // The lambda owns the sender and has to be mutable, since send() is called on the captured
    // object.
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(tx.send(8).has_value());
    });
    auto r = rx.blocking_receive();
    sender.join();
    EXPECT_EQ(*r, 8);
}

TEST(Broadcast, EveryReceiverSeesEverythingAndALaggardIsToldHowMuchItMissed) {
    Broadcast<int> b(3);
    auto early = b.subscribe();
    // send() returns the number of receivers; late has not subscribed yet, so it is 1.
    EXPECT_EQ(*b.send(1), 1u);
    auto late = b.subscribe();  // sees only what comes after
    for (int i = 2; i <= 6; ++i) EXPECT_TRUE(b.send(i).has_value());
    // late saw 2..6 sent into a buffer of 3: it missed 2 and 3.
    auto lag = late.try_receive();
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind, ErrorKind::Lagged);
    // After the sends the buffer holds 4, 5 and 6. Reporting the lag also moves the receiver on to
    // the oldest item kept, so its next receive yields 4.
    EXPECT_EQ(lag.error().missed, 2u);
    EXPECT_EQ(*late.try_receive(), 4);
    auto early_lag = early.try_receive();
    ASSERT_FALSE(early_lag.has_value());
    // The early receiver also had 1 to read, so it missed 1, 2 and 3.
    EXPECT_EQ(early_lag.error().missed, 3u);
    b.close();
    EXPECT_EQ(kind_of(b.send(7)), ErrorKind::Closed);
    // Both drain what is kept, then see Closed.
    std::vector<int> got;
    for (auto* rx : {&early, &late}) {
        for (;;) {
            auto r = run_until_done(rx->receive());
            if (!r.has_value()) {
                EXPECT_EQ(r.error().kind, ErrorKind::Closed);
                break;
            }
            got.push_back(*r);
        }
    }
    // The early receiver is drained first and gets 4, 5, 6; late already took 4 above and has 5, 6
    // left.
    EXPECT_EQ(got, (std::vector<int>{4, 5, 6, 5, 6}));
}

TEST(Broadcast, WaitingReceiversAllWake) {
    Broadcast<std::string> b(4);
    auto r1 = b.subscribe();
    auto r2 = b.subscribe();
    std::vector<std::string> got;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (auto* rx : {&r1, &r2})
            asio::co_spawn(ex, [&, rx]() -> asio::awaitable<void> {
                auto v = co_await rx->receive();
                got.push_back(*v);
            }, asio::detached);
        asio::steady_timer t(ex, 1ms);
        // Gives both detached coroutines time to reach their receive, so that the send wakes
        // waiting receivers and does not just fill a buffer.
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(*b.send("hi"), 2u);
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"hi", "hi"}));
}

TEST(Watch, WaitsForANewerVersionAndSkipsIntermediateValues) {
    Watch<int> w(0);
    auto first = w.snapshot();
    EXPECT_EQ(first.version, 0u);
    w.set(1);
    // Two sets have moved the version from 0 to 2, and the value 1 in between is not reported.
    w.set(2);
    // Already newer than what we saw: at once, and only the latest.
    auto now = run_until_done(w.changed(first.version));
    EXPECT_EQ(now->value, 2);
    EXPECT_EQ(now->version, 2u);

    auto later = run_until_done([&]() -> asio::awaitable<Result<WatchSnapshot<int>>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        t.async_wait([&](auto) { w.set(3); });
        // Version 2 is the current one, so this has to wait until the timer sets 3.
        co_return co_await w.changed(2);
    }());
    EXPECT_EQ(later->value, 3);

    w.close();
    // Version 3 has been seen and no newer one can come, hence Closed; the last value stays
    // readable through get().
    EXPECT_EQ(kind_of(run_until_done(w.changed(3))), ErrorKind::Closed);
    EXPECT_EQ(w.get(), 3);
}

TEST(Watch, BlockingWaitOnAThread) {
    Watch<std::string> w("a");
    CancellationToken never;
    std::thread setter([&] {
        std::this_thread::sleep_for(1ms);
        w.set("b");
    });
    // Works in either order: if the set comes first, the version is already above 0 and the call
    // returns at once.
    auto r = w.blocking_changed(0, never);
    setter.join();
    EXPECT_EQ(r->value, "b");
}

}  // namespace
}  // namespace platform::runtime

/*
 * Takes a channel, a broadcast, a watch, a oneshot, the locks, a semaphore, a timer and a task
 * group through one basic use in a single coroutine, so each value is sent before the same
 * coroutine awaits its receipt.
 */
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/periodic_timer.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/watch.hpp"

#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

namespace asio = boost::asio;

TEST(Smoke, ChannelRoundTrip) {
    asio::io_context io;
    Channel<int> ch(2);
    Broadcast<int> b(4); auto br = b.subscribe();
    Watch<int> w(1);
    auto [tx, rx] = Oneshot<int>::create();
    std::optional<int> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Capacity 2 leaves room for the value, so the send completes although no receiver is
        // waiting yet.
        auto s = co_await ch.send(5);
        EXPECT_TRUE(s.has_value());
        auto r = co_await ch.receive();
        got = *r;
        // Nothing sets w again, so this has to complete with the initial value 1.
        auto snap = co_await w.changed(99);
        EXPECT_EQ(snap->value, 1);
        EXPECT_TRUE(tx.send(3).has_value());
        auto o = co_await rx.receive();
        EXPECT_EQ(*o, 3);
        // br subscribed before this send, so it is the one receiver counted and finds the 4 below.
        EXPECT_EQ(*b.send(4), 1u);
        auto x = co_await br.receive();
        EXPECT_EQ(*x, 4);
        // The 50 ms sleep loses to the 1 ms limit, which shows as a failed outer result.
        auto t = co_await with_timeout(sleep_for(std::chrono::milliseconds(50)), std::chrono::milliseconds(1));
        EXPECT_FALSE(t.has_value());
        AsyncMutex m; auto g = co_await m.lock(); EXPECT_TRUE(g.has_value());
        RwLock rw; auto rg = co_await rw.read(); EXPECT_TRUE(rg.has_value());
        Semaphore sem(1); auto p = co_await sem.acquire(); EXPECT_TRUE(p.has_value());
        PeriodicTimer pt(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto tk = co_await pt.tick(); EXPECT_TRUE(tk.has_value());
        TaskGroup group(co_await asio::this_coro::executor);
        EXPECT_TRUE(group.spawn([]() -> asio::awaitable<void> { co_return; }(), "x").has_value());
        co_await group.close();
    }, asio::detached);
    io.run();
    EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace platform::runtime

/*
 * Tests the bounded channel and the unbounded queue: order, back-pressure, closing, cancellation
 * and use from plain threads. Most cases run on one event loop through run_until_done() and use
 * yield_a_few() or short timers to bring the other side to a waiting state first. Cancelled
 * operations are followed by a fresh send or receive, which shows whether an item was lost or a
 * dead waiter was left behind. Two heavier cases cover many parties on several threads and the
 * buffer's storage across many fill levels.
 */
#include "platform/runtime/channel.hpp"

#include <algorithm>
#include <memory>
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

template <class T>
ErrorKind kind_of(const Result<T>& r) {
    // A value where an error was due fails the test here. The Cancelled returned in that case is
    // only a filler, so a caller comparing against Cancelled still relies on this check.
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? ErrorKind::Cancelled : r.error().kind;
}

// Lets other ready handlers on the context run.
asio::awaitable<void> yield_a_few(int n = 5) {
    // Each post puts the rest of this coroutine behind the handlers that are already queued, so
    // they run first. Several rounds are needed because one woken coroutine may in turn make
    // another ready.
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(Channel, NonBlockingCallsReportFullEmptyAndClosed) {
    Channel<std::string> ch(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_TRUE(ch.try_send(std::move(a)).has_value());
    EXPECT_TRUE(ch.try_send(std::move(b)).has_value());
    // The channel holds two, so this is refused, and c must keep its value despite the std::move:
    // the same string is offered again below.
    auto full = ch.try_send(std::move(c));
    EXPECT_EQ(kind_of(full), ErrorKind::Full);
    EXPECT_EQ(c, "c");  // not taken
    EXPECT_EQ(ch.size(), 2u);
    ch.close();
    EXPECT_EQ(kind_of(ch.try_send(std::move(c))), ErrorKind::Closed);
    // Closing stops new sends but leaves the buffer; Closed is reported only after both stored
    // items are out.
    EXPECT_EQ(*ch.try_receive(), "a");
    EXPECT_EQ(*ch.try_receive(), "b");
    EXPECT_EQ(kind_of(ch.try_receive()), ErrorKind::Closed);

    // Move-only items travel too.
    Channel<std::unique_ptr<int>> owned(1);
    EXPECT_TRUE(owned.try_send(std::make_unique<int>(7)).has_value());
    // The first star unwraps the Result, the second the unique_ptr.
    EXPECT_EQ(**run_until_done(owned.receive()), 7);

    // A capacity of 0 is raised to 1.
    Channel<int> empty(0);
    EXPECT_EQ(empty.capacity(), 1u);
    EXPECT_EQ(kind_of(empty.try_receive()), ErrorKind::Empty);
}

TEST(Channel, SendWaitsForRoom) {
    Channel<int> ch(1);
    std::vector<std::string> log;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // This sender runs ahead until the buffer is full: item 0 goes in and the send of item 1
        // waits.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                auto r = co_await ch.send(i);
                EXPECT_TRUE(r.has_value());
                log.push_back("sent " + std::to_string(i));
            }
        }, asio::detached);
        co_await yield_a_few();
        // One in the buffer, the second sender waits.
        EXPECT_EQ(log, std::vector<std::string>{"sent 0"});
        EXPECT_EQ(ch.size(), 1u);
        for (int i = 0; i < 3; ++i) {
            auto r = co_await ch.receive();
            log.push_back("got " + std::to_string(*r));
            // Lets the sender that just got room resume and log before the next receive. Without
            // it the strict alternation checked at the end would depend on scheduling.
            co_await yield_a_few();
        }
    }());
    EXPECT_EQ(log, (std::vector<std::string>{"sent 0", "got 0", "sent 1", "got 1", "sent 2", "got 2"}));
}

TEST(Channel, CloseDrainsBufferAndWakesBlockedSenders) {
    Channel<int> ch(2);
    std::vector<ErrorKind> sender_errors;
    std::vector<int> received;
    ErrorKind after_drain{};
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE((co_await ch.send(1)).has_value());
        EXPECT_TRUE((co_await ch.send(2)).has_value());
        // The buffer already holds 1 and 2, so both of these sends, of 10 and 11, have to wait.
        // The index is captured by value because the coroutine outlives the loop variable.
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto r = co_await ch.send(10 + i);
                sender_errors.push_back(kind_of(r));
            }, asio::detached);
        co_await yield_a_few();
        EXPECT_TRUE(sender_errors.empty());
        // Blocked senders must fail without their items slipping into the buffer, which is why the
        // drain below yields 1 and 2 but neither 10 nor 11.
        ch.close();
        co_await yield_a_few();
        EXPECT_EQ(sender_errors, (std::vector<ErrorKind>{ErrorKind::Closed, ErrorKind::Closed}));
        for (;;) {
            auto r = co_await ch.receive();
            if (!r.has_value()) {
                after_drain = r.error().kind;
                break;
            }
            received.push_back(*r);
        }
    }());
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
    EXPECT_EQ(after_drain, ErrorKind::Closed);
}

TEST(Channel, CloseWakesWaitingReceivers) {
    Channel<int> ch(1);
    auto r = run_until_done([&]() -> asio::awaitable<Result<int>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        // The channel is empty, so the receive is waiting when this fires; close() has to wake it,
        // or the test would hang.
        t.async_wait([&](auto) { ch.close(); });
        co_return co_await ch.receive();
    }());
    EXPECT_EQ(kind_of(r), ErrorKind::Closed);
}

// Cancelling a receive before it starts, while it waits, and after it got its item: a
// cancelled receive takes nothing, and a late cancel loses nothing.
TEST(Channel, ReceiveCancelledBeforeDuringAndAfter) {
    {
        Channel<int> ch(4);
        EXPECT_TRUE(ch.try_send(1).has_value());
        CancellationToken token;
        // An item is ready, yet the cancelled token wins: the receive fails and the item stays in
        // the channel.
        token.cancel();
        auto r = run_until_done(ch.receive(token));
        EXPECT_EQ(kind_of(r), ErrorKind::Cancelled);
        EXPECT_EQ(ch.size(), 1u);  // still there
    }
    {
        Channel<int> ch(4);
        CancellationToken token;
        auto r = run_until_done([&]() -> asio::awaitable<Result<int>> {
            asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
            t.async_wait([&](auto) { token.cancel(); });
            co_return co_await ch.receive(token);
        }());
        EXPECT_EQ(kind_of(r), ErrorKind::Cancelled);
        // The cancelled waiter is gone: the next item goes to the next receiver.
        EXPECT_TRUE(ch.try_send(5).has_value());
        EXPECT_EQ(*ch.try_receive(), 5);
    }
    {
        Channel<int> ch(4);
        CancellationToken token;
        auto r = run_until_done([&]() -> asio::awaitable<Result<int>> {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                co_await yield_a_few();  // until the receive waits
                // The send gives 9 to the waiting receive, so the cancel on the next line comes
                // too late. If it replaced the result, the item would be gone from the channel and
                // from the receiver.
                EXPECT_TRUE(ch.try_send(9).has_value());
                token.cancel();  // races the delivery that is already posted
                co_return;
            }, asio::detached);
            co_return co_await ch.receive(token);
        }());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 9);
    }
}

TEST(Channel, SendCancelledWhileBlockedQueuesNothing) {
    Channel<int> ch(1);
    EXPECT_TRUE(ch.try_send(1).has_value());
    CancellationToken token;
    auto r = run_until_done([&]() -> asio::awaitable<Result<void>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        t.async_wait([&](auto) { token.cancel(); });
        // The buffer is full, so the send waits until the timer cancels it.
        co_return co_await ch.send(2, token);
    }());
    EXPECT_EQ(kind_of(r), ErrorKind::Cancelled);
    EXPECT_EQ(*ch.try_receive(), 1);
    // Taking 1 made room, and a send still queued would have used it; Empty shows that 2 is not
    // there.
    EXPECT_EQ(kind_of(ch.try_receive()), ErrorKind::Empty);
}

// The coroutine's own slot cancels a waiting receive too (here through with_timeout).
TEST(Channel, ReceiveCancelledThroughCoroutineSlot) {
    Channel<int> ch(1);
    // No token is passed here: the timeout reaches the receive through the coroutine's
    // cancellation slot.
    auto r = run_until_done(with_timeout(ch.receive(), 2ms));
    EXPECT_EQ(kind_of(r), ErrorKind::TimedOut);
    EXPECT_TRUE(ch.try_send(3).has_value());
    EXPECT_EQ(*ch.try_receive(), 3);
}

TEST(Channel, BlockingThreadTalksToCoroutines) {
    Runtime rt(RuntimeSettings{.threads = 2, .blocking_threads = 1});
    Channel<int> requests(1), replies(1);
    std::thread store([&] {
        // A plain OS thread: answers each request, then stops at close.
        for (;;) {
            // Blocks the thread until a request arrives, and fails once requests is closed and
            // drained, which ends the loop.
            auto r = requests.blocking_receive();
            if (!r.has_value()) break;
            auto s = replies.blocking_send(*r * 2);
            EXPECT_TRUE(s.has_value());
        }
        replies.close();
    });
    int sum = rt.block_on([&]() -> asio::awaitable<int> {
        int total = 0;
        for (int i = 1; i <= 20; ++i) {
            EXPECT_TRUE((co_await requests.send(i)).has_value());
            auto r = co_await replies.receive();
            total += *r;
        }
        // Must come before the join below, otherwise the thread would wait for another request for
        // ever.
        requests.close();
        co_return total;
    }());
    store.join();
    // The numbers 1 to 20 add up to 210, and each reply is twice its request.
    EXPECT_EQ(sum, 2 * 210);
    EXPECT_EQ(kind_of(replies.try_receive()), ErrorKind::Closed);
}

TEST(Channel, BlockingReceiveCancelledFromAnotherThread) {
    Channel<int> ch(1);
    CancellationToken token;
    // The channel stays empty, so the blocked receive in the main thread can end only through this
    // cancel.
    std::thread canceller([&] {
        std::this_thread::sleep_for(2ms);
        token.cancel();
    });
    auto r = ch.blocking_receive(token);
    canceller.join();
    EXPECT_EQ(kind_of(r), ErrorKind::Cancelled);
    EXPECT_TRUE(ch.try_send(1).has_value());  // the waiter left no trace
    EXPECT_EQ(*ch.try_receive(), 1);
}

// Many producers and consumers on several threads, with back-pressure from a small buffer:
// every item arrives exactly once and nobody hangs.
TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 6, kConsumers = 5, kPerProducer = 2000;
    Runtime rt(RuntimeSettings{.threads = 4, .blocking_threads = 1});
    Channel<int> ch(8);
    // One counter for each item: 6 producers with 2000 items make 12000.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> producers_left{kProducers};
    std::atomic<int> blocking_got{0};
    // One plain thread consumes too.
    std::thread blocking([&] {
        while (true) {
            auto r = ch.blocking_receive();
            if (!r.has_value()) break;
            seen[*r].fetch_add(1);
            blocking_got.fetch_add(1);
        }
    });
    rt.block_on([&]() -> asio::awaitable<void> {
        // The group must be empty before it goes out of scope, since its destructor aborts the
        // program while tasks are running.
        TaskGroup group(rt.executor());
        for (int p = 0; p < kProducers; ++p)
            EXPECT_TRUE(group.spawn([&, p]() -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) {
                    // The item is also its index in seen: item 5 of producer 2 is 2 * 2000 + 5 =
                    // 4005, so no two sends share a number.
                    auto r = co_await ch.send(p * kPerProducer + i);
                    EXPECT_TRUE(r.has_value());
                }
                // fetch_sub returns the count before the subtraction, so the producer that reads 1
                // is the last one. Closing any earlier would make the sends of the others fail.
                if (producers_left.fetch_sub(1) == 1) ch.close();
            }, "producer").has_value());
        for (int c = 0; c < kConsumers; ++c)
            EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
                while (true) {
                    // A consumer leaves its loop only on an error, so the close by the last
                    // producer is what lets the group empty.
                    auto r = co_await ch.receive();
                    if (!r.has_value()) {
                        EXPECT_EQ(r.error().kind, ErrorKind::Closed);
                        break;
                    }
                    seen[*r].fetch_add(1);
                }
            }, "consumer").has_value());
        // Waits for them to finish on their own: close() only cancels what is left.
        while (group.size() > 0) (co_await sleep_for(1ms)).ignore();
        co_await group.close();
    }());
    blocking.join();
    // A 0 would be a lost item and a 2 one delivered twice. The counters are read after the thread
    // is joined and the group is closed, so nothing is still counting.
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

// An item that counts how many of its kind are alive, large enough that a few fill a block of
// the buffer, and whose move can be made to throw.
struct Tracked {
    static inline int alive = 0;
    static inline bool throw_on_move = false;
    explicit Tracked(int v) : value(v) { ++alive; }
    Tracked(Tracked&& other) : value(other.value) {
        // Throws before the count goes up, because the destructor does not run for an object whose
        // constructor threw; counting first would leave alive too high for good.
        if (throw_on_move) throw std::runtime_error("move");
        ++alive;
    }
    // With copying ruled out, the channel has to move its items in and out.
    Tracked(const Tracked&) = delete;
    ~Tracked() { --alive; }
    int value;
    char pad[700] = {};
};

// Whatever the capacity and however full the buffer runs (across and back over its block
// boundaries), items come out once each, in order; a move that throws leaves the buffer as it
// was; items left in a dropped channel are destroyed.
TEST(Channel, BufferKeepsOrderAcrossFillLevels) {
    // The sizes run from a single slot to far more than the loop below fills in one go at the
    // smaller settings, so the buffer is both refilled when nearly full and emptied completely.
    for (std::size_t capacity : {1u, 2u, 5u, 6u, 64u, 1000u}) {
        SCOPED_TRACE(capacity);
        {
            Channel<Tracked> ch(capacity);
            int sent = 0, received = 0;
            // Each round sends up to fill items and takes out about half as many, so the level
            // drifts. With capacity 5 the rounds are 5, 1, 3, 5, 3 and leave 2, 2, 3, 2 and 3
            // items behind.
            for (std::size_t fill : {capacity, std::size_t{1}, capacity / 2 + 1, capacity, std::size_t{3}}) {
                for (std::size_t i = 0; i < fill; ++i) {
                    Tracked item(sent);
                    // The number advances only when the item was accepted. A refused one is
                    // offered again with the same value, so the received values run without gaps
                    // and can be compared with a plain counter.
                    if (ch.try_send(std::move(item)).has_value()) ++sent;
                }
                EXPECT_EQ(ch.size(), static_cast<std::size_t>(sent - received));
                for (std::size_t i = 0; i < fill / 2 + 1 && received < sent; ++i) {
                    auto r = ch.try_receive();
                    ASSERT_TRUE(r.has_value());
                    EXPECT_EQ(r->value, received++);
                }
            }
            Tracked::throw_on_move = true;
            Tracked refused(-1);
            // The last round took out at least one item, so there is room and the send really gets
            // as far as the move; a full channel would refuse before that.
            EXPECT_THROW(ch.try_send(std::move(refused)).ignore(), std::runtime_error);
            Tracked::throw_on_move = false;
            EXPECT_EQ(ch.size(), static_cast<std::size_t>(sent - received));
            // Small capacities such as 2 have been emptied by now; the larger ones still hold
            // items and must go on with the next one in order.
            if (received < sent) {
                auto r = ch.try_receive();
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(r->value, received++);
            }
        }
        // The channel went out of scope with items still in it at the larger capacities, so 0
        // shows that its destructor destroyed them, and that the failed move left no extra object.
        EXPECT_EQ(Tracked::alive, 0);
    }
}

TEST(UnboundedQueue, PushNeverWaitsAndCloseDrains) {
    UnboundedQueue<int> q;
    // Nobody receives while these are pushed, so a queue with a limit would refuse or block at
    // some point.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q.push(i).has_value());
    q.close();
    EXPECT_EQ(kind_of(q.push(1)), ErrorKind::Closed);
    auto sum = run_until_done([&]() -> asio::awaitable<long> {
        long s = 0;
        for (;;) {
            // The queue is already closed, but its stored items come out before the error that
            // ends the loop.
            auto r = co_await q.receive();
            if (!r.has_value()) break;
            s += *r;
        }
        co_return s;
    }());
    // The sum of 0 to 999, 499500, which a lost or repeated item would change.
    EXPECT_EQ(sum, 999L * 1000 / 2);
}

}  // namespace
}  // namespace platform::runtime

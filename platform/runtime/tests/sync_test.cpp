/*
 * Checks who gets a lock or permit, and in what order, when several tasks want it at once. The
 * ordering tests hold the resource, queue coroutines one by one with short yields, then release or
 * cancel and compare a log with the expected order. The thread tests run many lockers on a
 * four-thread Runtime and use atomic counters to catch two holders inside together. Shared state
 * is captured by reference, so the tasks must end before the test's locals do.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_group.hpp"
#include "test_util.hpp"

namespace platform::runtime {
namespace {

using namespace testing_util;

// Each round posts the coroutine back to its executor, so handlers queued earlier run first. The
// count is a number of turns, not a time: it must cover the steps the other tasks need before the
// next check.
asio::awaitable<void> yield_a_few(int n = 5) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GrantsInArrivalOrderAndSkipsCancelledWaiters) {
    AsyncMutex m;
    std::vector<int> order;
    CancellationToken cancel_two;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await m.lock();
        EXPECT_TRUE(held.has_value());
        for (int i = 0; i < 5; ++i) {
            // i is copied because the loop moves on while this coroutine is still waiting for the
            // lock.
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                // There is no guard yet, so g starts as a failure that one of the two branches
                // replaces.
                Result<AsyncMutex::Guard> g = mivo::fail(Error{});
                if (i == 2) {
                    g = co_await m.lock(cancel_two);
                } else {
                    g = co_await m.lock();
                }
                if (!g.has_value()) {
                    EXPECT_EQ(g.error().kind, ErrorKind::Cancelled);
                    // A cancelled waiter logs its negated index, which tells it from a grant: task
                    // 2 logs -2.
                    order.push_back(-i);
                    co_return;
                }
                order.push_back(i);
                co_await yield_a_few(2);  // hold it across a suspension
            }, asio::detached);
            co_await yield_a_few(1);  // queue them in a known order
        }
        // A newcomer that tries while others wait does not overtake them.
        EXPECT_FALSE(m.try_lock().has_value());
        // The lock is still held here, so the cancelled waiter leaves the queue before any grant.
        // That is why -2 comes first in the expected order.
        cancel_two.cancel();
        co_await yield_a_few();
        held->unlock();
        // Four waiters remain and each holds the lock for two yields, so this needs many more
        // rounds than the steps above.
        co_await yield_a_few(40);
    }());
    EXPECT_EQ(order, (std::vector<int>{-2, 0, 1, 3, 4}));
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
    Runtime rt(RuntimeSettings{.threads = 4, .blocking_threads = 1});
    AsyncMutex m;
    int counter = 0;  // guarded by m only
    std::atomic<int> inside{0};
    rt.block_on([&]() -> asio::awaitable<void> {
        TaskGroup group(rt.executor());
        for (int t = 0; t < 8; ++t)
            EXPECT_TRUE(group.spawn([&]() -> asio::awaitable<void> {
                for (int i = 0; i < 300; ++i) {
                    auto g = co_await m.lock();
                    EXPECT_TRUE(g.has_value());
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // another task is inside the lock.
                    EXPECT_EQ(inside.fetch_add(1), 0);
                    ++counter;
                    inside.fetch_sub(1);
                }
            }, "locker").has_value());
        while (group.size() > 0) (co_await sleep_for(1ms)).ignore();
        // close() cancels children that still run. The loop above waits for the group to empty
        // first, so that every locker completes its 300 rounds and the total reaches 2400.
        co_await group.close();
    }());
    EXPECT_EQ(counter, 8 * 300);
}

TEST(RwLock, ReadersShareWritersExcludeAndQueueInOrder) {
    RwLock lock;
    std::vector<std::string> log;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto r1 = co_await lock.read();
        auto r2 = co_await lock.read();  // readers share
        EXPECT_EQ(lock.readers(), 2u);
        auto task = [&](std::string name, bool write) {
            // name and write are copied because they are parameters of task, which returns while
            // this coroutine is still queued.
            asio::co_spawn(ex, [&, name, write]() -> asio::awaitable<void> {
                if (write) {
                    auto g = co_await lock.write();
                    EXPECT_TRUE(g.has_value());
                    log.push_back(name + " in");
                    EXPECT_EQ(lock.readers(), 0u);
                    co_await yield_a_few(2);
                    log.push_back(name + " out");
                } else {
                    auto g = co_await lock.read();
                    EXPECT_TRUE(g.has_value());
                    log.push_back(name + " in");
                    EXPECT_FALSE(lock.is_write_locked());
                    co_await yield_a_few(2);
                    log.push_back(name + " out");
                }
            }, asio::detached);
        };
        task("w1", true);
        co_await yield_a_few(1);
        // A reader arriving after a waiting writer queues behind it.
        task("r3", false);
        task("r4", false);
        co_await yield_a_few(1);
        task("w2", true);
        co_await yield_a_few();
        EXPECT_TRUE(log.empty());
        // Only readers hold the lock, yet try_read fails, because it may not pass the writer that
        // waits.
        EXPECT_FALSE(lock.try_read().has_value());
        // w1 needs both readers gone, so the first unlock alone does not let it in.
        r1->unlock();
        r2->unlock();
        co_await yield_a_few(60);
    }());
    // w1 alone; then r3 and r4 together; then w2 alone.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0], "w1 in");
    EXPECT_EQ(log[1], "w1 out");
    EXPECT_TRUE((log[2] == "r3 in" && log[3] == "r4 in"));
    // Entries 4 and 5 are the exits of r3 and r4, whose order is left open. The second writer may
    // enter only after both.
    EXPECT_EQ(log[6], "w2 in");
    EXPECT_EQ(log[7], "w2 out");
}

// r1 stays held throughout, so the second reader cannot get in through a release. Only the removal
// of the cancelled writer ahead of it can let it share the lock.
TEST(RwLock, CancelledWriterLetsQueuedReadersIn) {
    RwLock lock;
    CancellationToken cancel_writer;
    bool reader_in = false;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto r1 = co_await lock.read();
        EXPECT_TRUE(r1.has_value());
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto w = co_await lock.write(cancel_writer);
            EXPECT_FALSE(w.has_value());
        }, asio::detached);
        co_await yield_a_few(1);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto r = co_await lock.read();
            EXPECT_TRUE(r.has_value());
            reader_in = true;
        }, asio::detached);
        co_await yield_a_few();
        EXPECT_FALSE(reader_in);  // behind the writer
        cancel_writer.cancel();
        co_await yield_a_few();
        EXPECT_TRUE(reader_in);
    }());
}

TEST(RwLock, WritersAndReadersOnManyThreadsNeverOverlap) {
    Runtime rt(RuntimeSettings{.threads = 4, .blocking_threads = 1});
    RwLock lock;
    std::atomic<int> readers{0}, writers{0};
    long value = 0;  // written under the write lock
    rt.block_on([&]() -> asio::awaitable<void> {
        TaskGroup group(rt.executor());
        for (int t = 0; t < 6; ++t)
            EXPECT_TRUE(group.spawn([&, t]() -> asio::awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                    // Among 200 consecutive values of i, exactly 50 make i + t a multiple of 4,
                    // whatever t is. For t = 1 they are 3, 7, up to 199. Six tasks thus write 6 *
                    // 50 = 300 times.
                    if ((i + t) % 4 == 0) {
                        auto g = co_await lock.write();
                        EXPECT_TRUE(g.has_value());
                        EXPECT_EQ(writers.fetch_add(1), 0);
                        EXPECT_EQ(readers.load(), 0);
                        ++value;
                        writers.fetch_sub(1);
                    } else {
                        auto g = co_await lock.read();
                        EXPECT_TRUE(g.has_value());
                        // Readers and writers both raise their own counter before they look at the
                        // other's, so an overlap can be noticed from either side.
                        readers.fetch_add(1);
                        EXPECT_EQ(writers.load(), 0);
                        EXPECT_GE(value, 0);
                        readers.fetch_sub(1);
                    }
                }
            }, "rw").has_value());
        while (group.size() > 0) (co_await sleep_for(1ms)).ignore();
        co_await group.close();
    }());
    EXPECT_EQ(value, 6 * 50);
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotOvertaken) {
    Semaphore sem(2);
    std::vector<std::string> log;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto one = co_await sem.acquire(1);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire(2);
            EXPECT_TRUE(p.has_value());
            log.push_back("two");
        }, asio::detached);
        co_await yield_a_few(1);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire(1);
            EXPECT_TRUE(p.has_value());
            log.push_back("one");
        }, asio::detached);
        co_await yield_a_few();
        // One permit is free, but the head wants two: the small one waits its turn.
        EXPECT_TRUE(log.empty());
        // A queued request reserves nothing: the free permit still counts as available while the
        // head waits for a second one.
        EXPECT_EQ(sem.available(), 1u);
        one->release();
        co_await yield_a_few();
    }());
    // After the release the head takes both permits and gives them back when its coroutine ends,
    // and only then can the small request be granted.
    EXPECT_EQ(log, (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, CancelledHeadLetsSmallerRequestsThrough) {
    Semaphore sem(1);
    CancellationToken cancel_big;
    bool small_in = false;
    run_until_done([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            // Five permits are more than this semaphore has, and none are added, so only the
            // cancel can end this wait.
            auto p = co_await sem.acquire(5, cancel_big);
            EXPECT_FALSE(p.has_value());
        }, asio::detached);
        co_await yield_a_few(1);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire(1);
            small_in = p.has_value();
        }, asio::detached);
        co_await yield_a_few();
        EXPECT_FALSE(small_in);
        cancel_big.cancel();
        co_await yield_a_few();
    }());
    EXPECT_TRUE(small_in);
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, BlockingAcquireFromAThread) {
    Semaphore sem(0);
    CancellationToken never;
    std::thread releaser([&] {
        std::this_thread::sleep_for(2ms);
        sem.add_permits(2);
    });
    // This blocks the test thread itself, so the permits have to come from another thread. The
    // semaphore starts at 0 and the releaser adds the two that are needed.
    auto p = sem.blocking_acquire(2, never);
    releaser.join();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->count(), 2u);
    // forget() gives up the permits without returning them. A release would bring available() back
    // to 2.
    p->forget();
    EXPECT_EQ(sem.available(), 0u);
}

}  // namespace
}  // namespace platform::runtime

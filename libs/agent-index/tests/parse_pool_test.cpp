#include "agent_index/parse_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agent_index {
namespace {

int nice_of_this_thread() {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(errno, 0);
    return value;
}

TEST(ParsePool, RunsEveryJobOnceOnLoweredThreadsWithTheirOwnParsers) {
    ParsePool pool(ParsePoolSettings{3, 5});
    ASSERT_EQ(pool.width(), 3u);
    const int caller_nice = nice_of_this_thread();
    const int expected_nice = std::min(caller_nice + 5, 19);

    constexpr std::size_t kJobs = 500;
    std::vector<std::atomic<int>> runs(kJobs);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<TSParser*> parsers;
    std::set<int> nices;
    ASSERT_TRUE(pool.run(kJobs, [&](std::size_t i, TSParser* parser) {
        runs[i].fetch_add(1);
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        parsers.insert(parser);
        nices.insert(nice_of_this_thread());
    }));
    for (std::size_t i = 0; i < kJobs; ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    EXPECT_FALSE(parsers.contains(nullptr));
    EXPECT_EQ(parsers.size(), threads.size());  // one parser per thread, kept across jobs
    EXPECT_EQ(nices, std::set<int>{expected_nice});
    EXPECT_EQ(nice_of_this_thread(), caller_nice);

    EXPECT_TRUE(pool.run(0, [](std::size_t, TSParser*) { FAIL(); }));
}

TEST(ParsePool, ServesSeveralCallersAtOnce) {
    ParsePool pool(ParsePoolSettings{2, 0});
    constexpr int kCallers = 4;
    constexpr std::size_t kJobs = 300;
    std::vector<std::vector<int>> seen(kCallers, std::vector<int>(kJobs, 0));
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            EXPECT_TRUE(pool.run(kJobs, [&](std::size_t i, TSParser*) { ++seen[c][i]; }));
        });
    for (auto& caller : callers)
        caller.join();
    for (int c = 0; c < kCallers; ++c)
        EXPECT_EQ(seen[c], std::vector<int>(kJobs, 1)) << c;
}

// A caller arriving while another's batch holds every thread gets the next thread that comes
// free, ahead of the earlier batch's remaining jobs.
TEST(ParsePool, ALaterCallerSharesTheThreads) {
    ParsePool pool(ParsePoolSettings{2, 0});
    std::latch both_busy(2);
    std::latch release_first(1);
    std::latch release_second(1);
    std::mutex mutex;
    std::vector<std::string> order;
    std::thread first([&] {
        EXPECT_TRUE(pool.run(3, [&](std::size_t i, TSParser*) {
            if (i < 2) {
                both_busy.count_down();
                (i == 0 ? release_first : release_second).wait();
                return;
            }
            std::lock_guard lock(mutex);
            order.push_back("first/2");
        }));
    });
    both_busy.wait();
    std::thread second([&] {
        EXPECT_TRUE(pool.run(1, [&](std::size_t, TSParser*) {
            std::lock_guard lock(mutex);
            order.push_back("second/0");
        }));
    });
    while (pool.waiting() < 2)  // the second batch queued beside the first's last job
        std::this_thread::yield();
    release_first.count_down();
    second.join();
    release_second.count_down();
    first.join();
    EXPECT_EQ(order, (std::vector<std::string>{"second/0", "first/2"}));
}

TEST(ParsePool, AJobThatThrowsStillLetsTheOthersFinish) {
    ParsePool pool(ParsePoolSettings{2, 0});
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(50,
                          [&](std::size_t i, TSParser*) {
                              ran.fetch_add(1);
                              if (i == 7)
                                  throw std::runtime_error("job 7");
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
    // The pool is still usable afterwards.
    std::latch both(2);
    EXPECT_TRUE(pool.run(2, [&](std::size_t, TSParser*) { both.arrive_and_wait(); }));  // both threads alive
}

// Jobs added one by one run while the caller goes on adding; wait() covers every job added,
// a thrown exception comes back once all have run, and the stream can be used again after.
TEST(ParsePool, StreamRunsJobsAsTheyAreAdded) {
    ParsePool pool(ParsePoolSettings{2, 0});
    ParsePool::Stream stream(pool);
    std::latch first_ran(1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(stream.add([&](TSParser* parser) {
        EXPECT_NE(parser, nullptr);
        ran.fetch_add(1);
        first_ran.count_down();
    }));
    first_ran.wait();  // runs before anything else is added or waited for
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(stream.add([&, i](TSParser*) {
            ran.fetch_add(1);
            if (i == 50)
                throw std::runtime_error("job 50");
        }));
    EXPECT_THROW(stream.wait(), std::runtime_error);
    EXPECT_EQ(ran.load(), 201);
    ASSERT_TRUE(stream.add([&](TSParser*) { ran.fetch_add(1); }));
    stream.wait();
    EXPECT_EQ(ran.load(), 202);
    EXPECT_EQ(pool.waiting(), 0u);
}

// A stream and a batch of run() at once both finish, neither waiting for the other to end.
TEST(ParsePool, StreamSharesTheThreadsWithBatches) {
    ParsePool pool(ParsePoolSettings{2, 0});
    std::latch stream_started(1);
    std::latch release(1);
    ParsePool::Stream stream(pool);
    ASSERT_TRUE(stream.add([&](TSParser*) {
        stream_started.count_down();
        release.wait();
    }));
    stream_started.wait();
    std::atomic<int> batch{0};
    EXPECT_TRUE(pool.run(20, [&](std::size_t, TSParser*) { batch.fetch_add(1); }));  // on the other thread
    EXPECT_EQ(batch.load(), 20);
    release.count_down();
    stream.wait();
}

TEST(ParsePool, DefaultWidthIsTheAvailableParallelism) {
    EXPECT_GE(available_parallelism(), 1u);
    EXPECT_EQ(parse_pool().width(), available_parallelism());
}

}  // namespace
}  // namespace agent_index

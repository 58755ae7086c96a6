/*
 * Runs the store actor against real database files in temporary folders and checks what callers
 * can observe: results and errors, serving of concurrent callers, cancellation, shutdown and a
 * full queue. Simple calls go through test::run, which drives one coroutine to its result. Tests
 * about timing own an io_context instead and use poll and run to decide how far the callers get
 * before the next step.
 */
#include "agent_store/actor.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "mailbox.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "store_test_support.hpp"

namespace agent_store {
namespace {

namespace asio = boost::asio;
using test::run;

constexpr const char* kKey = "actor key";

// Gives each test a store of its own with an empty table t. dir_ is declared first and so
// destroyed last, after the handle to the database inside it.
class StoreActorTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "mivo-agent.db").string();
        handle_.emplace(test::start_store(path_, kKey));
        ASSERT_TRUE(run(handle_->execute("CREATE TABLE t(x INTEGER, y TEXT)", {})).has_value());
    }
    // Also runs after a failed assertion, so the store is shut down before its folder is removed.
    void TearDown() override { run(handle_->shutdown()); }

    // Gives -1 when the query fails, a value no real count equals, so the caller's comparison
    // fails instead of reading a missing row.
    std::int64_t count() {
        auto rows = run(handle_->query("SELECT count(*) FROM t", {}));
        return rows.has_value() && rows->size() == 1 ? rows->front().front().integer() : -1;
    }

    mivo_testing::TempDir dir_;
    std::string path_;
    std::optional<StoreActorHandle> handle_;
};

TEST_F(StoreActorTest, ExecuteQueryAndTransactionFollowTheirRules) {
    const StoreActorHandle& store = *handle_;
    // Both value groups reuse ?1 and ?2, so two parameters fill two rows, and the count covers
    // both.
    auto inserted = run(store.execute("INSERT INTO t VALUES (?1, ?2), (?1, ?2)", {7, "seven"}));
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(*inserted, 2u);

    // One column for each SQLite storage class: integer, text, null, real and blob. The blob
    // starts with a zero byte, which must not end it early.
    auto rows = run(store.query("SELECT x, y, NULL, 1.5, x'00ff' FROM t LIMIT 1", {}));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const SqlRow& row = rows->front();
    EXPECT_EQ(row, (SqlRow{SqlValue(7), SqlValue("seven"), SqlValue(), SqlValue(1.5), SqlValue(SqlBlob{0x00, 0xff})}));

    // Statements that execute must refuse without changing the table.
    struct Failing {
        const char* name;
        std::string sql;
        std::vector<SqlValue> params;
    };
    const Failing failing[] = {
        {"one value too many", "INSERT INTO t VALUES (?1, ?2)", {1, "a", 3}},
        {"one value too few", "INSERT INTO t VALUES (?1, ?2)", {1}},
        {"a statement that returns rows", "INSERT INTO t VALUES (9, 'n') RETURNING x", {}},
        {"a constraint-free syntax error", "INSERT INTO nowhere VALUES (1)", {}},
    };
    // The two rows inserted above are the baseline. The RETURNING case matters most here: its
    // INSERT is valid by itself, so a count of 2 shows that the refusal left no row behind.
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        auto result = run(store.execute(f.sql, f.params));
        ASSERT_FALSE(result.has_value());
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(result.error().display().rfind("Database error: ", 0), 0u);
        EXPECT_EQ(count(), 2) << "nothing changed";
    }

    // Only the first statement of a text runs.
    ASSERT_TRUE(run(store.execute("INSERT INTO t VALUES (3, 'c'); DELETE FROM t", {})).has_value());
    // The two rows from before plus the new one; had the DELETE run as well, the count would be 0.
    EXPECT_EQ(count(), 3);

    // query accepts a statement that yields no columns and answers with an empty list.
    auto empty = run(store.query("CREATE TABLE u(z)", {}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    EXPECT_TRUE(run(store.transaction({})).has_value());
    // The second statement binds its one value correctly but offers one column to a table of two,
    // so it fails after the first has already inserted.
    auto partial = run(store.transaction({
        {"INSERT INTO t VALUES (10, 'first')", {}},
        {"INSERT INTO t VALUES (?1)", {11}},
        {"INSERT INTO t VALUES (12, 'third')", {}},
    }));
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().kind, StoreError::Kind::Database);
    EXPECT_EQ(count(), 3) << "the first statement is undone and the third never runs";
    // Three rows plus the new one, minus the two with x = 7, leaves 2.
    EXPECT_TRUE(run(store.transaction({{"INSERT INTO t VALUES (?1, ?2)", {4, "d"}}, {"DELETE FROM t WHERE x = 7", {}}}))
                    .has_value());
    EXPECT_EQ(count(), 2);
}

// Four threads drive 400 callers at once. Each inserts its own row, runs a transaction that
// cancels itself out, and must then find its row exactly once.
TEST_F(StoreActorTest, ManyConcurrentCallersAreServedOneAtATime) {
    constexpr int kCallers = 400;
    asio::io_context pool;
    // Atomic because the callers run on several threads.
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kCallers; ++i) {
        asio::co_spawn(
            pool,
            [&, i]() -> asio::awaitable<void> {
                const StoreActorHandle store = *handle_;  // each caller holds its own copy
                std::vector<SqlValue> row{SqlValue(i), SqlValue("row")};
                auto inserted = co_await store.execute("INSERT INTO t VALUES (?1, ?2)", std::move(row));
                if (!inserted.has_value() || *inserted != 1)
                    ++failures;
                // Inserts a marker row and deletes it again. The offset of 100000 keeps markers
                // apart from the callers' own values 0 to 399, so the final count is not
                // disturbed.
                std::vector<SqlStatement> pair(2);
                pair[0].sql = "INSERT INTO t VALUES (?1, 'a')";
                pair[0].params.emplace_back(i + 100000);
                pair[1].sql = "DELETE FROM t WHERE x = ?1";
                pair[1].params.emplace_back(i + 100000);
                if (!(co_await store.transaction(std::move(pair))).has_value())
                    ++failures;
                std::vector<SqlValue> key{SqlValue(i)};
                auto seen = co_await store.query("SELECT count(*) FROM t WHERE x = ?1", std::move(key));
                if (!seen.has_value() || seen->front().front().integer() != 1)
                    ++failures;
                // asio::detached drops exceptions, so a caller that threw would show up only as a
                // missing step in this counter.
                ++done;
            },
            asio::detached);
    }
    // The threads start after all callers have been spawned, and each run() returns once no work
    // is left, so the joins wait for every caller.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { pool.run(); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(done.load(), kCallers);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count(), kCallers);
}

// Cancelling a call stops the wait for its reply, not the command that is already queued.
TEST_F(StoreActorTest, CallerThatStopsWaitingLeavesItsCommandToRun) {
    const StoreActorHandle store = *handle_;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<Result<std::uint64_t>> got;
    asio::co_spawn(io, store.execute("INSERT INTO t VALUES (1, 'late')", {}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::uint64_t> r) {
                       got.emplace(std::move(r));
                   }));
    io.poll();  // queued; now waiting for the reply (or already answered)
    // A coroutine started by co_spawn reacts only to terminal cancellation by default.
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(got.has_value());
    // Either outcome is allowed: the store thread may have answered before the cancellation
    // arrived.
    got->ignore();
    // The counting query joins the queue behind the insert, so it can't overtake it and must see
    // the row.
    EXPECT_EQ(count(), 1);
}

TEST(StoreActorShutdown, LaterCallsAreRefusedAndAQueueOfCommandsRunsFirst) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    StoreActorHandle store = test::start_store(path, kKey);

    // Commands queued before the shutdown still run.
    std::optional<Result<std::uint64_t>> queued;
    // The lambda is a temporary that lives until run returns, so its reference captures stay valid
    // while the coroutine is suspended.
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            queued.emplace(co_await store.execute("CREATE TABLE t(x)", std::vector<SqlValue>()));
        }, asio::detached);
        co_await store.shutdown();
    }());
    // The command's answer must have been delivered, not just its SQL run, by the time run
    // returns.
    ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(queued->has_value());

    run(store.shutdown());  // the second returns at once
    auto execute = run(store.execute("INSERT INTO t VALUES (1)", {}));
    auto query = run(store.query("SELECT 1", {}));
    // An open store accepts an empty transaction; after shutdown even that is refused.
    auto transaction = run(store.transaction({}));
    for (const StoreError* error : {&execute.error(), &query.error(), &transaction.error()})
        EXPECT_EQ(error->display(), "Migration error: Actor closed");

    // The lock is released: the data folder opens again.
    auto reopened = Store::open_or_create_with_key(path, kKey);
    EXPECT_TRUE(reopened.has_value());
}

// Nothing calls shutdown here: leaving the block drops the only handle, and that alone has to end
// the store thread.
TEST(StoreActorShutdown, LastHandleGoneEndsTheThreadAndReleasesTheLock) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    {
        StoreActorHandle store = test::start_store(path, kKey);
        ASSERT_TRUE(run(store.execute("CREATE TABLE t(x)", {})).has_value());
    }
    // Dropping the handle does not wait for the thread, so the lock may still be held for a
    // moment; the open is given up to five seconds to obtain it.
    OpenSettings patient;
    patient.lock_wait = std::chrono::seconds(5);
    auto reopened = Store::open_or_create_with_key(path, kKey, patient);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
}

// The store loop starts only once the queue is set up, so "full" is deterministic.
TEST(StoreActorQueue, FullQueueMakesTheNextCallerWaitAndACancelledWaiterQueuesNothing) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    auto store = Store::open_or_create_with_key(path, kKey);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    // The actor exists but nothing serves its queue until run() is called further down, so the
    // queue can be filled exactly.
    auto actor = StoreActor::from_store(std::move(*store), path);
    ASSERT_TRUE(actor.has_value()) << actor.error().display();
    // Optional so that the test can drop the handle before it joins the loop's thread.
    std::optional<StoreActorHandle> handle(detail::ActorAccess::handle_of(*actor));

    // Call i inserts i; the first creates the table. The 100th (index 99) is cancelled once
    // queued, the 101st while it waits for room; the 102nd waits and gets in later.
    constexpr std::size_t kCalls = kQueueCapacity + 2;
    // With a capacity of 100, index 99 takes the last place in the queue, index 100 is the first
    // to wait, and index 101 waits behind it.
    constexpr std::size_t kQueuedThenCancelled = kQueueCapacity - 1;
    constexpr std::size_t kWaitingThenCancelled = kQueueCapacity;
    asio::io_context io;
    std::vector<std::optional<Result<std::uint64_t>>> answers(kCalls);
    asio::cancellation_signal cancel_queued;
    asio::cancellation_signal cancel_waiting;
    // Only this thread runs io, so a completion on any other thread means that a reply skipped the
    // caller's executor.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    for (std::size_t i = 0; i < kCalls; ++i) {
        auto call = i == 0 ? handle->execute("CREATE TABLE t(i INTEGER)", {})
                           : handle->execute("INSERT INTO t VALUES (?1)", {SqlValue(i)});
        auto done = [&answers, &elsewhere, caller, i](std::exception_ptr, Result<std::uint64_t> r) {
            if (std::this_thread::get_id() != caller)
                ++elsewhere;
            answers[i].emplace(std::move(r));
        };
        if (i == kQueuedThenCancelled)
            asio::co_spawn(io, std::move(call), asio::bind_cancellation_slot(cancel_queued.slot(), done));
        else if (i == kWaitingThenCancelled)
            asio::co_spawn(io, std::move(call), asio::bind_cancellation_slot(cancel_waiting.slot(), done));
        else
            asio::co_spawn(io, std::move(call), done);
    }
    // Runs whatever is ready and returns without blocking. An io_context that ran out of work
    // stays stopped, and without restart the next poll or run would return at once.
    auto settle = [&] {
        io.restart();
        io.poll();
    };
    settle();
    for (const auto& answer : answers)
        EXPECT_FALSE(answer.has_value()) << "nothing is answered before the loop runs";

    // Both calls are cancelled while the loop is still idle, so neither can have been answered
    // already.
    cancel_queued.emit(asio::cancellation_type::terminal);
    cancel_waiting.emit(asio::cancellation_type::terminal);
    settle();
    ASSERT_TRUE(answers[kQueuedThenCancelled].has_value());
    ASSERT_TRUE(answers[kWaitingThenCancelled].has_value());
    // The two messages tell a caller whether its command may still take effect (it was queued) or
    // surely won't (it never got in).
    EXPECT_EQ(answers[kQueuedThenCancelled]->error().display(),
              "Migration error: the call was cancelled while its command ran")
        << "the first 100 calls are in the queue";
    EXPECT_EQ(answers[kWaitingThenCancelled]->error().display(),
              "Migration error: the call was cancelled before it was queued")
        << "the 101st waits for room";
    // The last caller still waits: the cancelled waiter held no place, and the cancelled command
    // keeps the one it has.
    EXPECT_FALSE(answers.back().has_value());

    std::thread loop([&] { actor->run(); });
    io.restart();
    // Returns once every remaining call has its answer, the one that was waiting for room
    // included.
    io.run();
    EXPECT_EQ(elsewhere.load(), 0) << "every reply completes on the caller's executor, never on the store thread";
    for (std::size_t i = 0; i < kCalls; ++i) {
        if (i == kQueuedThenCancelled || i == kWaitingThenCancelled)
            continue;
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i].has_value());
        ASSERT_TRUE(answers[i]->has_value()) << answers[i]->error().display();
        // Index 0 is the CREATE TABLE, whose row count says nothing useful.
        if (i > 0) {
            EXPECT_EQ(**answers[i], 1u);
        }
    }
    // Rowids grow with each insert, so this order is the order in which the commands ran.
    auto rows = run(handle->query("SELECT i FROM t ORDER BY rowid", {}));
    ASSERT_TRUE(rows.has_value());
    std::vector<std::int64_t> order;
    for (const SqlRow& row : *rows)
        order.push_back(row.front().integer());
    std::vector<std::int64_t> expected;
    // Expects 1 to 99 and then 101: 99 was cancelled after it was queued and still ran, 100 never
    // entered.
    for (std::size_t i = 1; i < kCalls; ++i)
        if (i != kWaitingThenCancelled)
            expected.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(order, expected) << "in arrival order; a command queued before its caller left still ran, "
                                  "the one cancelled while waiting never got in";

    // This must come before the join, which would otherwise wait for a loop that still has a
    // caller.
    handle.reset();  // the last handle gone ends the loop
    loop.join();
}

}  // namespace
}  // namespace agent_store

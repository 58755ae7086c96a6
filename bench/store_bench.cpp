// Inserts through the store thread against the same inserts on a raw connection (the
// lower bound), single statements and batches of 50 in one transaction. The ratio
// counters show the cost of the queue and the one-shot replies (the store thread keeps its
// statements prepared; the raw side prepares each time, as a plain caller would).

#include <sqlite3.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_store/actor.hpp"
#include "agent_store/db.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

using namespace agent_store;
namespace asio = boost::asio;

constexpr int kBatch = 50;
constexpr const char* kInsert = "INSERT INTO bench (id, body) VALUES (?1, ?2)";
// At namespace scope, so the text outlives the statements that bind it without a copy
// (SQLITE_STATIC).
const std::string kBody(200, 'x');

// Declared first in each benchmark, so the folder outlives the database opened in it. path is
// built from dir and must stay below it.
struct Fixture {
    mivo_testing::TempDir dir{"mivo-store-bench"};
    std::string path = (dir / "mivo-agent.db").string();
};

// Both sides open through here, so they insert into the same table; the actor takes over a store
// that already has it.
Store open_store(const std::string& path) {
    auto store = Store::open_or_create_with_key(path, "bench key");
    if (!store.has_value())
        std::abort();
    sqlite3_exec(store->connection(), "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, body TEXT)", nullptr,
                 nullptr, nullptr);
    return std::move(*store);
}

void raw_insert(sqlite3* db, std::int64_t id) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_bind_text(stmt, 2, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
}

// Google Benchmark may call this several times with growing iteration counts. Each call starts
// from a new database, so the ids can restart at 1.
void BM_RawSingle(benchmark::State& state) {
    Fixture f;
    Store store = open_store(f.path);
    std::int64_t id = 0;
    for (auto _ : state) {
        // The explicit transaction makes each iteration pay for exactly one commit.
        sqlite3_exec(store.connection(), "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        raw_insert(store.connection(), ++id);
        sqlite3_exec(store.connection(), "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["inserts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One commit per 50 inserts. The ids run on across iterations, 1 to 50 and then 51 to 100, since a
// repeated primary key would be refused.
void BM_RawBatch(benchmark::State& state) {
    Fixture f;
    Store store = open_store(f.path);
    std::int64_t id = 0;
    for (auto _ : state) {
        sqlite3_exec(store.connection(), "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        for (int i = 0; i < kBatch; ++i)
            raw_insert(store.connection(), ++id);
        sqlite3_exec(store.connection(), "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["inserts/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

// One caller's coroutine on a running io_context, as a run-time task: every insert in turn,
// each awaited before the next.
template <class Issue>
void through_actor(benchmark::State& state, int per_iteration, Issue issue) {
    Fixture f;
    std::string path = f.path;
    auto actor = StoreActor::from_store(open_store(path), path);
    if (!actor.has_value())
        std::abort();
    StoreActorHandle handle = spawn(std::move(*actor));
    asio::io_context io;
    // The lambda captures locals by reference, which holds because io.run() below blocks until the
    // coroutine has ended.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::int64_t id = 0;
            // The timed loop sits inside the coroutine, so starting the context and the coroutine
            // is not part of an iteration.
            for (auto _ : state) {
                // id is the last id used so far, so the callee starts at id + 1.
                co_await issue(handle, id);
                id += per_iteration;
            }
            // Awaited after the last iteration, so stopping the store is not timed.
            co_await handle.shutdown();
        },
        asio::detached);
    io.run();
    double rate = static_cast<double>(state.iterations() * per_iteration);
    state.SetItemsProcessed(state.iterations() * per_iteration);
    state.counters["inserts/s"] = benchmark::Counter(rate, benchmark::Counter::kIsRate);
}

void BM_ActorSingle(benchmark::State& state) {
    through_actor(state, 1, [](StoreActorHandle handle, std::int64_t id) -> asio::awaitable<void> {
        auto done = co_await handle.execute(kInsert, sql_values(id + 1, kBody));
        done.ignore();
    });
}

// The whole batch goes over in one call with one await, so 50 statements share a single trip to
// the store thread. With id at 50 it inserts 51 to 100.
void BM_ActorBatch(benchmark::State& state) {
    through_actor(state, kBatch, [](StoreActorHandle handle, std::int64_t id) -> asio::awaitable<void> {
        std::vector<SqlStatement> batch;
        for (int i = 0; i < kBatch; ++i)
            batch.push_back(SqlStatement{kInsert, sql_values(id + i + 1, kBody)});
        auto done = co_await handle.transaction(std::move(batch));
        done.ignore();
    });
}

}  // namespace

// Real time, because the actor's inserts run on the store thread, outside the CPU time of the
// benchmark's own thread.
BENCHMARK(BM_RawSingle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ActorSingle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ActorBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each ratio divides times per iteration, so it must pair benchmarks that insert the same number
// of rows.
int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"store thread / raw connection, single inserts (x the time)", "BM_ActorSingle", "BM_RawSingle"},
         {"store thread / raw connection, batched inserts (x the time)", "BM_ActorBatch", "BM_RawBatch"}});
}

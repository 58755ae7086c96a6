// The bearer token of a hosted model request when nothing is due (every such request asks
// for it): the renewal lock, one read of the sign-in row through the store thread, the due
// check and the cache, against that one row query alone. The ratio shows what the session
// adds on top of its unavoidable store round trip.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_host/session/host_session.hpp"
#include "agent_store/db.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent_host::session;

struct Fixture {
    mivo_testing::TempDir dir{"mivo-session-bench"};
    agent_store::StoreActorHandle store = open(dir);
    asio::thread_pool pool{1};
    std::shared_ptr<SessionCore> core = std::make_shared<SessionCore>(
        std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory), pool);

    static agent_store::StoreActorHandle open(const mivo_testing::TempDir& dir) {
        const std::string path = (dir / "mivo-agent.db").string();
        auto store = agent_store::Store::open_or_create_with_key(path, "bench key");
        if (!store.has_value()) std::abort();
        auto actor = agent_store::StoreActor::from_store(std::move(*store), path);
        if (!actor.has_value()) std::abort();
        return agent_store::spawn(std::move(*actor));
    }
    ~Fixture() { run(store.shutdown()); }

    static void run(asio::awaitable<void> task) {
        asio::io_context io;
        asio::co_spawn(io, std::move(task), asio::detached);
        io.run();
    }
};

void BM_RowQuery(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        Fixture::run([](agent_store::StoreActorHandle store) -> asio::awaitable<void> {
            auto rows = co_await store.query("SELECT value FROM settings WHERE key = ?1",
                                             agent_store::sql_values("auth_tokens"));
            rows.ignore();
        }(f.store));
    }
}

void BM_AccessTokenNotDue(benchmark::State& state) {
    Fixture f;
    Fixture::run([](Fixture& f) -> asio::awaitable<void> {
        const AuthTokens tokens{"access", "refresh", "device", now_seconds() + 86400};
        (co_await write_tokens(f.core, f.store, tokens)).ignore();
    }(f));
    auto config = std::make_shared<const SessionConfig>(SessionConfig{"https://127.0.0.1:1", "5.15.28", "linux"});
    HostSession session(f.core, f.store, config, nullptr);
    for (auto _ : state) {
        Fixture::run([](HostSession& session) -> asio::awaitable<void> {
            auto token = co_await session.access_token();
            if (!token.has_value()) std::abort();
        }(session));
    }
}

}  // namespace

BENCHMARK(BM_RowQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AccessTokenNotDue)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv, {{"access_token when not due / one row query (x the time)", "BM_AccessTokenNotDue", "BM_RowQuery"}});
}

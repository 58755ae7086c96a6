// The MCP settings list: 200 stored servers (each with two env entries, one of them secret)
// and a trusted project's .mcp.json of 50 (the reader takes the first 32), against the bare
// store query of the same server rows through the same store thread (the lower bound: one
// query, no secrets, trust or views).
// The ratio shows what the per-server secret and trust queries, the project file and the
// views cost on top.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent_host/state/host_state.hpp"
#include "agent_store/mcp.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr int kStored = 200;
constexpr int kProject = 50;

struct Fixture {
    mivo_testing::TempDir dir{"mivo-mcp-list-bench"};
    platform::runtime::Runtime runtime;
    std::shared_ptr<agent_host::HostState> host;
    std::filesystem::path project = dir / "p";

    Fixture() {
        agent_host::HostParts parts;
        parts.keys.db_key = "bench-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        host = agent_host::HostState::create(runtime, dir / "data", {}, agent_host::HostSinks{}, std::move(parts)).value();
        std::vector<agent_store::SqlStatement> rows;
        for (int i = 0; i < kStored; ++i) {
            const auto id = fmt::format("server-{:03}", i);
            agent_store::mcp::McpServerRow row{id, id, "stdio", "run-server", {"--stdio"}, std::nullopt,
                                               {{"API_TOKEN", {true, std::nullopt}}, {"MODE", {false, "fast"}}},
                                               {}, "user", i, i};
            rows.push_back(agent_store::mcp::save_server_statement(row));
            rows.push_back(agent_store::SqlStatement{
                "INSERT INTO mcp_secrets (server_id, kind, name, value) VALUES (?1, 'env', 'API_TOKEN', 'secret')",
                agent_store::sql_values(id)});
        }
        if (!runtime.block_on(host->store().transaction(std::move(rows))).has_value()) std::abort();
        std::string file = R"({"mcpServers":{)";
        for (int i = 0; i < kProject; ++i)
            file += fmt::format(R"({}"p{:02}":{{"command":"run","args":["-x"],"env":{{"MODE":"a"}}}})", i ? "," : "", i);
        file += "}}";
        dir.write("p/.mcp.json", file);
        host->trust()->set_trust(project, true);
    }
    ~Fixture() { runtime.block_on(host->shut_down()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_McpServersList(benchmark::State& state) {
    auto& f = fixture();
    const std::optional<std::string> root = f.project.string();
    for (auto _ : state) {
        auto views = f.runtime.block_on(f.host->mcp_servers_list(root));
        if (views.size() < kStored) std::abort();
        benchmark::DoNotOptimize(views);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareServerQuery(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto sql = fmt::format("SELECT {} FROM mcp_servers ORDER BY created_at, id", agent_store::mcp::kServerColumns);
        std::vector<agent_store::SqlValue> params;
        auto rows = f.runtime.block_on(f.host->store().query(std::move(sql), std::move(params)));
        if (!rows.has_value() || rows->size() != kStored) std::abort();
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_McpServersList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareServerQuery)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv, {{"mcp_servers_list (200 stored + project file) / bare query of the rows", "BM_McpServersList",
                      "BM_BareServerQuery"}});
}

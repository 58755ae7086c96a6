// Run preparation connects a run's MCP servers at once: eight stdio servers that each take
// 200 ms to list their tools should cost about what one does (ratio near 1), not eight times.

#include <exception>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_mcp/manager.hpp"
#include "agent_mcp/tool.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace {

// Answers initialize at once and every tools/list after 200 ms.
constexpr std::string_view kServer = R"SH(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/^{"id":\([0-9][0-9]*\),.*/\1/p')
  if [ -z "$id" ]; then continue; fi
  case "$line" in
  *'"method":"initialize"'*) printf '{"id":%s,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}}\n' "$id" ;;
  *'"method":"tools/list"'*) sleep 0.2; printf '{"id":%s,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}}\n' "$id" ;;
  esac
done
)SH";

// Serves a fixed list of records built in the constructor, whatever path guard is passed, so no
// settings store or project file takes part in the measurement.
class Source final : public agent_mcp::McpConfigSource {
public:
    Source(const std::filesystem::path& script, int servers) {
        for (int i = 0; i < servers; ++i) {
            agent_mcp::McpServerConfig c;
            c.id = "s" + std::to_string(i);
            c.name = "Server " + std::to_string(i);
            c.command = script.string();
            // Taken after id, name and command are set. The same fingerprint goes into the stored
            // trust and into evaluate, so the trust record belongs to exactly this configuration.
            const std::string fp = c.fingerprint();
            agent_mcp::StoredTrust stored{fp, {}, 1, agent_mcp::TrustDecision::AskEach};
            records_.push_back({agent_mcp::trust::evaluate(fp, stored), agent_mcp::ResolvedServer(c, {})});
        }
    }
    boost::asio::awaitable<std::vector<agent_mcp::ServerRecord>> servers(std::optional<agent_sandbox::PathGuard>) override {
        co_return records_;
    }
    // Gives the same decision as the stored trust above, for any server and fingerprint.
    boost::asio::awaitable<agent_mcp::TrustDecision> decision_now(std::string, std::string) override {
        co_return agent_mcp::TrustDecision::AskEach;
    }

private:
    std::vector<agent_mcp::ServerRecord> records_;
};

// Drives the loop on the calling thread until the task completes. A task that throws also counts
// as done; in prepare that shows up as a missing tool, because the set stays empty.
void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { done = true; });
    // run_one returns 0 once the context has stopped for lack of work, and it would keep returning
    // 0 without restart. Handlers still queued when done turns true stay for the next call on the
    // same context.
    while (!done)
        if (io.run_one() == 0) io.restart();
}

void prepare(benchmark::State& state, int servers) {
    // Writing to a child that has already closed its end of the pipe would otherwise end the whole
    // process with SIGPIPE.
    platform::process::ignore_sigpipe();
    mivo_testing::TempDir dir("mivo-mcp-bench");
    const std::filesystem::path script = dir.write("server", kServer);
    // The script itself is the server's command, so it needs the execute bit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto source = std::make_shared<Source>(script, servers);
    agent_policy::McpPolicy policy;
    policy.transports = {"stdio"};
    boost::asio::io_context io;
    for (auto _ : state) {
        // A new manager for each iteration, so every prepare_run has to start and list its servers
        // again.
        auto manager = agent_mcp::McpManager::with_options(source, agent_mcp::McpOptions{});
        agent_mcp::McpRunSet set;
        // The coroutine refers to its lambda's captures. The temporary lambda lives until this
        // full statement ends, and run returns only after the task is done, so the references
        // hold.
        run(io, [&]() -> boost::asio::awaitable<void> { set = co_await manager->prepare_run(policy, std::nullopt); }());
        state.PauseTiming();  // the servers' shutdown (a grace period each) is not the subject
        // Each script lists one tool, echo, so eight servers must give eight tools. The count is
        // taken before the shutdown and reported once timing is back on.
        const bool listed = set.tools.size() == static_cast<std::size_t>(servers);
        run(io, [&]() -> boost::asio::awaitable<void> {
            for (const auto& tool : set.tools) co_await tool->handle()->shutdown();
        }());
        state.ResumeTiming();
        if (!listed) state.SkipWithError("a server did not list its tool");
    }
}

void BM_PrepareRunOneServer(benchmark::State& state) { prepare(state, 1); }
void BM_PrepareRunEightServers(benchmark::State& state) { prepare(state, 8); }
// Most of the time passes in sleeping child processes, which CPU time would not show.
BENCHMARK(BM_PrepareRunOneServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PrepareRunEightServers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
                                      {{"eight servers / one server", "BM_PrepareRunEightServers", "BM_PrepareRunOneServer"}});
}

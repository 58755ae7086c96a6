// Background agents: a run's text deltas through the launch and follow tasks and the host's
// glue (journal, transcript, broadcast) against the same deltas through the host's foreground
// pump; and the manager's list and the status tool over 10,000 records against sorting a copy.

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent_core/bg_agent/manager.hpp"
#include "agent_core/subagent_bg/status_tool.hpp"
#include "agent_host/state/host_state.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

using agent_types::AgentEvent;
using agent_types::RunRequest;
using agent_types::Uuid;
namespace bg = agent_core::bg_agent;

// Sets both the engine's loop and the item count. The labels in main spell out 100,000 and 10,000
// as text, so they have to be edited along with these constants.
constexpr int kDeltas = 100000;
constexpr int kRecords = 10000;

class ChattyEngine final : public agent_core::engine::AgentEngine {
public:
    // Awaits the sends one after another and ignores their results, so a run goes through the full
    // number of deltas. The cancellation token is unnamed and unused: cancelling does not cut a
    // run short.
    agent_core::engine::RunTask run_stream(RunRequest request, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken) override {
        for (int i = 0; i < kDeltas; ++i) {
            AgentEvent text(agent_types::events::TextDelta{"a piece of streamed text"});
            (co_await events.send(std::move(text))).ignore();
        }
        // Sent last, after the deltas. This is the event CountingSink counts and the benchmarks
        // wait for, so seeing it means the engine has sent its text.
        AgentEvent done(agent_types::events::RunComplete{request.run_id, "end_turn"});
        (co_await events.send(std::move(done))).ignore();
        co_return agent_types::RunOutcome{request.run_id, 0, 0, std::nullopt};
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const RunRequest&) override {
        co_return std::nullopt;
    }
    agent_core::engine::EngineFlags capabilities() const override { return {.streaming = true}; }
};

// Turns the host's broadcast into a counter that the benchmarks poll to learn that a run has
// ended.
class CountingSink final : public agent_host::EventSink {
public:
    // Atomic because the benchmark thread polls it while the host's tasks add to it.
    std::atomic<std::size_t> complete{0};
    void emit(std::string_view, const nlohmann::json& payload) override {
        // is_object() has to be tested first, as value() throws on JSON that is not an object. A
        // payload without a type gets the default "" and is not counted.
        if (payload.is_object() && payload.value("type", "") == "run_complete") ++complete;
    }
};

// Members are destroyed in reverse order, so the host goes before the runtime it was created on,
// and the directory goes last.
struct Host {
    mivo_testing::TempDir dir{"bg-agents-bench"};
    platform::runtime::Runtime runtime;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::shared_ptr<agent_host::HostState> host;
    Host() {
        agent_host::HostParts parts;
        parts.keys.db_key = "bench-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        // Makes the host use ChattyEngine as its built-in engine, so both kinds of run stream the
        // same deltas.
        parts.builtin = [](const agent_host::EngineDeps&) {
            return agent_host::BuiltinEngine{std::make_shared<ChattyEngine>(), {}};
        };
        host = agent_host::HostState::create(runtime, dir.path(), {}, agent_host::HostSinks{sink, nullptr, {}},
                                             std::move(parts))
                   .value();
        // Trusts the same directory that request() names as the workspace root.
        host->trust()->set_trust(dir.path(), true);
    }
    // Waits for the shutdown to finish while the runtime is still alive, before the members start
    // to go.
    ~Host() { runtime.block_on(host->shut_down()); }
    // Fresh run and conversation ids each time, so one iteration does not continue the
    // conversation of the one before.
    RunRequest request() {
        RunRequest r;
        r.run_id = Uuid::v4();
        r.conversation_id = Uuid::v4();
        r.workspace_root = dir.path();
        r.prompt = "go";
        return r;
    }
};

void BM_BackgroundRun(benchmark::State& state) {
    Host h;
    for (auto _ : state) {
        // Read before the start, so a run that ends very quickly still shows as a change. The wait
        // below wants a higher count and also no active agent: the completion event can be seen
        // before the manager has finished with the agent, and the next iteration should not
        // overlap with that.
        const auto before = h.sink->complete.load();
        auto started = h.runtime.block_on(h.host->bg_agents()->start(h.request(), "bench", std::nullopt, std::nullopt,
                                                                     bg::BgOrigin::User, std::nullopt, false));
        if (!started) state.SkipWithError("the agent did not start");
        while (h.sink->complete.load() == before || h.host->bg_agents()->any_active()) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kDeltas);
}

// The reference for BM_BackgroundRun: the same engine and sink, reached through run_start. There
// is no background agent here, so the completion count alone ends the wait.
void BM_ForegroundRun(benchmark::State& state) {
    Host h;
    for (auto _ : state) {
        const auto before = h.sink->complete.load();
        (h.runtime.block_on(h.host->run_start(h.request(), true))).ignore();
        while (h.sink->complete.load() == before) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kDeltas);
}

// Ten thousand stored agents of one run, as recover finds them.
class ManyStored final : public bg::BgStorage {
public:
    explicit ManyStored(Uuid parent) {
        for (int i = 0; i < kRecords; ++i) {
            bg::BgAgentRecord r;
            r.id = Uuid::v4();
            r.project_root = "/p";
            r.title = "agent " + std::to_string(i);
            // Stored as finished, so the list holds no agent that still looks at work.
            r.state = bg::BgAgentState::Done;
            r.origin = bg::BgOrigin::Agent;
            // One parent for the whole set. BM_StatusTool builds its tool with the same id, so
            // these records belong to the run it asks about.
            r.parent_run_id = parent;
            // Scrambles the times without repeating one: 7919 shares no factor with 10,000, so i =
            // 0, 1, 2, 3 give 0, 7919, 5838, 3757, and the 10,000 records get 10,000 different
            // values. The sort therefore has real work to do. The largest product, 9,999 * 7919,
            // is about 79 million and fits an int.
            r.created_at = (i * 7919) % kRecords;
            records.push_back(std::move(r));
        }
    }
    // Reports success and stores nothing, so the set of records stays as the constructor made it.
    boost::asio::awaitable<mivo::Result<void, std::string>> save(bg::BgAgentRecord) override {
        co_return mivo::Result<void, std::string>{};
    }
    boost::asio::awaitable<mivo::Result<std::vector<bg::BgAgentRecord>, std::string>> load_all() override {
        // Returns a copy of the vector; the original stays here for BM_SortCopy to sort.
        co_return records;
    }
    boost::asio::awaitable<mivo::Result<void, std::string>> delete_agent(Uuid) override {
        co_return mivo::Result<void, std::string>{};
    }
    std::vector<bg::BgAgentRecord> records;
};

// The order of the members matters: parent is set before storage, which is built from it, and the
// runtime comes before the run manager that takes its executor. The constructor then creates the
// manager and waits for recover(), so the records are loaded before timing starts.
struct Listing {
    platform::runtime::Runtime runtime;
    Uuid parent = Uuid::v4();
    std::shared_ptr<ManyStored> storage = std::make_shared<ManyStored>(parent);
    std::shared_ptr<agent_core::run_manager::RunManager> runs =
        std::make_shared<agent_core::run_manager::RunManager>(runtime.executor(), std::make_shared<ChattyEngine>());
    std::shared_ptr<bg::BgAgentManager> manager;
    Listing() {
        manager = bg::BgAgentManager::create(runtime.executor(), runs, nullptr, storage,
                                             std::make_shared<agent_sandbox::TrustStore>(), nullptr);
        (void)runtime.block_on(manager->recover());
    }
    // Closes the agent manager before the run manager it was given, and both while the runtime can
    // still run their work.
    ~Listing() {
        runtime.block_on(manager->close());
        runtime.block_on(runs->close());
    }
};

// Orders by creation time and then by id. The copy is made inside the timed call, so the reference
// pays for copying 10,000 records as well as for sorting them.
void sort_copy(const std::vector<bg::BgAgentRecord>& records) {
    auto copy = records;
    std::sort(copy.begin(), copy.end(), [](const bg::BgAgentRecord& a, const bg::BgAgentRecord& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
    });
    benchmark::DoNotOptimize(copy.data());
}

void BM_List(benchmark::State& state) {
    Listing l;
    for (auto _ : state) benchmark::DoNotOptimize(l.manager->list());
}

// Asks with an empty JSON object, that is, with no arguments. The tool is built once, outside the
// timed loop.
void BM_StatusTool(benchmark::State& state) {
    Listing l;
    agent_core::subagent_bg::BgStatusTool tool(l.manager, l.parent);
    for (auto _ : state) benchmark::DoNotOptimize(tool.answer(nlohmann::json::object()));
}

// Takes just the stored records from Listing; the manager does nothing during the loop.
void BM_SortCopy(benchmark::State& state) {
    Listing l;
    for (auto _ : state) sort_copy(l.storage->records);
}

// The work happens on the runtime's threads while this one polls, so wall time is what counts. The
// three record benchmarks further down do their work in the calling thread and keep the default
// clock.
BENCHMARK(BM_BackgroundRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ForegroundRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortCopy)->Unit(benchmark::kMillisecond);

}  // namespace

// Pairs a measured benchmark with its reference by name. BM_SortCopy serves as the reference for
// two rows.
int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
                                      {{"background run / foreground pump, 100,000 deltas", "BM_BackgroundRun",
                                        "BM_ForegroundRun"},
                                       {"list / sorting a copy, 10,000 records", "BM_List", "BM_SortCopy"},
                                       {"status tool / sorting a copy, 10,000 records", "BM_StatusTool", "BM_SortCopy"}});
}

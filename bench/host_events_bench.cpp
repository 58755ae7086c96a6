// Run events from a scripted engine through the host's queue, pump, journal and a counting sink,
// one run and eight at once, against the journal's record alone for the same events.

#include <atomic>

#include <benchmark/benchmark.h>

#include "agent_host/state/host_state.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

using agent_types::AgentEvent;
using agent_types::RunRequest;
using agent_types::Uuid;

// Text events per run, used by both benchmarks so that the journal alone records the same load as
// the host does.
constexpr int kEvents = 2000;

Uuid new_id() { return Uuid::parse(platform::crypto::new_uuid_v4()).value(); }

class ChattyEngine final : public agent_core::engine::AgentEngine {
public:
    // Awaits each send before making the next event, so a full queue slows the engine down instead
    // of piling up events. RunComplete goes out last, after all the text, and it is what
    // CountingSink counts. The cancellation token is unused: a run goes through all its events.
    agent_core::engine::RunTask run_stream(RunRequest request, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken) override {
        for (int i = 0; i < kEvents; ++i) {
            AgentEvent text(agent_types::events::TextDelta{"a piece of streamed text"});
            (co_await events.send(std::move(text))).ignore();
        }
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

class CountingSink final : public agent_host::EventSink {
public:
    // Atomic because the benchmark's thread polls it while events are delivered elsewhere.
    std::atomic<std::size_t> complete{0};
    void emit(std::string_view, const nlohmann::json& payload) override {
        if (payload["type"] == "run_complete") ++complete;
    }
};

void BM_HostRuns(benchmark::State& state) {
    const auto runs = static_cast<std::size_t>(state.range(0));
    mivo_testing::TempDir dir("host-events-bench");
    platform::runtime::Runtime runtime;
    // The benchmark keeps its own reference to the sink, to read the count while the host emits
    // into it.
    auto sink = std::make_shared<CountingSink>();
    agent_host::HostParts parts;
    parts.keys.db_key = "bench-key";
    parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    parts.builtin = [](const agent_host::EngineDeps&) { return agent_host::BuiltinEngine{std::make_shared<ChattyEngine>(), {}}; };
    auto host = agent_host::HostState::create(runtime, dir.path(), {}, agent_host::HostSinks{sink, nullptr, {}}, std::move(parts)).value();
    for (auto _ : state) {
        // Read before any run starts. Taken later, it could already include a quick run, and the
        // wait below would never reach its target. With eight runs the third iteration starts at
        // 16 and waits for 24.
        const auto before = sink->complete.load();
        for (std::size_t i = 0; i < runs; ++i) {
            RunRequest request;
            // Each run gets a new conversation as well, so the eight runs do not share one.
            request.run_id = new_id();
            request.conversation_id = new_id();
            (runtime.block_on(host->run_start(std::move(request), true))).ignore();
        }
        while (sink->complete.load() < before + runs) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * runs * (kEvents + 2)));
    runtime.block_on(host->shut_down());
}

// Calls the journal directly from one thread, with no engine, queue or sink. With an argument of 8
// the runs follow one another, whereas the host has them open together; the number of recorded
// texts is the same.
void BM_JournalRecordAlone(benchmark::State& state) {
    const auto runs = static_cast<std::size_t>(state.range(0));
    mivo_testing::TempDir dir("journal-bench");
    platform::runtime::Runtime runtime;
    auto journal = agent_host::journal::RunJournal::open(runtime.executor(), dir / "run-journal");
    for (auto _ : state) {
        for (std::size_t r = 0; r < runs; ++r) {
            const auto run_id = new_id();
            journal->begin(run_id, new_id());
            for (int i = 0; i < kEvents; ++i)
                benchmark::DoNotOptimize(journal->record(run_id, AgentEvent(agent_types::events::TextDelta{"a piece of streamed text"})));
            benchmark::DoNotOptimize(journal->record(run_id, AgentEvent(agent_types::events::RunComplete{run_id, "end_turn"})));
            journal->finish(run_id);
        }
    }
    // 2,001 records per run, the texts and the closing RunComplete: ten iterations of eight runs
    // make 160,080 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * runs * (kEvents + 1)));
    // Stands outside the loop, so the measured time is that of the record calls and not of waiting
    // for the writer. It has to finish before the runtime and the folder go away.
    runtime.block_on(journal->flush());
}

// Arg becomes state.range(0), the number of runs, and also the "/1" or "/8" in the names that main
// pairs up.
BENCHMARK(BM_HostRuns)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalRecordAlone)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
                                      {{"host pipeline / journal record alone, one run", "BM_HostRuns/1", "BM_JournalRecordAlone/1"},
                                       {"host pipeline / journal record alone, eight runs at once", "BM_HostRuns/8",
                                        "BM_JournalRecordAlone/8"}});
}

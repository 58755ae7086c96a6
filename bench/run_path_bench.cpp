// The run path's hot spots: bounding a large tool result (against writing it once as compact
// JSON), finding tool calls in a long reply full of false starts (against one memchr pass),
// and the events of a supervised run (against the same run unsupervised).

#include <cstring>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_core/tool_calls/tool_calls.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace rb = agent_core::result_budget;
using nlohmann::json;

// Inputs are built once in static values and shared by a measured benchmark and its reference,
// which main then divides by name. apply_bench serves both result shapes, and run_bench serves
// both kinds of run with a single switch. The run benchmarks drive a real RunManager over
// BurstEngine, which emits a fixed burst of events without a model, so the gap between them comes
// from the limits set on the request.
const json& command_result() {
    static const json value = [] {
        std::string out;
        // Stops after the line that reaches 262,144 bytes. The padding and the remainder vary the
        // lines: 100 gives "[000100] compiling module_3.cpp".
        for (int i = 0; out.size() < 256 * 1024; ++i)
            out += fmt::format("[{:06}] compiling module_{}.cpp with -O2 -Wall (ok)\n", i, i % 97);
        return json{{"exit_code", 0}, {"stdout", out}, {"stderr", ""}, {"truncated", false}};
    }();
    return value;
}

const json& record_array() {
    static const json value = [] {
        json items = json::array();
        std::size_t bytes = 0;
        for (int i = 0; bytes < 2'000'000; ++i) {
            json item = {{"id", i}, {"name", fmt::format("item-{}", i)}, {"tags", json::array({"a", "b"})},
                         {"description", "a record of the listing with a few words of text"}};
            // Adds up the compact size of each item before it is moved away. Commas and the outer
            // object are not counted, so the finished value writes out a little above 2,000,000
            // bytes.
            bytes += platform::json::dump(item).size();
            items.push_back(std::move(item));
        }
        return json{{"items", std::move(items)}};
    }();
    return value;
}

void apply_bench(benchmark::State& state, const json& value) {
    mivo_testing::TempDir dir;
    // Built once, so the loop times apply alone. The budget's root and the guard use the same
    // temporary folder, which is declared first and so outlives the budget.
    auto budget = rb::ResultBudget::with_root(dir.path(), platform::crypto::Uuid::v4(), 200000,
                                              agent_sandbox::PathGuard{dir.path(), platform::crypto::Uuid::v4(), false});
    for (auto _ : state) {
        json out = budget->apply(rb::ResultSource{}, std::nullopt, value);
        benchmark::DoNotOptimize(out);
    }
}

void BM_ApplyCommand(benchmark::State& state) { apply_bench(state, command_result()); }
void BM_DumpCommand(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::json::dump(command_result()));
}
void BM_ApplyArray(benchmark::State& state) { apply_bench(state, record_array()); }
void BM_DumpArray(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::json::dump(record_array()));
}
BENCHMARK(BM_ApplyCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpArray)->Unit(benchmark::kMillisecond);

// Each repeat is 47 bytes with two openings, one bare and one that looks like a call, and the text
// holds no "]" at all. Filling 1 MiB takes 22,311 repeats, which makes 44,622 openings that never
// become a call.
const std::string& false_starts() {
    static const std::string text = [] {
        std::string s;
        while (s.size() < (1u << 20)) s += "see [ and [tool_call name=grep then more words ";
        return s;
    }();
    return text;
}

void BM_ExtractFalseStarts(benchmark::State& state) {
    // Accepts the very name used in the text, so an opening cannot be turned down early for an
    // unknown tool.
    const agent_core::tool_calls::ToolNamePredicate is_tool = [](std::string_view n) { return n == "grep"; };
    for (auto _ : state) benchmark::DoNotOptimize(agent_core::tool_calls::extract_tool_calls(false_starts(), is_tool));
}
void BM_MemchrPass(benchmark::State& state) {
    const std::string& s = false_starts();
    for (auto _ : state) {
        std::size_t n = 0;
        // Jumps from one "[" to the next, and ++p steps past the hit so that it is not found
        // again. The length shrinks with p and reaches zero at the end of the text, where memchr
        // returns null and ends the loop.
        for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '[', s.data() + s.size() - p)));
             ++p)
            ++n;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ExtractFalseStarts)->Unit(benchmark::kMillisecond);

// Every "[" before one "]" at the very end: each opening must not rescan to it.
void BM_ExtractOneFarClose(benchmark::State& state) {
    // 1,048,576 openings share one close. Scanning from each of them to the end would cost about
    // 5.5 × 10^11 steps, so quadratic behaviour would show at once.
    static const std::string text = std::string(1u << 20, '[') + "]";
    const agent_core::tool_calls::ToolNamePredicate is_tool = [](std::string_view n) { return n == "grep"; };
    for (auto _ : state) benchmark::DoNotOptimize(agent_core::tool_calls::extract_tool_calls(text, is_tool));
}
BENCHMARK(BM_ExtractOneFarClose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrPass)->Unit(benchmark::kMillisecond);

constexpr int kRunEvents = 5000;

// Stands in for a model: it sends its events as fast as the sender takes them and then reports a
// finished run, so the time measured is that of carrying events and managing the run.
class BurstEngine final : public agent_core::engine::AgentEngine {
public:
    // The request and the sender are taken by value because the coroutine can suspend at each
    // send; references could outlive the caller's objects.
    agent_core::engine::RunTask run_stream(agent_types::RunRequest r, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken) override {
        for (int i = 0; i < kRunEvents; ++i) {
            // Made anew each time, since the send below moves it away.
            agent_types::AgentEvent e = agent_types::events::TextDelta{"token "};
            (co_await events.send(std::move(e))).ignore();
        }
        // Sent after the last delta and before the outcome is returned, which brings the engine's
        // events to 5,001.
        agent_types::AgentEvent done = agent_types::events::RunComplete{r.run_id, "end_turn"};
        (co_await events.send(std::move(done))).ignore();
        co_return agent_types::RunOutcome{r.run_id, 0, 0, agent_types::RunEnding::Finished};
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const agent_types::RunRequest&) override {
        // The co_return also makes this function a coroutine, as its awaitable return type
        // requires.
        co_return std::nullopt;
    }
    agent_core::engine::EngineFlags capabilities() const override { return {true, true, true}; }
};

void run_bench(benchmark::State& state, bool supervised) {
    platform::runtime::Runtime rt;
    // One manager serves all rounds, so creating it is not timed.
    auto manager = std::make_shared<agent_core::run_manager::RunManager>(rt.executor(), std::make_shared<BurstEngine>());
    for (auto _ : state) {
        agent_types::RunRequest r;
        // Fresh ids for each round, so no run shares its run or conversation with an earlier one
        // on the same manager.
        r.run_id = platform::crypto::Uuid::v4();
        r.conversation_id = platform::crypto::Uuid::v4();
        // The one difference between the two variants; the unsupervised request keeps its default
        // limits.
        if (supervised) r.limits = agent_types::RunLimits{1'000'000, 1000, 3600};
        // Sized for the engine's 5,001 events with seven to spare, as nothing in this function
        // takes events out.
        agent_core::engine::EventSender events(kRunEvents + 8);
        auto result = rt.block_on(manager->start_run(std::move(r), events));
        benchmark::DoNotOptimize(result.has_value());
    }
    // Closed while the runtime is still alive, because the manager works on its executor.
    rt.block_on(manager->close());
}
void BM_SupervisedRun(benchmark::State& state) { run_bench(state, true); }
void BM_UnsupervisedRun(benchmark::State& state) { run_bench(state, false); }
BENCHMARK(BM_SupervisedRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsupervisedRun)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The single memchr pass is the reference for both text entries, whose inputs are 1 MiB in
    // size.
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"result budget / 256 KiB command result (x one compact JSON write)", "BM_ApplyCommand", "BM_DumpCommand"},
         {"result budget / 2 MB record array (x one compact JSON write)", "BM_ApplyArray", "BM_DumpArray"},
         {"text tool calls / 1 MiB of false starts (x one memchr pass)", "BM_ExtractFalseStarts", "BM_MemchrPass"},
         {"text tool calls / 1 MiB of \"[\" before one \"]\" (x one memchr pass)", "BM_ExtractOneFarClose",
          "BM_MemchrPass"},
         {"run events / supervised run (x unsupervised)", "BM_SupervisedRun", "BM_UnsupervisedRun"}});
}

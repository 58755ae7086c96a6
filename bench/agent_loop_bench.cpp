// Per-turn overhead of the agent loop with a provider that answers at once: a run of ten
// tool turns and a final reply, against the provider's own cost for the same eleven replies
// (open the stream, read every event, fold it), the two paired in one loop. The ratio is
// loop time over provider time.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "ratio_reporter.hpp"

#include "quarle_agent/agent.hpp"
#include "quarle_types/provider.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = quarle_types::event;
using quarle_types::StreamEvent;

// Tool turns in one run. One final reply follows them, so a run uses kToolTurns + 1 = 11 replies.
// The provider's modulus, the agent's turn limit, the replay loop and the item count are all built
// from this constant and change with it.
constexpr int kToolTurns = 10;

// The text block has index 0 and the tool_use block index 1, and the deltas carry the index of the
// block they extend. The tool is called "echo", which has to match EchoTool::name(), and the
// ToolUse stop reason marks the turn as one that waits for a tool result.
std::vector<StreamEvent> tool_reply() {
    quarle_types::Usage u;
    u.input_tokens = 1200;
    u.output_tokens = 40;
    return {ev::MessageStart{"m", "model"},
            ev::ContentBlockStart{0, std::nullopt, std::nullopt, "text"},
            ev::TextDelta{0, "Let me look at the file first."},
            ev::ContentBlockStop{0},
            ev::ContentBlockStart{1, std::string("call"), std::string("echo"), "tool_use"},
            ev::InputJsonDelta{1, R"({"file_path":"src/main.cpp"})"},
            ev::ContentBlockStop{1},
            ev::MessageDelta{quarle_types::StopReason::ToolUse, u},
            ev::MessageStop{}};
}

// Has no tool_use block and stops with EndTurn, which is what lets the agent's run finish.
std::vector<StreamEvent> final_reply() {
    return {ev::MessageStart{"m", "model"}, ev::ContentBlockStart{0, std::nullopt, std::nullopt, "text"},
            ev::TextDelta{0, "Done."}, ev::ContentBlockStop{0},
            ev::MessageDelta{quarle_types::StopReason::EndTurn, quarle_types::Usage{}}, ev::MessageStop{}};
}

// Answers every request at once: tool calls until the turn's quota, then a final reply.
class InstantProvider final : public quarle_types::Provider {
public:
    std::string name() const override { return "instant"; }
    std::uint32_t context_window(std::string_view) const override { return 200000; }
    quarle_types::ProviderCapabilities capabilities() const override { return {}; }
    asio::awaitable<quarle_types::Result<quarle_types::CompletionStream>> complete(
        quarle_types::CompletionRequest) const override {
        // Counted before the test: calls 1 to 10 give a tool reply, call 11 gives 11 % 11 == 0 and
        // so the final one, and call 12 starts the cycle again. Both sides of the pair share this
        // counter, so each has to use up exactly eleven replies, or the next pass would begin in
        // the middle of a cycle.
        bool last = ++calls_ % (kToolTurns + 1) == 0;
        auto [stream, sender] = quarle_types::CompletionStream::open();
        // The feeder runs as its own task on the caller's executor, so the stream can be returned
        // while its events are still being sent.
        asio::co_spawn(co_await asio::this_coro::executor,
                       feed(std::make_shared<quarle_types::StreamSender>(std::move(sender)), last ? finals_ : tools_),
                       asio::detached);
        co_return std::move(stream);
    }

private:
    // Static, and given its own copy of the events, so the detached task does not refer to the
    // provider and can move the events out without emptying the stored replies. It stops early
    // when a send reports failure.
    static asio::awaitable<void> feed(std::shared_ptr<quarle_types::StreamSender> sender,
                                      std::vector<StreamEvent> events) {
        for (auto& e : events)
            if (!co_await sender->send(std::move(e))) co_return;
    }
    // Mutable because complete() is const. A plain integer is enough here, since one thread runs
    // the io_context that makes the calls.
    mutable std::uint64_t calls_ = 0;
    std::vector<StreamEvent> tools_ = tool_reply();
    std::vector<StreamEvent> finals_ = final_reply();
};

// Hands its input back as text, so a tool turn adds little work beyond the loop's own.
class EchoTool final : public quarle_tools::Tool {
public:
    std::string name() const override { return "echo"; }
    asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input, const quarle_tools::ToolContext&) override {
        co_return quarle_tools::ToolResult::success(input.dump());
    }
};

// The provider alone: the same eleven replies, opened, read and folded.
asio::awaitable<void> provider_only(const InstantProvider& provider) {
    const quarle_types::CompletionRequest request;  // named: g++ 12 mishandles temporaries around co_await
    for (int i = 0; i <= kToolTurns; ++i) {
        auto stream = co_await provider.complete(request);
        if (!stream.has_value()) co_return;
        quarle_types::StreamAccumulator accumulator;
        for (;;) {
            // The result has two layers, and an empty value in either one ends this reply.
            auto next = co_await stream->next();
            if (!next.has_value() || !next->has_value()) break;
            accumulator.process_event(std::move(**next));
        }
        // into_response() consumes the accumulator. Passing the result on keeps the folding from
        // being optimised away.
        benchmark::DoNotOptimize(std::move(accumulator).into_response());
    }
}

// Takes the agent by value, so the detached coroutine holds its own share of it while it runs.
asio::awaitable<void> one_run(std::shared_ptr<quarle_agent::Agent> agent) {
    auto out = co_await agent->run("Read src/main.cpp and summarise it.");
    benchmark::DoNotOptimize(out.has_value());
}

void BM_AgentLoopTurns(benchmark::State& state) {
    auto provider = std::make_shared<InstantProvider>();
    quarle_agent::AgentBuilder b;
    b.provider = provider;
    // Leaves room for the ten tool turns and the final reply, 11 in all.
    b.max_turns = kToolTurns + 1;
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(std::make_unique<EchoTool>());
    auto agent = std::move(std::move(b).tools(std::move(tools)).build()).value();

    asio::io_context io;
    auto run_loop = [&] {
        // Empties the conversation first. Otherwise the history would grow with each iteration,
        // and later runs would carry the messages of earlier ones.
        agent->history->set({});
        asio::co_spawn(io, one_run(agent), asio::detached);
        // run() returns once the io_context has no work left, and that leaves it stopped. Without
        // the restart() after it, the next run() would return at once and do nothing.
        io.run();
        io.restart();
    };
    auto run_provider = [&] {
        // Passing the provider by reference is sound because run() below drives the coroutine
        // before this lambda returns.
        asio::co_spawn(io, provider_only(*provider), asio::detached);
        io.run();
        io.restart();
    };
    // The reference side comes first and the measured side second.
    mivo_bench::run_pair(state, run_provider, run_loop);
    // One item is one reply, so the reported rate is per turn and not per run.
    state.SetItemsProcessed(state.iterations() * (kToolTurns + 1));
}
BENCHMARK(BM_AgentLoopTurns)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"agent loop / provider alone, per turn (x the time)", "BM_AgentLoopTurns", "", false, true}});
}

// The built-in engine's cost over its agent loop: one run whose provider answers at once with
// 100,000 text deltas, through the adapter's run_stream (mapping every loop event to a run
// event on the bounded run queue, drained as the host would), against draining the loop's own
// event stream for the same reply. And the local-model provider's cost over its folding: a
// 100,000-line streamed reply from a loopback server, against splitting and folding the same
// bytes in memory. Each ratio is subject time over reference time, the two paired in one loop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ratio_reporter.hpp"

#include "agent_core/ollama_provider/ollama_provider.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "quarle_agent/agent.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = quarle_types::event;
using quarle_types::StreamEvent;

// Both constants set the amount of work and the item counts. The labels in main repeat the number
// as text and have to be kept in step.
constexpr int kDeltas = 100'000;
constexpr int kLines = 100'000;

// One reply of kDeltas short text deltas, sent as fast as the stream takes them.
class InstantProvider final : public quarle_types::Provider {
public:
    std::string name() const override { return "instant"; }
    std::uint32_t context_window(std::string_view) const override { return 200000; }
    quarle_types::ProviderCapabilities capabilities() const override { return {}; }
    // The feeder is started as a separate task so that the stream reaches the reader while the
    // reply is still being sent. The sender moves into a shared_ptr that the task owns.
    asio::awaitable<quarle_types::Result<quarle_types::CompletionStream>> complete(
        quarle_types::CompletionRequest) const override {
        auto [stream, sender] = quarle_types::CompletionStream::open();
        asio::co_spawn(co_await asio::this_coro::executor, feed(std::make_shared<quarle_types::StreamSender>(std::move(sender))),
                       asio::detached);
        co_return std::move(stream);
    }

private:
    // Sends 2 opening events, 100,000 deltas and 3 closing ones, 100,005 in all. Any send that
    // fails ends the task at once, since nobody reads the rest.
    static asio::awaitable<void> feed(std::shared_ptr<quarle_types::StreamSender> sender) {
        quarle_types::Usage usage;
        usage.input_tokens = 100;
        // Matches the reply: one token for each delta.
        usage.output_tokens = kDeltas;
        // Named first: g++ 12 mishandles temporaries in co_await arguments.
        std::vector<StreamEvent> head{ev::MessageStart{"m", "model"}, ev::ContentBlockStart{0, std::nullopt, std::nullopt, "text"}};
        std::vector<StreamEvent> tail{ev::ContentBlockStop{0}, ev::MessageDelta{quarle_types::StopReason::EndTurn, usage},
                                      ev::MessageStop{}};
        for (auto& e : head)
            if (!co_await sender->send(std::move(e))) co_return;
        for (int i = 0; i < kDeltas; ++i) {
            // Built anew in each round, because send() takes the event by move.
            StreamEvent delta = ev::TextDelta{0, "word "};
            if (!co_await sender->send(std::move(delta))) co_return;
        }
        for (auto& e : tail)
            if (!co_await sender->send(std::move(e))) co_return;
    }
};

// Gives the adapter the session it asks for in its constructor. It answers with a fixed string at
// once, so a token request would add no waiting.
class NoSession final : public agent_core::engine::SessionProvider {
public:
    asio::awaitable<mivo::Result<std::string, agent_types::AgentError>> access_token() override {
        co_return std::string("unused");
    }
};

// The reference: the agent's own event stream, read to the end with no mapping in between.
asio::awaitable<void> drain_loop(std::shared_ptr<quarle_agent::Agent> agent) {
    auto stream = quarle_agent::Agent::run_stream(agent, "Write a long answer.", co_await asio::this_coro::executor);
    std::size_t events = 0;
    for (;;) {
        auto next = co_await stream.receive();
        if (!next.has_value()) break;
        ++events;
        // Complete is the last event of interest and has already been counted at this point. A
        // stream that closes without it ends the loop just above.
        if (std::holds_alternative<quarle_agent::event::Complete>(*next)) break;
    }
    benchmark::DoNotOptimize(events);
}

// Takes the adapter by reference, which holds because the caller runs the io_context to the end
// before returning. The request is a copy and can be moved on.
asio::awaitable<void> through_adapter(agent_core::quarle_adapter::QuarleAdapter& adapter, agent_types::RunRequest request) {
    agent_core::engine::EventSender events(agent_core::engine::kRunEventQueueCapacity);
    // The queue is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures would stay in the lambda object, which is gone once this function
    // ends. The copy refers to the same queue, which is why the close() below reaches the reader.
    auto reader = [](agent_core::engine::EventSender queue) -> asio::awaitable<void> {
        std::size_t seen = 0;
        for (;;) {
            auto next = co_await queue.receive();
            if (!next.has_value()) break;
            ++seen;
        }
        benchmark::DoNotOptimize(seen);
    };
    // The reader has to be running before the adapter starts. The queue is bounded, and 100,000
    // deltas need someone to drain it while the run goes on.
    asio::co_spawn(co_await asio::this_coro::executor, reader(events), asio::detached);
    platform::runtime::CancellationToken cancel;
    auto result = co_await adapter.run_stream(std::move(request), events, cancel);
    benchmark::DoNotOptimize(result.has_value());
    // Tells the reader that nothing more will come. Its loop has no other way to end, as it does
    // not look for a final event.
    events.close();
}

void BM_BuiltinRunDeltas(benchmark::State& state) {
    auto provider = std::make_shared<InstantProvider>();
    quarle_agent::AgentBuilder b;
    b.provider = provider;
    // One turn is enough for this reply, which stops with EndTurn and calls no tool.
    b.max_turns = 2;
    auto agent = std::shared_ptr<quarle_agent::Agent>(std::move(std::move(b).build()).value());

    agent_core::quarle_adapter::AdapterSettings settings;
    // The adapter gets the same provider as the bare agent, so the replies cost the same on both
    // sides and the difference is the adapter's own.
    settings.provider = provider;
    // The tool registry is empty, so the run measures the handling of events and no tool work.
    agent_core::quarle_adapter::QuarleAdapter adapter(std::make_shared<const agent_tools::ToolRegistry>(),
                                                      std::make_shared<agent_core::approval::ApprovalWaiter>(),
                                                      std::make_shared<agent_sandbox::TrustStore>(),
                                                      std::make_shared<NoSession>(), settings);
    agent_types::RunRequest request;
    request.prompt = "Write a long answer.";
    request.model.model = "instant";

    asio::io_context io;
    auto run_loop = [&] {
        // Starts from an empty conversation each time, so the history does not grow over the
        // iterations.
        agent->history->set({});
        asio::co_spawn(io, drain_loop(agent), asio::detached);
        io.run();
        io.restart();
    };
    auto run_adapter = [&] {
        // A new id makes each pass a run of its own. The rest of the request is reused, since
        // through_adapter receives a copy.
        request.run_id = platform::crypto::Uuid::v4();
        asio::co_spawn(io, through_adapter(adapter, request), asio::detached);
        io.run();
        // run() leaves the io_context stopped when its work is done, and it has to be restarted
        // before the other side of the pair can use it.
        io.restart();
    };
    mivo_bench::run_pair(state, run_loop, run_adapter);
    state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_BuiltinRunDeltas)->Unit(benchmark::kMillisecond)->Iterations(3);

// kLines NDJSON lines of one Ollama reply: text pieces, then the final line.
std::vector<std::string> ollama_lines() {
    std::vector<std::string> lines;
    lines.reserve(kLines);
    // The bound i + 1 < kLines leaves room for the final line: 99,999 text lines and one closing
    // line make 100,000. The eval_count in the closing line is the same 99,999 written out, so it
    // has to follow a change of kLines.
    for (int i = 0; i + 1 < kLines; ++i)
        lines.push_back(R"({"model":"m","message":{"role":"assistant","content":"word "},"done":false})" "\n");
    lines.push_back(R"({"model":"m","done":true,"done_reason":"stop","prompt_eval_count":10,"eval_count":99999})" "\n");
    return lines;
}

// Reads the provider's events to the end and counts them without folding them further. An error
// and the end of the stream both stop the loop.
asio::awaitable<void> read_reply(const agent_core::ollama_provider::OllamaProvider& provider) {
    quarle_types::CompletionRequest request;
    request.model = "m";
    request.messages.push_back(quarle_types::Message::user("hello"));
    auto stream = co_await provider.complete(request);
    if (!stream.has_value()) co_return;
    std::size_t events = 0;
    for (;;) {
        auto next = co_await stream->next();
        if (!next.has_value() || !next->has_value()) break;
        ++events;
    }
    benchmark::DoNotOptimize(events);
}

void BM_OllamaReplyLines(benchmark::State& state) {
    const std::vector<std::string> lines = ollama_lines();
    std::string bytes;
    for (const auto& l : lines) bytes += l;
    // The server sends the reply in pieces of about 16 KiB, as a socket would deliver it.
    std::vector<std::string> pieces;
    // The cuts ignore line ends. A text line is 76 bytes, so the first piece holds 215 whole lines
    // (16,340 bytes) and the first 44 bytes of the next. substr() stops at the end of the text, so
    // the last piece may be shorter.
    for (std::size_t at = 0; at < bytes.size(); at += 16384) pieces.push_back(bytes.substr(at, 16384));

    mivo_testing::FakeModelServer server;
    auto provider = agent_core::ollama_provider::OllamaProvider::create(server.base_url(), 8192, std::nullopt).value();
    platform::runtime::Runtime runtime({.threads = 1, .blocking_threads = 1});

    auto from_server = [&] {
        auto reply = mivo_testing::ScriptedReply::stream(pieces);
        reply.headers = {{"Content-Type", "application/x-ndjson"}};
        // Queued before the request goes out, one reply for one request.
        server.push(std::move(reply));
        runtime.block_on(read_reply(*provider));
    };
    auto in_memory = [&] {
        // Declared before the turn, which is built on it, and made anew in each pass so that
        // passes do not affect one another.
        std::atomic<std::uint64_t> next_call{0};
        agent_core::ollama_provider::Turn turn(next_call);
        std::size_t events = 0;
        std::string buffer;
        for (const auto& piece : pieces) {
            buffer += piece;
            std::size_t from = 0;
            // Feeds the complete lines, newline included, as views into the buffer, and counts the
            // events they yield. The buffer must not change while a view is in use, so the
            // consumed part is erased after the loop. After the first piece that leaves 44 bytes,
            // to which the next piece is appended. With no newline in the buffer, from stays 0 and
            // nothing is lost.
            for (std::size_t end; (end = buffer.find('\n', from)) != std::string::npos; from = end + 1)
                events += turn.feed(std::string_view(buffer).substr(from, end + 1 - from)).size();
            buffer.erase(0, from);
        }
        // Closes the turn once the input is used up, and counts the events this still produces.
        events += turn.finish({}).size();
        benchmark::DoNotOptimize(events);
    };
    // Folding in memory is the reference and comes first; the trip through the server comes
    // second. The pieces are prepared outside both, so cutting them is not timed.
    mivo_bench::run_pair(state, in_memory, from_server);
    state.SetItemsProcessed(state.iterations() * kLines);
}
// Three iterations are enough, as each already handles 100,000 lines on both sides.
BENCHMARK(BM_OllamaReplyLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"built-in run / the loop's stream alone, 100,000 text deltas (x the time)", "BM_BuiltinRunDeltas", "", false, true},
         {"Ollama reply from a loopback server / folding the same bytes in memory (x the time)", "BM_OllamaReplyLines", "",
          false, true}});
}

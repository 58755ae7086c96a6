// Folding a long streamed reply: 100,000 events in the Messages format, served by the loopback
// fake server, read by the provider and folded by the accumulator. The reference is the plain
// lower bound: splitting and parsing the same bytes into events in memory, with no HTTP, no
// queue and no folding, timed beside each fold. "ratio_to_parse" is the fold's time over the
// reference's.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "mivo_testing/fake_model_server.hpp"
#include "quarle_provider/anthropic.hpp"
#include "quarle_provider/event_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarle_provider;
using mivo_testing::sse_event;

// Both benchmarks work on one reply text that is built once. pieces cuts it into 16 KiB parts for
// the server, and parse_only feeds cuts at the same offsets to an EventReader. BM_FoldServedStream
// queues one scripted reply per round, sends one request for it and adds up two clocks of its own,
// one around the parse and one around the request. The ratio comes from those two sums and not
// from the benchmark library's timer.
constexpr std::size_t kEvents = 100'000;

const std::string& reply_body() {
    static const std::string body = [] {
        std::string b;
        b += sse_event("message_start", R"({"message":{"id":"msg_1","model":"m"}})");
        b += sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})");
        // Five events are not deltas: the two starts, the block stop, the message delta and the
        // message stop. That leaves 99,995 deltas for 100,000 events. The output_tokens figure
        // below is the same number written by hand, so it has to follow a change of kEvents.
        for (std::size_t i = 0; i < kEvents - 5; ++i)
            b += sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a few words "}})");
        b += sse_event("content_block_stop", R"({"index":0})");
        b += sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":99995}})");
        b += sse_event("message_stop", "{}");
        return b;
    }();
    return body;
}

std::vector<std::string> pieces() {
    std::vector<std::string> out;
    const std::string& body = reply_body();
    // substr shortens the last piece by itself: 40,000 bytes would give 16,384, 16,384 and 7,232.
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
        out.push_back(body.substr(at, 16 * 1024));
    return out;
}

std::size_t parse_only() {
    // Lives outside the loop because a cut can fall in the middle of an event, whose rest comes
    // with the next feed.
    EventReader reader;
    std::size_t events = 0;
    std::string block;
    const std::string& body = reply_body();
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        reader.feed(std::string_view(body).substr(at, 16 * 1024), [&](const std::vector<std::string>& lines) {
            block.clear();
            for (const auto& line : lines) {
                // Puts a newline between lines and none after the last, so the lines of one event
                // reach the parser as a single block.
                if (!block.empty())
                    block += '\n';
                block += line;
            }
            // Counts the blocks that gave an event. Returning the count also keeps the compiler
            // from dropping the parsing.
            if (anthropic::parse_sse_event(block))
                ++events;
        });
    }
    return events;
}

void BM_ParseOnly(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_only());
    state.SetItemsProcessed(std::int64_t(state.iterations() * kEvents));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_FoldServedStream(benchmark::State& state) {
    // Declared before the client and the provider, so it outlives both.
    mivo_testing::FakeModelServer server;
    auto client = platform::http::Client::create();
    auto provider = anthropic::Anthropic::builder().api_key("k").base_url(server.base_url()).http_client(*client).build();
    if (!provider.has_value()) {
        state.SkipWithError("provider");
        return;
    }
    const std::vector<std::string> body = pieces();
    asio::io_context io;
    double total = 0;
    double reference = 0;
    for (auto _ : state) {
        // Keeps the reference out of the time the library reports for the fold.
        state.PauseTiming();
        // The reference, measured beside every fold so both see the same machine state.
        auto parse_start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(parse_only());
        reference += std::chrono::duration<double>(std::chrono::steady_clock::now() - parse_start).count();
        // One reply for the one request of this round; it must be queued before the request is
        // sent.
        server.push(mivo_testing::ScriptedReply::stream(body));
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        quarle_types::CompletionRequest request;
        request.max_tokens = 10;
        request.messages.push_back(quarle_types::Message::user("go"));
        auto future = asio::co_spawn(io, provider->complete_blocking(std::move(request)), asio::use_future);
        // run() leaves the context stopped once its work is done. Without restart() the second
        // round's run() would return at once and future.get() would wait forever. The coroutine
        // spawned just before stays queued across the restart.
        io.restart();
        io.run();
        auto response = future.get();
        if (!response.has_value()) {
            state.SkipWithError("request failed");
            return;
        }
        benchmark::DoNotOptimize(response->message);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * kEvents));
    // A ratio of sums, so slow rounds weigh more than fast ones: 3 s of folding over 1.5 s of
    // parsing gives 2.0.
    state.counters["ratio_to_parse"] = total / reference;
}
BENCHMARK(BM_FoldServedStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

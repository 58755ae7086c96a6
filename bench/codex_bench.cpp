// The Codex engine's hot paths against the plain work under them: a chat stream through the
// model shim against reading it from the upstream directly, the stream translation against
// parsing its chunks, the notification mapper against parsing its lines, and the request
// translation of a long conversation against parsing and writing it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent_core/codex/mapper.hpp"
#include "agent_core/codex/shim/request.hpp"
#include "agent_core/codex/shim/server.hpp"
#include "agent_core/codex/shim/stream.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace shim = agent_core::codex::shim;
using nlohmann::json;

// The count sets the size of three benchmarks at once: the stream through the shim, the
// translation and the mapper. The report labels in main say 100k and have to follow it.
constexpr std::size_t kChunks = 100'000;
const std::string kChunk = R"({"choices":[{"delta":{"content":"a piece of the model's answer "}}]})";

platform::runtime::Runtime& runtime() {
    static platform::runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
    return rt;
}

std::size_t fetch(const http::Client& client, const std::string& url, std::string body) {
    http::Request request;
    request.url = url;
    request.body = std::move(body);
    auto transfer = client.start(std::move(request));
    if (!transfer.has_value()) return 0;
    // The coroutine owns the transfer through its parameter. An error and the end of the stream
    // both leave the loop, so a stream that breaks halfway returns the bytes read up to then.
    return runtime().block_on([](http::Transfer t) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (;;) {
            auto chunk = co_await t.next_chunk();
            if (!chunk.has_value() || !*chunk) break;
            total += (*chunk)->size();
        }
        co_return total;
    }(std::move(transfer).value()));
}

std::vector<std::string> stream_pieces() {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < kChunks; ++i) {
        piece += mivo_testing::sse_data(kChunk);
        // A piece is cut after the event that takes it past 65,536 bytes, so no event is split
        // between two pieces. std::exchange hands the full piece over and leaves an empty one for
        // the next events.
        if (piece.size() > (64u << 10)) pieces.push_back(std::exchange(piece, {}));
    }
    // The end marker joins whatever is left from the loop, so the last piece is never empty even
    // if the loop has just cut one.
    piece += mivo_testing::sse_data("[DONE]");
    pieces.push_back(std::move(piece));
    return pieces;
}

// One upstream serves both sides. The direct side asks it for the chat stream itself, while the
// other side asks the shim, whose configured upstream is that same address, so the ratio shows
// what the translation and the second hop cost together.
void BM_ShimStream(benchmark::State& state) {
    mivo_testing::FakeModelServer upstream;
    const std::vector<std::string> pieces = stream_pieces();
    shim::ShimConfig config;
    config.upstream_url = upstream.base_url() + "/v1/chat/completions";
    config.model_name = "m";
    auto started = shim::Shim::start(runtime().executor(), config);
    if (!started.has_value()) {
        state.SkipWithError("the shim did not start");
        return;
    }
    http::ClientSettings settings;
    settings.direct = true;
    const http::Client client = http::Client::create(settings).value();
    const std::string request = R"({"model":"m","input":[{"type":"message","role":"user","content":"hi"}]})";
    auto read = [&](const std::string& url) {
        upstream.push(mivo_testing::ScriptedReply::stream(pieces));
        // Only an empty reply counts as a failure here. The shim rewrites the events, so its
        // output has a different length from the pieces and cannot be checked against their size.
        if (fetch(client, url, request) == 0) state.SkipWithError("nothing came back");
    };
    mivo_bench::run_pair(state, [&] { read(upstream.base_url() + "/v1/chat/completions"); },
                         [&] { read(started->url() + "/responses"); });
}
BENCHMARK(BM_ShimStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Parsing is done on both sides, so the part of the ratio above 1 is the translation and encoding:
// 1.5 would mean they cost half as much as the parsing.
void BM_Translate(benchmark::State& state) {
    std::vector<std::string> lines(kChunks, kChunk);
    mivo_bench::run_pair(
        state,
        [&] {
            for (const std::string& line : lines) benchmark::DoNotOptimize(platform::json::parse(line).value());
        },
        [&] {
            // A new translator is made for each pass because it carries state through one stream:
            // start first, then the chunks in order, then finish. The encoded events pile up in
            // one string, so its growth is measured too.
            shim::Translator translator("m", {});
            std::string out = shim::encode_sse(translator.start());
            for (const std::string& line : lines) shim::encode_sse_into(out, translator.on_chunk(platform::json::parse(line).value()));
            shim::encode_sse_into(out, translator.finish());
            benchmark::DoNotOptimize(out);
        });
}
BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Mapper(benchmark::State& state) {
    std::string text;
    for (std::size_t i = 0; i < kChunks; ++i)
        text += R"({"method":"item/agentMessage/delta","params":{"itemId":"msg_1","delta":"a piece of the answer "}})" "\n";
    // Both sides share this splitter, so its cost cancels out of the comparison. It relies on the
    // text ending in a newline: for "ab\ncd\n" the position goes 0, 3, 6 and the loop stops at the
    // size.
    auto split_parse = [&](auto&& each) {
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            each(platform::json::parse(std::string_view(text).substr(at, end - at)).value());
            at = end + 1;
        }
    };
    mivo_bench::run_pair(
        state, [&] { split_parse([](json&& v) { benchmark::DoNotOptimize(v); }); },
        [&] {
            // The mapper is rebuilt for each pass, so nothing it remembers about msg_1 carries
            // over from one iteration to the next.
            agent_core::codex::Mapper mapper("/w");
            split_parse([&](json&& v) {
                auto mapped = mapper.on_notification(v["method"].get<std::string>(), v["params"]);
                benchmark::DoNotOptimize(mapped);
            });
        });
}
BENCHMARK(BM_Mapper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ToChat(benchmark::State& state) {
    json input = json::array();
    std::size_t bytes = 0;
    // Each round adds a message, a call and its output. The size is an estimate: part and call_id
    // count twice because each is written twice, plus a fixed 180. The first round has a part of
    // 50 characters and the id "c0", giving 100 + 4 + 180 = 284.
    while (bytes < (2u << 20)) {
        std::string part = std::to_string(input.size()) + " a turn of the conversation with some words in it";
        // The id is taken before the pushes, so the call and its output share it. The array grows
        // by three each round, which gives c0, c3, c6 and so on.
        std::string call_id = "c" + std::to_string(input.size());
        // The size is 0, 3, 6, 9 at this point, alternately even and odd, so the roles alternate
        // between user and assistant.
        input.push_back({{"type", "message"}, {"role", input.size() % 2 ? "assistant" : "user"}, {"content", part}});
        input.push_back({{"type", "function_call"}, {"call_id", call_id}, {"name", "shell"},
                         {"arguments", R"({"command":["ls","-la"]})"}});
        input.push_back({{"type", "function_call_output"}, {"call_id", call_id}, {"output", part}});
        bytes += 2 * part.size() + 2 * call_id.size() + 180;
    }
    const std::string request = platform::json::dump(json{{"model", "m"}, {"input", input}});
    // Parsing and writing the JSON appear on both sides, so what the second side adds is to_chat,
    // along with any difference in the size of the body it writes.
    mivo_bench::run_pair(
        state, [&] { benchmark::DoNotOptimize(platform::json::dump(platform::json::parse(request).value())); },
        [&] {
            auto chat = shim::to_chat(platform::json::parse(request).value());
            benchmark::DoNotOptimize(platform::json::dump(chat.value().body));
        });
}
BENCHMARK(BM_ToChat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    // The strings must match the benchmark function names above. A benchmark that is added needs a
    // row here to appear among the named ratios.
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"100k chat chunks through the model shim / read from the upstream directly (x the time)", "BM_ShimStream", "",
          false, true},
         {"Translator and encode_sse over 100k chunks / parsing them only (x the time)", "BM_Translate", "", false, true},
         {"mapper over 100k delta lines / splitting and parsing them (x the time)", "BM_Mapper", "", false, true},
         {"to_chat of a 2 MB request / parsing and writing it (x the time)", "BM_ToChat", "", false, true}});
}

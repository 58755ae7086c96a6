// What the MCP transports add to the plain I/O under them, each paired with its reference in
// one loop: a tools/call round trip to the fake stdio server against one line echoed by cat
// over a pipe, and a 16 MiB event-stream reply arriving in 4 KiB pieces against the same
// bytes read as a plain body.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ratio_reporter.hpp"

#include "agent_mcp/http.hpp"
#include "agent_mcp/stdio.hpp"
#include "mivo_testing/fake_mcp_http_server.hpp"
#include "platform/http/client.hpp"
#include "platform/process/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// A run time of one thread that the benchmark drives with futures.
struct Loop {
    // The order of the members matters: the thread starts running io in its initializer, so io and
    // the work guard must already exist. Without the guard, io.run() would return as soon as it
    // found nothing to do.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        // Releasing the guard lets io.run() return once the remaining work is finished; joining
        // first would wait forever.
        work.reset();
        thread.join();
    }
    // Blocks the caller until the task ends and rethrows what it threw. It must not be called from
    // the loop's own thread, which would then wait for itself.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

std::filesystem::path fake_stdio_server() {
    if (const char* dir = std::getenv("MIVO_BIN_DIR"))
        return std::filesystem::path(dir) / "mivo-fake-mcp-stdio";
    // Goes up two levels from the running binary: /build/bench/x gives
    // /build/bin/mivo-fake-mcp-stdio. The environment variable, when set, takes precedence.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/mivo-fake-mcp-stdio";
}

void BM_ToolsCallRoundTrip(benchmark::State& state) {
    platform::process::ignore_sigpipe();
    // Declared before the transport and the cat process, and so destroyed after them, since both
    // use its executor.
    Loop loop;
    agent_sandbox::ServiceSpec fake;
    fake.program = fake_stdio_server().string();
    fake.env = agent_sandbox::base_os_env();
    auto started = agent_mcp::StdioTransport::start(fake, {}, loop.io.get_executor());
    if (!started.has_value()) {
        state.SkipWithError(started.error().display().c_str());
        return;
    }
    agent_mcp::StdioTransport transport = std::move(started).value();

    agent_sandbox::ServiceSpec cat;
    cat.program = "/bin/cat";
    cat.env = agent_sandbox::base_os_env();
    auto echo = agent_sandbox::ServiceProcess::spawn(cat, loop.io.get_executor());
    if (!echo.has_value()) {
        state.SkipWithError("cat did not start");
        return;
    }
    auto in = echo->take_stdin();
    auto out = echo->take_stdout();
    // Kept across iterations, because async_read_until may take in bytes beyond the newline. Only
    // the n bytes up to and including it are consumed.
    asio::streambuf echoed;
    // The closing newline is required: the reference waits for '\n' and would not return without
    // it.
    const std::string line =
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hello"},"name":"echo"}})" "\n";

    const json params = {{"name", "echo"}, {"arguments", {{"text", "hello"}}}};
    // One line is written and read back before the next starts, so a single message is under way
    // at a time, as in the subject's request and reply.
    auto reference = [&] {
        loop.run([&]() -> asio::awaitable<void> {
            co_await asio::async_write(*in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await asio::async_read_until(*out, echoed, '\n', asio::as_tuple(asio::use_awaitable));
            echoed.consume(n);
        }());
    };
    auto subject = [&] {
        auto got = loop.run(transport.request("tools/call", params, 30s));
        if (!got.has_value())
            state.SkipWithError(got.error().display().c_str());
    };
    mivo_bench::run_pair(state, reference, subject);
    // close is a coroutine and needs the loop's thread still running, so it comes before the
    // function returns and Loop is torn down.
    loop.run(transport.close());
    echo->kill();
}
BENCHMARK(BM_ToolsCallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Just under the transport's 16 MiB cap on the pending event text.
constexpr std::size_t kReplyBytes = (16u << 20) - 64;
constexpr std::size_t kPiece = 4096;

void BM_EventStreamReply(benchmark::State& state) {
    // One event whose data is a reply (to whichever id asks) with a text of almost 16 MiB,
    // cut into 4 KiB pieces; the plain body is the same text.
    auto text = std::make_shared<std::vector<std::string>>();
    // kReplyBytes is 16,777,152, which makes 4,095 full pieces and a last one of 4,032 bytes; min
    // cuts that one short.
    for (std::size_t at = 0; at < kReplyBytes; at += kPiece)
        text->push_back(std::string(std::min(kPiece, kReplyBytes - at), 'x'));

    mivo_testing::FakeMcpHttpServer server;
    // One handler serves both sides: a GET is the plain reference, and other methods get the event
    // stream. The shared pointer is captured by value, so the handler keeps the text alive for as
    // long as it exists.
    server.set_handler([text](const mivo_testing::RecordedRequest& request,
                              std::size_t) -> std::optional<mivo_testing::McpHttpReply> {
        mivo_testing::McpHttpReply reply = mivo_testing::McpHttpReply::stream({});
        const json body = mivo_testing::body_json(request);
        // The reply must carry the id of the request it answers. A body that is not an object, or
        // has no id, gets 0.
        const json id = body.is_object() ? body.value("id", json(0)) : json(0);
        // Opens a JSON string that the pieces then fill. They consist of x only, so nothing needs
        // escaping and no line break splits the data line.
        reply.pieces.push_back({"data: {\"id\":" + id.dump() + ",\"jsonrpc\":\"2.0\",\"result\":\""});
        for (const std::string& piece : *text)
            reply.pieces.push_back({piece});
        // Closes the string and the object; the blank line is what ends an event in an event
        // stream.
        reply.pieces.push_back({"\"}\n\n"});
        // Replaces only the headers, so the plain body holds the same pieces as the event,
        // including the JSON around the text.
        if (request.method == "GET")
            reply.headers = {{"Content-Type", "application/octet-stream"}};
        return reply;
    });
    Loop loop;
    auto client = platform::http::Client::create();
    if (!client.has_value()) {
        state.SkipWithError("no HTTP client");
        return;
    }
    auto reference = [&] {
        loop.run([&]() -> asio::awaitable<void> {
            platform::http::Request request;
            request.method = "GET";
            request.url = server.url();
            auto transfer = client->start(request);
            if (!transfer.has_value())
                co_return;
            auto head = co_await transfer->head();
            if (!head.has_value() || head->status != 200)
                state.SkipWithError("the plain body was not served");
            std::size_t total = 0;
            for (;;) {
                auto chunk = co_await transfer->next_chunk();
                // An error and the regular end of the body both leave the loop; the length check
                // below tells a cut body from a full one.
                if (!chunk.has_value() || !*chunk)
                    break;
                total += (*chunk)->size();
            }
            // The body also holds the JSON envelope and is longer than kReplyBytes, so the test is
            // for less, not for unequal.
            if (total < kReplyBytes)
                state.SkipWithError("the plain body was cut short");
            benchmark::DoNotOptimize(total);
        }());
    };
    auto made = agent_mcp::HttpTransport::create(server.url(), {}, {}, 10s);
    if (!made.has_value()) {
        state.SkipWithError(made.error().display().c_str());
        return;
    }
    agent_mcp::HttpTransport transport = std::move(made).value();
    auto subject = [&] {
        // The method name has no effect on the answer: the handler looks at the HTTP method and
        // the id alone.
        auto got = loop.run(transport.request("big", json::object(), 60s));
        if (!got.has_value())
            state.SkipWithError(got.error().display().c_str());
    };
    mivo_bench::run_pair(state, reference, subject);
}
BENCHMARK(BM_EventStreamReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    // Both benchmarks time their reference and subject in one loop, so neither row names a second
    // benchmark.
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"tools/call over the stdio transport / a line echoed by cat over a pipe (x the time)",
          "BM_ToolsCallRoundTrip", "", false, true},
         {"16 MiB event-stream reply in 4 KiB pieces / the same bytes read as a plain body (x the time)",
          "BM_EventStreamReply", "", false, true}});
}

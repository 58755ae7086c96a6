// A local model's answer of 100,000 NDJSON lines, one chunk each as the server flushes them,
// through ollama_http_stream to a channel that counts what it is given, against reading the
// same bytes off a socket of our own from the same loopback server.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/ollama_http.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kLines = 100'000;

// The answer as the server writes it: its head, then each line as a chunk of its own.
std::string make_answer() {
    std::string body;
    for (int i = 0; i < kLines; ++i) {
        // The line's newline belongs to the chunk and counts in its size. For i = 0 the line is 45
        // bytes, so the chunk starts with 2d. The number wraps at 1000, which keeps lines between
        // 45 and 47 bytes.
        const std::string line = fmt::format(R"({{"model":"m","response":"tok{}","done":false}})", i % 1000) + "\n";
        body += fmt::format("{:x}\r\n", line.size()) + line + "\r\n";
    }
    // The zero-length chunk marks the end of a chunked body. No line says done is true, so this is
    // what ends the answer.
    body += "0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

// Answers every connection's request with the whole answer at once, then closes.
class Server {
public:
    explicit Server(std::string answer) : answer_(std::move(answer)) {
        // Port 0 lets the system pick a free port; port() reads the chosen one back from the bound
        // acceptor.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // Started last, when the acceptor is already listening, so a client may connect as soon as
        // the constructor returns. Connections are served one after another.
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                // The flag is tested after accept because the destructor's own connection is what
                // wakes the thread.
                if (ec || stopping_) return;
                asio::streambuf in;
                asio::read_until(socket, in, "\r\n\r\n", ec);
                if (!ec) asio::write(socket, asio::buffer(answer_), ec);
                // Ends the sending side, which read_raw sees as the end of the stream. The loop
                // below then reads until the client closes, since closing a socket with unread
                // input can reset the connection and lose data still on its way.
                socket.shutdown(tcp::socket::shutdown_send, ec);
                char byte;
                while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
            }
        });
    }
    ~Server() {
        // Set before the connection is made, so the thread finds it true when accept returns.
        // Without that connection it would stay blocked in accept and join would not return.
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // Counts the HTTP head and the chunk framing too, which is what read_raw compares with, as it
    // decodes nothing.
    std::size_t size() const { return answer_.size(); }

private:
    std::string answer_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The bytes of one answer read straight off a socket.
void read_raw(const Server& server) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The doubled braces are fmt's escape for a literal {}, the two-byte body that Content-Length
    // announces.
    const std::string request = fmt::format(
        "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        server.port());
    asio::write(socket, asio::buffer(request));
    std::string buffer(65536, '\0');
    std::size_t total = 0;
    // The loop ends with the end-of-file error after the server stops sending. A connection broken
    // early ends it as well, and the size check catches that.
    boost::system::error_code ec;
    while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
    if (total != server.size()) std::abort();
}

// The page's end of the channel: counts events and the text they carry, and wakes the
// benchmark at "done".
struct Counter {
    // Guards the three values below, which the sink changes while the benchmark thread waits on
    // them.
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t events = 0;
    std::size_t bytes = 0;
    bool done = false;
};

void BM_OllamaStream(benchmark::State& state) {
    Server server(make_answer());
    platform::runtime::Runtime runtime;
    auto app = std::make_shared<desktop::AppState>(desktop::AppState{runtime, nullptr, nullptr});
    desktop::Dispatcher dispatcher(runtime);
    dispatcher.set_state(app);
    desktop::ollama::add_ollama_commands(dispatcher);
    double events = 0;
    mivo_bench::run_pair(state, [&] { read_raw(server); }, [&] {
        // A new counter for each run. The sink shares ownership, so a late call would still find
        // it alive after this body has returned.
        auto counter = std::make_shared<Counter>();
        agent_types::FrameSink sink = [counter](std::string json) -> mivo::Result<void, std::string> {
            std::lock_guard lock(counter->mutex);
            ++counter->events;
            counter->bytes += json.size();
            // The test is on the text's prefix, so it depends on kind being the first key. An
            // error event also ends the run, or the wait below would never finish.
            if (json.starts_with(R"({"kind":"done")") || json.starts_with(R"({"kind":"error")")) {
                counter->done = true;
                counter->ended.notify_all();
            }
            return {};
        };
        nlohmann::json args = {{"baseUrl", fmt::format("http://127.0.0.1:{}", server.port())},
                               {"path", "/api/generate"}, {"method", "POST"}, {"body", "{}"},
                               {"requestId", "bench"}, {"onEvent", "channel"}};
        // The reply callback aborts the benchmark if the command fails. The last argument returns
        // the same sink for whatever channel name it is asked about.
        dispatcher.dispatch("ollama_http_stream", std::move(args), [](bool ok, std::string) { if (!ok) std::abort(); },
                            [sink](std::string_view) { return std::optional<agent_types::FrameSink>(sink); });
        std::unique_lock lock(counter->mutex);
        // The predicate is tested under the lock before sleeping, so a done that arrived earlier
        // is not missed.
        counter->ended.wait(lock, [&] { return counter->done; });
        events = static_cast<double>(counter->events);
    });
    // The count of the last run only; each run overwrites events.
    state.counters["events"] = events;
    // The dispatcher's reference and the local one are dropped while the runtime the state was
    // built on is still up.
    dispatcher.set_state(nullptr);
    app.reset();
    runtime.shutdown();
}
BENCHMARK(BM_OllamaStream)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv, {{"ollama_http_stream 100,000 NDJSON lines / the same bytes off the socket", "BM_OllamaStream", "", false, true}});
}

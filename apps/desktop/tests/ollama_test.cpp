// The local-model bridge: the loopback rule and path resolution, ollama_http against a
// loopback server, ollama_http_stream against a raw fake that paces its bytes (a character
// split at every byte, a head never sent, a body that never ends), the install check, and the
// model library's two fetch commands against a loopback TLS server.
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "desktop/ollama_http.hpp"
#include "desktop/ollama_registry.hpp"
#include "harness.hpp"
#include "mivo_testing/archive_host.hpp"
#include "platform/http/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using desktop::IpcError;
using desktop_test::Answer;
using desktop_test::Harness;
using namespace std::chrono_literals;

// Dispatches a command and returns at once, so a test can act while the command is still pending,
// for example cancel it. The callback shares ownership of the promise, which must outlive this
// function. It may run once only: a second set_value would throw.
std::future<Answer> start_call(Harness& harness, std::string command, nlohmann::json args,
                               desktop::ChannelLookup channels = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    harness.dispatcher.dispatch(
        std::move(command), std::move(args),
        [promise](bool ok, std::string json) { promise->set_value(Answer{ok, nlohmann::json::parse(json)}); },
        std::move(channels));
    return future;
}

// Gives up after 60 seconds with a recorded failure and an empty Answer, so a command that hangs
// fails its test instead of blocking the run. The future is used up by get(), so call this once
// for each.
Answer wait_answer(std::future<Answer>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

// The page's end of an "onEvent" channel: records each event; once closed, sends fail.
class EventLog {
public:
    // Returns the lookup that the dispatcher uses to turn a channel argument into a sink. It goes
    // by the argument's key, so the value sent under "onEvent" does not matter. Both lambdas
    // capture the shared state and not `this`, so a sink still held by a stream stays valid after
    // the EventLog is gone.
    desktop::ChannelLookup lookup() {
        return [state = state_](std::string_view key) -> std::optional<agent_types::FrameSink> {
            if (key != "onEvent") return std::nullopt;
            return [state](std::string json) -> mivo::Result<void, std::string> {
                std::lock_guard lock(state->mutex);
                // Checked under the same lock as the push, so no event is recorded once close()
                // has returned.
                if (state->closed) return mivo::fail(std::string("the page is gone"));
                state->events.push_back(nlohmann::json::parse(json));
                state->changed.notify_all();
                return {};
            };
        };
    }
    // Returns everything recorded so far, which may be more than n events, or fewer if 60 seconds
    // pass. Callers that need an exact count must check the size.
    std::vector<nlohmann::json> wait_count(std::size_t n) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 60s, [&] { return state_->events.size() >= n; });
        return state_->events;
    }
    // Waits until the newest event is something other than a chunk, that is "done" or "error". On
    // a timeout it returns what there is, so callers look at the last event's kind themselves.
    std::vector<nlohmann::json> wait_end() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 60s, [&] {
            return !state_->events.empty() && state_->events.back()["kind"] != "chunk";
        });
        return state_->events;
    }
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    // Wakes nobody, as the waits above do not depend on `closed`. The stream finds out when its
    // next send fails.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    // The chunks' text, joined.
    std::string text() {
        std::string out;
        // Works on the copy from events(), which takes the lock itself. Holding the mutex here as
        // well would lock it twice on one thread.
        for (const auto& e : events()) {
            if (e["kind"] == "chunk") out += e["chunk"].get<std::string>();
        }
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<nlohmann::json> events;
        bool closed = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A raw loopback server: each connection's request head and body are read and recorded, then
// the test's script writes whatever bytes it likes, blocking, on the connection's own thread.
// `wait_closed` blocks until the client has gone away.
class RawServer {
public:
    struct Conn {
        tcp::socket& socket;
        // Returns false once the connection is gone, which is what ends the scripts that write in
        // an endless loop.
        bool write(std::string_view bytes) {
            boost::system::error_code ec;
            asio::write(socket, asio::buffer(bytes), ec);
            return !ec;
        }
        // Reads and drops bytes until an error: the end of the stream when the client closes, or
        // the shutdown made by the server's destructor.
        void wait_closed() {
            char byte;
            boost::system::error_code ec;
            while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
        }
    };
    using Script = std::function<void(Conn&)>;

    // Port 0 lets the system pick a free port, which is read back before the constructor returns.
    // Opening or binding throws when the address is not available, and the IPv6 test relies on
    // that. The thread starts last, in the body, when the members declared after it exist too.
    explicit RawServer(Script script, const char* address = "127.0.0.1") : script_(std::move(script)) {
        tcp::endpoint endpoint(asio::ip::make_address(address), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. The flag and the shutdown of the listening socket end the blocking
    // accept; joining that thread means that no more connections are added. Then each connection
    // is shut down, so reads waiting in wait_closed return, and only then can the connection
    // threads be joined. A script that blocks on something other than its socket must be released
    // by its test first.
    ~RawServer() {
        stopping_ = true;
        boost::system::error_code ec;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts connections whose script has returned and whose client has gone. Tests poll it to see
    // that a cancel really dropped the connection.
    std::size_t closed() const { return closed_; }

private:
    void accept_loop() {
        while (!stopping_) {
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) return;
            std::lock_guard lock(mutex_);
            // The list and the connection's thread share the socket, so the destructor can shut it
            // down while the thread is still blocked on it.
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] { serve(*socket); });
        }
    }
    void serve(tcp::socket& socket) {
        asio::streambuf in;
        boost::system::error_code ec;
        // read_until may take in more than the head, so `in` can already hold some or all of the
        // body. The result is the length of the head with its blank line, not the number of bytes
        // read.
        const std::size_t head = asio::read_until(socket, in, "\r\n\r\n", ec);
        if (ec) return;
        std::string text(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        std::size_t length = 0;
        // 16 is the length of "Content-Length: ". The name is matched by case, and without the
        // header the body counts as empty.
        if (auto at = text.find("Content-Length: "); at != std::string::npos) length = std::stoul(text.substr(at + 16));
        // Reads just the part of the body still outstanding. With a head of 120 bytes, a length of
        // 13 and 125 bytes already here, that is 120 + 13 - 125 = 8.
        if (text.size() < head + length) asio::read(socket, in, asio::transfer_exactly(head + length - text.size()), ec);
        text.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        {
            std::lock_guard lock(mutex_);
            // Recorded before the script runs, so a test that has seen any part of the reply can
            // already read the request.
            requests_.push_back(text);
        }
        Conn conn{socket};
        script_(conn);
        // Keeps the connection open after the script returns. A script that writes nothing thus
        // looks like a server still at work, not one that hung up.
        conn.wait_closed();
        ++closed_;
    }

    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> closed_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
    std::vector<std::string> requests_;
};

// One piece of a chunked body: the size in hexadecimal, then the bytes, each followed by a line
// break. "start\n" has 6 bytes and becomes "6\r\nstart\n\r\n"; 17 bytes would be headed "11". An
// empty piece would end the body, so scripts write that end out themselves.
std::string chunked(std::string_view bytes) {
    return fmt::format("{:x}\r\n", bytes.size()) + std::string(bytes) + "\r\n";
}

// Arguments of ollama_http_stream, which stand at the top level, while ollama_http takes its own
// under "request". An IPv6 host must be passed with its brackets, as it is put into the URL as it
// stands.
nlohmann::json stream_args(unsigned short port, std::string id, std::string path = "/api/generate",
                           const char* host = "127.0.0.1") {
    return {{"baseUrl", fmt::format("http://{}:{}", host, port)}, {"path", std::move(path)}, {"method", "POST"},
            {"body", R"({"model":"m"})"}, {"requestId", std::move(id)}, {"onEvent", "channel"}};
}

// ---------------------------------------------------------------------------------------------

TEST(OllamaAddress, OnlyPlainHttpOnALoopbackHostIsABase) {
    using Kind = IpcError::Kind;
    const std::string loopback = "Ollama requests are only allowed to loopback hosts";
    const std::string plain = "Ollama requests must use plain HTTP on loopback";
    struct Case {
        const char* base;
        std::optional<std::string> href;  // none: refused
        Kind kind = Kind::Internal;
        // Only the start of the expected message; for accepted bases it is not looked at.
        std::string message = {};
    };
    const Case cases[] = {
        {"  http://127.0.0.1:11434  ", "http://127.0.0.1:11434/"},
        {"http://LOCALHOST:11434/x/", "http://localhost:11434/x/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/"},
        {"http://user:pw@localhost:80/p?q=1", "http://user:pw@localhost/p?q=1"},
        {"http://127.0.0.2:11434", std::nullopt, Kind::NotAuthorized, loopback},
        {"http://localhost.:11434", std::nullopt, Kind::NotAuthorized, loopback},
        {"http://example.test", std::nullopt, Kind::NotAuthorized, loopback},
        {"https://localhost:11434", std::nullopt, Kind::NotAuthorized, plain},
        {"ftp://example.test", std::nullopt, Kind::NotAuthorized, loopback},
        {"localhost:11434", std::nullopt, Kind::Internal, "Ollama base URL must include a host"},
        {"", std::nullopt, Kind::Internal, "invalid Ollama base URL: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        auto parsed = desktop::ollama::parse_loopback_base(c.base);
        if (c.href) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
            EXPECT_EQ(parsed->href(), *c.href);
            continue;
        }
        ASSERT_FALSE(parsed.has_value()) << parsed->href();
        EXPECT_EQ(parsed.error().kind, c.kind);
        EXPECT_TRUE(parsed.error().message.starts_with(c.message)) << parsed.error().message;
    }
}

TEST(OllamaAddress, PathsResolveAgainstTheBaseAndStayOnLoopback) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;  // href, or the start of the refusal
    };
    // Paths behave as if one leading slash were dropped before ordinary URL resolution. On base
    // /x/, "/api/v" becomes "api/v" and lands under /x/, while "//api/v" becomes "/api/v" and
    // starts from the root. "///example.test/api" is left with two slashes, which name a host, so
    // it is refused. Without a final slash, the base's last segment is replaced: /x with api/v
    // gives /api/v.
    const Case cases[] = {
        {"http://localhost:11434", "/api/tags", "http://localhost:11434/api/tags"},
        {"http://localhost:11434", "api/tags", "http://localhost:11434/api/tags"},
        {"http://localhost:11434/x/", "/api/v", "http://localhost:11434/x/api/v"},
        {"http://localhost:11434/x", "api/v", "http://localhost:11434/api/v"},
        {"http://localhost:11434/x/y?z=1", "", "http://localhost:11434/x/y?z=1"},
        {"http://localhost:11434/x/", "//api/v", "http://localhost:11434/api/v"},
        {"http://localhost:11434", " /api/show?name=a b#frag ", "http://localhost:11434/api/show?name=a%20b#frag"},
        {"http://localhost:11434/x/", "../../up", "http://localhost:11434/up"},
        {"http://localhost:11434", "http://127.0.0.1:9/other", "http://127.0.0.1:9/other"},
        {"http://localhost:11434", "http://example.test/api", "Ollama requests are only allowed to loopback hosts"},
        {"http://localhost:11434", "https://localhost/api", "Ollama requests must use plain HTTP on loopback"},
        {"http://localhost:11434", "///example.test/api", "Ollama requests are only allowed to loopback hosts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        auto base = desktop::ollama::parse_loopback_base(c.base);
        ASSERT_TRUE(base.has_value());
        auto resolved = desktop::ollama::resolve_request_url(*base, c.path);
        // Address and refusal share one column of the table, so a wrong outcome of either sort
        // shows up as a text mismatch.
        const std::string got = resolved ? resolved->href() : resolved.error().message;
        EXPECT_EQ(got, c.want);
    }
    // The method's case is kept. An empty name and one with a space in it are refused, with the
    // given text repeated in the message.
    EXPECT_EQ(desktop::ollama::read_method("get").value(), "get");
    EXPECT_EQ(desktop::ollama::read_method("").error().message, "unsupported HTTP method: ");
    EXPECT_EQ(desktop::ollama::read_method("GE T").error().message, "unsupported HTTP method: GE T");
}

TEST(OllamaAddress, BodiesAreDecodedByTheirCharset) {
    // The byte E9 is é in Latin-1 and becomes C3 A9 in UTF-8. With no charset, or an unknown one,
    // the body is read as UTF-8, where a lone E9 is invalid and gives the replacement character EF
    // BF BD.
    EXPECT_EQ(desktop::ollama::decode_body("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(desktop::ollama::decode_body("caf\xE9", "text/plain; charset=\"latin1\""), "caf\xC3\xA9");
    EXPECT_EQ(desktop::ollama::decode_body("caf\xE9", "application/json"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(desktop::ollama::decode_body("caf\xE9", "text/plain; charset=no-such-set"), "caf\xEF\xBF\xBD");
    // The literal is split because \xFFb would be read as a single hex escape. Three bytes are not
    // a whole number of UTF-16 units, so the check asks only for some text back.
    EXPECT_EQ(desktop::ollama::decode_body("a\xFF" "b", "text/plain; charset=utf-16le").size() > 0, true);
    EXPECT_EQ(desktop::ollama::decode_body("\xC3\xA9", std::nullopt), "\xC3\xA9");
}

// ollama_http against a loopback server that records what arrives.
struct OllamaHttp : ::testing::Test {
    Harness harness;
    std::mutex mutex;
    // Filled by the server's handler and read by the test's thread, so both sides take the mutex.
    std::vector<platform::http::ServerRequest> seen;
    // Declared after the harness so that it is destroyed first: it runs on the harness's executor.
    std::optional<platform::http::Server> server;

    void SetUp() override {
        auto started = platform::http::Server::start(
            harness.runtime.executor(), {},
            [this](platform::http::ServerRequest request) -> asio::awaitable<platform::http::ServerResponse> {
                {
                    // The lock ends with this block, before any co_await. A std::mutex must be
                    // released by the thread that took it, and a coroutine may resume on another.
                    std::lock_guard lock(mutex);
                    seen.push_back(request);
                }
                if (request.path() == "/slow") {
                    // An hour is far beyond the time limits used here, so the client always gives
                    // up first. as_tuple hands a cancelled wait back as a value instead of
                    // throwing.
                    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                // The stream is neither fed nor closed, so the client gets a head and then waits
                // for a body.
                if (request.path() == "/stall") co_return platform::http::ServerResponse::streamed(200, {});
                if (request.path() == "/huge") {
                    // A megabyte past the most that is read, then the end.
                    auto reply = platform::http::ServerResponse::streamed(200, {{"Content-Type", "application/json"}});
                    // Sends pieces of 1 MiB for as long as `sent` is at most the limit. With 64
                    // MiB that makes 65 pieces, since 0 and the limit itself both count.
                    auto feed = [stream = *reply.stream]() mutable -> asio::awaitable<void> {
                        for (std::size_t sent = 0; sent <= desktop::ollama::kReplyLimit; sent += 1u << 20) {
                            platform::http::StreamChunk piece{std::string(1u << 20, 'x')};
                            auto ok = co_await stream.send(std::move(piece));
                            // The client stops reading at its limit, so a send may fail before the
                            // loop is through.
                            if (!ok.has_value()) co_return;
                        }
                        stream.close();
                    };
                    // Runs on its own, as the reply has to be returned before anyone reads from
                    // the stream. co_spawn keeps the lambda, and with it the captured stream,
                    // until the coroutine ends.
                    asio::co_spawn(co_await asio::this_coro::executor, std::move(feed), asio::detached);
                    co_return reply;
                }
                if (request.path() == "/error")
                    co_return platform::http::ServerResponse::text(500, "application/json", R"({"error":"no model"})");
                if (request.path() == "/latin")
                    co_return platform::http::ServerResponse::text(200, "text/plain; charset=iso-8859-1", "caf\xE9");
                co_return platform::http::ServerResponse::text(200, "application/json", "{\"ok\":\"\xC3\xA9\"}");
            });
        ASSERT_TRUE(started.has_value());
        server.emplace(std::move(*started));
    }
    void TearDown() override { server->stop(); }

    // Without a body the key is left out of the request altogether. An empty string is sent as a
    // body, and the tests below depend on that difference.
    Answer call(std::string path, std::string method, std::optional<std::string> body, std::uint64_t timeout = 30'000) {
        nlohmann::json request = {{"baseUrl", server->base_url()}, {"path", std::move(path)}, {"method", std::move(method)},
                                  {"timeoutMs", timeout}};
        if (body) request["body"] = *body;
        return harness.call("ollama_http", {{"request", request}});
    }
    // Returns a copy taken under the lock. At least one request must have arrived, as back() on an
    // empty vector is undefined.
    platform::http::ServerRequest last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

TEST_F(OllamaHttp, ForwardsTheRequestAsWrittenAndEveryStatusIsAReply) {
    // The fragment stays with the client, so the server sees the target without "#frag". The
    // reply's bytes are compared as a dump, whose keys come out sorted.
    auto got = call("/api/show?name=x#frag", "POST", R"({"a":1})");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value.dump(), "{\"body\":\"{\\\"ok\\\":\\\"\xC3\xA9\\\"}\",\"status\":200}");
    EXPECT_EQ(last().target, "/api/show?name=x");
    EXPECT_EQ(last().header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(last().body, R"({"a":1})");

    got = call("api/tags", "get", std::nullopt);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(last().method, "get");
    EXPECT_FALSE(last().header("Content-Type").has_value());

    got = call("/api/pull", "POST", std::nullopt);
    ASSERT_TRUE(got.ok) << got.value;
    // The header is dereferenced only when the check fails, which is just when it exists.
    EXPECT_FALSE(last().header("Content-Type").has_value()) << *last().header("Content-Type");

    got = call("/api/show", "GET", R"({"name":"m"})");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().body, R"({"name":"m"})");

    // An empty string still counts as a body, so Content-Type is set, unlike in the POST without
    // one above.
    got = call("/empty", "PUT", "");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(last().header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(last().body, "");

    got = call("/error", "GET", std::nullopt);
    ASSERT_TRUE(got.ok) << got.value;
    // A 500 from the server is a successful call: the page gets the status and body to judge for
    // itself. Only failures to get a reply at all fail the command.
    EXPECT_EQ(got.value["status"], 500);
    EXPECT_EQ(got.value["body"], R"({"error":"no model"})");

    got = call("/latin", "GET", std::nullopt);
    EXPECT_EQ(got.value["body"], "caf\xC3\xA9");

    // The array form of the request, in the order of its keys.
    got = harness.call("ollama_http", {{"request", {server->base_url(), "/x", "GET", nullptr, 30000}}});
    EXPECT_TRUE(got.ok) << got.value;
}

TEST_F(OllamaHttp, RefusalsAndTimeLimits) {
    // Counted under the lock before the refusals, so the comparison below shows that neither of
    // them reached the server.
    const std::size_t before = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    }();
    auto refused = call("http://example.test/api", "GET", std::nullopt);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], "Ollama requests are only allowed to loopback hosts");
    EXPECT_EQ(refused.value["type"], "NotAuthorized");
    refused = call("/x", "", std::nullopt);
    EXPECT_EQ(refused.value["message"], "unsupported HTTP method: ");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.size(), before) << "a refused request was sent";
    }

    // 0 ms counts as 1 ms: the slow answer is never waited for.
    auto timed_out = call("/slow", "GET", std::nullopt, 0);
    ASSERT_FALSE(timed_out.ok);
    EXPECT_TRUE(timed_out.value["message"].get<std::string>().starts_with("Ollama request failed: ")) << timed_out.value;

    // The head comes at once, the body never: the limit ends the read.
    auto stalled = call("/stall", "GET", std::nullopt, 3000);
    ASSERT_FALSE(stalled.ok);
    EXPECT_TRUE(stalled.value["message"].get<std::string>().starts_with("Ollama response body: ")) << stalled.value;

    // A reply past the limit is not read on: the error says why.
    auto huge = call("/huge", "GET", std::nullopt);
    ASSERT_FALSE(huge.ok);
    EXPECT_EQ(huge.value["message"], "Ollama response body: the reply is larger than 64 MiB, the most that is read");

    auto no_server = harness.call("ollama_http", {{"request", {{"baseUrl", "http://127.0.0.1:1"}, {"path", "/"},
                                                               {"method", "GET"}, {"timeoutMs", 30000}}}});
    EXPECT_TRUE(no_server.value["message"].get<std::string>().starts_with("Ollama request failed: ")) << no_server.value;
    // A negative limit fails the call; its wording is not checked.
    auto bad_args = harness.call("ollama_http", {{"request", {{"baseUrl", "http://127.0.0.1:1"}, {"path", "/"},
                                                              {"method", "GET"}, {"timeoutMs", -1}}}});
    EXPECT_FALSE(bad_args.ok);
}

// ---------------------------------------------------------------------------------------------

TEST(OllamaStream, StatusThenChunksThenDoneWithTheRequestAsTheServerNeedsIt) {
    Harness harness;
    // A 404 streams like any other reply: its status is the answer to the call, and its body
    // arrives as chunks.
    RawServer server([](RawServer::Conn& c) {
        c.write("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
        c.write(chunked("{\"error\":"));
        c.write(chunked("\"missing\"}\n"));
        c.write("0\r\n\r\n");
    });
    EventLog log;
    auto args = stream_args(server.port(), "s1", "http://example.test/api/generate?x=1#f");
    // With a null body the request still carries Content-Type, plus a Content-Length of 0.
    // ollama_http differs here, as it leaves out Content-Type when there is no body.
    args["body"] = nullptr;
    auto got = harness.call("ollama_http_stream", args, log.lookup());
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value, 404);
    auto events = log.wait_end();
    EXPECT_EQ(events.back().dump(), R"({"kind":"done"})");
    EXPECT_EQ(log.text(), "{\"error\":\"missing\"}\n");
    // The connection went to the base's host and port; only the target came from the path.
    const std::string request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("POST /api/generate?x=1 HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << request;
    EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Content-Length: 0\r\n"), std::string::npos) << request;
    EXPECT_FALSE(harness.app->ollama_streams->contains("s1"));
}

TEST(OllamaStream, Ipv6LoopbackIsReachedWithItsHostInBrackets) {
    Harness harness;
    std::optional<RawServer> server;
    // The server's constructor throws on a machine without an IPv6 loopback, which skips the test
    // instead of failing it.
    try {
        server.emplace([](RawServer::Conn& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); }, "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EventLog log;
    auto got = harness.call("ollama_http_stream", stream_args(server->port(), "v6", "/", "[::1]"), log.lookup());
    ASSERT_TRUE(got.ok) << got.value;
    log.wait_end();
    EXPECT_EQ(log.text(), "ok");
    const std::string request = server->requests().at(0);
    EXPECT_NE(request.find(fmt::format("Host: [::1]:{}\r\n", server->port())), std::string::npos) << request;
    EXPECT_NE(request.find("\r\n\r\n{\"model\":\"m\"}"), std::string::npos) << request;
}

// Every split of a text of one-, two-, three- and four-byte characters across two reads: the
// second half is sent only once the page has the first, so the reads cannot merge.
TEST(OllamaStream, ACharacterSplitAcrossReadsArrivesWhole) {
    Harness harness;
    // Eleven bytes: characters of 1, 2, 3, 4 and 1 bytes. The loop thus tries the ten splits from
    // 1 to 10. The leading "a" matters: each first part holds at least one whole character, so
    // there is an event for the script to wait for.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    std::atomic<std::size_t> split{0};
    std::shared_ptr<EventLog> log;
    std::mutex log_mutex;
    // Declared after the variables that its script refers to, so its destructor joins the
    // connection threads before those go away.
    RawServer server([&](RawServer::Conn& c) {
        std::shared_ptr<EventLog> current;
        {
            std::lock_guard lock(log_mutex);
            // Takes its own reference, because the test puts a new log in place for the next split
            // while this thread may still be finishing.
            current = log;
        }
        const std::size_t k = split;
        c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", text.size()) + text.substr(0, k));
        // At split 2 the first part is "a" and the first byte of é. The page should get "a" now,
        // and é whole once the rest has come.
        current->wait_count(1);
        c.write(text.substr(k));
    });
    for (std::size_t k = 1; k < text.size(); ++k) {
        SCOPED_TRACE(k);
        // Split and log must both be in place before the call, since the script reads them as soon
        // as the request is in.
        split = k;
        {
            std::lock_guard lock(log_mutex);
            log = std::make_shared<EventLog>();
        }
        auto got = harness.call("ollama_http_stream", stream_args(server.port(), "utf8"), log->lookup());
        ASSERT_TRUE(got.ok) << got.value;
        auto events = log->wait_end();
        EXPECT_EQ(events.back()["kind"], "done");
        EXPECT_EQ(log->text(), text);
    }
    // A body that ends inside a character gives one replacement character, then done.
    RawServer cut([](RawServer::Conn& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nx\xE2\x82"); });
    EventLog ended;
    ASSERT_TRUE(harness.call("ollama_http_stream", stream_args(cut.port(), "cut"), ended.lookup()).ok);
    EXPECT_EQ(ended.wait_end().back()["kind"], "done");
    EXPECT_EQ(ended.text(), "x\xEF\xBF\xBD");
}

// The server is still loading its model: no head yet. The cancel closes the connection and
// the call fails; the page hears nothing on the channel.
TEST(OllamaStream, ACancelBeforeTheHeadEndsTheCall) {
    Harness harness;
    std::promise<void> connected;
    // The script runs once the whole request has been read, so from here the call can only be
    // waiting for the head. It writes nothing, and serve() keeps the connection open.
    RawServer server([&](RawServer::Conn&) { connected.set_value(); });
    EventLog log;
    auto call = start_call(harness, "ollama_http_stream", stream_args(server.port(), "early"), log.lookup());
    ASSERT_EQ(connected.get_future().wait_for(60s), std::future_status::ready);
    // The stream is registered before any reply comes, which is what lets a cancel reach it this
    // early.
    EXPECT_TRUE(harness.app->ollama_streams->contains("early"));
    EXPECT_TRUE(harness.call("ollama_http_cancel", {{"requestId", "early"}}).ok);
    auto got = wait_answer(call);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value["message"], "Ollama stream request failed: cancelled");
    // A cancel is not reported as an "error" event, unlike the failed connections tested further
    // down.
    EXPECT_TRUE(log.events().empty());
    while (server.closed() == 0) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(harness.app->ollama_streams->contains("early"));
}

// A body that never ends stops at the cancel (no further event) or when the page is gone.
TEST(OllamaStream, AnEndlessBodyStopsAtACancelOrWhenThePageIsGone) {
    Harness harness;
    RawServer server([](RawServer::Conn& c) {
        // The loop after this head ends only when a write fails, that is when the client has
        // closed the connection.
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        while (c.write(chunked("{\"response\":\"x\"}\n"))) std::this_thread::sleep_for(2ms);
    });
    EventLog cancelled;
    ASSERT_TRUE(harness.call("ollama_http_stream", stream_args(server.port(), "endless"), cancelled.lookup()).ok);
    // Three events show that the stream is well under way before it is cancelled.
    cancelled.wait_count(3);
    EXPECT_TRUE(harness.call("ollama_http_cancel", {{"requestId", "endless"}}).ok);
    while (server.closed() < 1) std::this_thread::sleep_for(5ms);
    // Taken after the server has seen the connection close. The size is compared again at the end
    // of the test, when a whole second stream has run, so a late event would be noticed.
    const auto after = cancelled.events();
    for (const auto& e : after) EXPECT_EQ(e["kind"], "chunk");
    // A second cancel, and one for an id that never streamed, do nothing.
    EXPECT_TRUE(harness.call("ollama_http_cancel", {{"requestId", "endless"}}).ok);
    EXPECT_TRUE(harness.call("ollama_http_cancel", {{"requestId", "nobody"}}).ok);

    EventLog gone;
    ASSERT_TRUE(harness.call("ollama_http_stream", stream_args(server.port(), "gone"), gone.lookup()).ok);
    gone.wait_count(2);
    // From now on the sink returns an error, and the next chunk sent to it must end the stream
    // without any cancel.
    gone.close();
    while (server.closed() < 2) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(harness.app->ollama_streams->contains("gone"));
    EXPECT_EQ(cancelled.events().size(), after.size());
}

// Two streams of one id: the second's entry replaces the first's, and the first ending does not
// take it away, so a cancel still reaches the second.
TEST(OllamaStream, TheFirstOfTwoStreamsOfOneIdEndingLeavesTheSecondCancellable) {
    Harness harness;
    std::atomic<int> connections{0};
    std::promise<void> finish_first;
    // Holds the first stream's body open until the second stream is registered under the same id
    // and receiving chunks.
    auto first_may_end = finish_first.get_future().share();
    RawServer server([&](RawServer::Conn& c) {
        // The numbering is certain: the second call starts only after the first was answered, and
        // the first connection counts itself before it sends its head.
        const bool first = connections++ == 0;
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        c.write(chunked("start\n"));
        if (first) {
            first_may_end.wait();
            c.write("0\r\n\r\n");
            return;
        }
        while (c.write(chunked("more\n"))) std::this_thread::sleep_for(2ms);
    });
    EventLog one;
    EventLog two;
    ASSERT_TRUE(harness.call("ollama_http_stream", stream_args(server.port(), "same"), one.lookup()).ok);
    ASSERT_TRUE(harness.call("ollama_http_stream", stream_args(server.port(), "same"), two.lookup()).ok);
    // The second event is the first "more", so the second stream is past its opening chunk when
    // the first one ends.
    two.wait_count(2);
    finish_first.set_value();
    EXPECT_EQ(one.wait_end().back()["kind"], "done");
    EXPECT_TRUE(harness.app->ollama_streams->contains("same"));
    EXPECT_TRUE(harness.call("ollama_http_cancel", {{"requestId", "same"}}).ok);
    while (server.closed() < 2) std::this_thread::sleep_for(5ms);
    // Chunks alone, with no "done", show that the second stream was ended by the cancel and not by
    // its server.
    for (const auto& e : two.events()) EXPECT_EQ(e["kind"], "chunk");
}

TEST(OllamaStream, RefusedAddressesAndConnectionsFailTheCall) {
    Harness harness;
    EventLog log;
    // Refused for its host, so the port does not matter, and nothing is sent on the channel.
    auto refused = harness.call("ollama_http_stream", stream_args(1, "r", "/", "example.test"), log.lookup());
    EXPECT_EQ(refused.value["message"], "Ollama requests are only allowed to loopback hosts");
    EXPECT_TRUE(log.events().empty());

    // Binds to a port picked by the system and closes it again, which gives a port where nothing
    // should be listening.
    tcp::acceptor closed_port(harness.runtime.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = closed_port.local_endpoint().port();
    closed_port.close();
    auto failed = harness.call("ollama_http_stream", stream_args(port, "c"), log.lookup());
    ASSERT_FALSE(failed.ok);
    const std::string message = failed.value["message"];
    ASSERT_TRUE(message.starts_with("Ollama stream connection failed: ")) << message;
    auto events = log.wait_count(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "error");
    // The event carries the bare reason, while the call's error puts the prefix before it. The
    // page hears of the failure in both ways.
    EXPECT_EQ("Ollama stream connection failed: " + events[0]["message"].get<std::string>(), message);
    EXPECT_FALSE(harness.app->ollama_streams->contains("c"));

    // The connection closes before any head.
    RawServer hang_up([](RawServer::Conn& c) { c.socket.close(); });
    EventLog cut;
    auto early = harness.call("ollama_http_stream", stream_args(hang_up.port(), "h"), cut.lookup());
    ASSERT_FALSE(early.ok);
    EXPECT_TRUE(early.value["message"].get<std::string>().starts_with("Ollama stream request failed: ")) << early.value;
    EXPECT_EQ(cut.wait_count(1).at(0)["kind"], "error");
}

TEST(OllamaStreamRegistry, UnregisterTakesOnlyItsOwnEntry) {
    // Tests the registry by itself. Registering an id again replaces its entry without cancelling
    // the first token, and unregister removes an entry only when given the token it holds. So the
    // call with `first` changes nothing, and the cancel then reaches `second` and removes the
    // entry. Cancelling an absent id does nothing.
    desktop::ollama::OllamaStreamRegistry registry;
    auto first = registry.register_stream("id");
    auto second = registry.register_stream("id");
    EXPECT_FALSE(first.is_cancelled());
    registry.unregister("id", first);
    EXPECT_TRUE(registry.contains("id"));
    registry.cancel("id");
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_FALSE(first.is_cancelled());
    EXPECT_FALSE(registry.contains("id"));
    registry.cancel("id");
}

// ---------------------------------------------------------------------------------------------

TEST(OllamaInstall, CandidatesAndWhatCounts) {
    using Paths = std::vector<std::filesystem::path>;
    // The two paths that are tried even without a PATH or a home directory.
    const Paths fixed = {"/usr/local/bin/ollama", "/usr/bin/ollama"};
    EXPECT_EQ(desktop::ollama::ollama_candidate_paths(nullptr, nullptr), fixed);
    // Candidates come in the order of PATH, then the fixed two, then the home directory's. The
    // colons at both ends make empty elements, and each gives the bare relative path "ollama".
    EXPECT_EQ(desktop::ollama::ollama_candidate_paths(":/opt/bin:", "/home/u"),
              (Paths{"ollama", "/opt/bin/ollama", "ollama", "/usr/local/bin/ollama", "/usr/bin/ollama",
                     "/home/u/.local/bin/ollama"}));

    // What the command's status query counts: any entry, links followed.
    mivo_testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "folder/ollama");
    dir.write("plain/ollama", "not executable");
    std::filesystem::create_directories(dir.path() / "dangling");
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling/ollama");
    // stat follows links, so the dangling one fails while a directory and a file without execute
    // permission both count. lstat would have found the link itself.
    struct stat st;
    EXPECT_EQ(::stat((dir.path() / "folder/ollama").c_str(), &st), 0);
    EXPECT_EQ(::stat((dir.path() / "plain/ollama").c_str(), &st), 0);
    EXPECT_NE(::stat((dir.path() / "dangling/ollama").c_str(), &st), 0);

    Harness harness;
    auto got = harness.call("ollama_install_status");
    ASSERT_TRUE(got.ok) << got.value;
    // Whether it is installed depends on the machine running the test, so only the type is
    // checked.
    EXPECT_TRUE(got.value["installed"].is_boolean());
}

// ---------------------------------------------------------------------------------------------

TEST(OllamaLibrary, OnlyTheSearchAndThreePageShapesAreFetched) {
    desktop::ollama::LibrarySettings settings;
    // Only addresses are built in this test; nothing is fetched from this host.
    settings.host = "library.test";
    struct Case {
        std::string input;
        std::string want;  // the address, or the refusal
    };
    // The query is trimmed and then form-encoded: "a b&c" becomes a+b%26c. The limit of 200 counts
    // characters, not bytes: 200 times é is 400 bytes and passes, while 201 times x is refused.
    const Case searches[] = {
        {"  llama  ", "https://library.test/search?q=llama"},
        {"a b&c", "https://library.test/search?q=a+b%26c"},
        {"  ", "search query must not be empty"},
        {std::string(200, 'x'), "https://library.test/search?q=" + std::string(200, 'x')},
        {std::string(201, 'x'), "search query is too long"},
        {[] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
             return s;
         }(),
         "https://library.test/search?q=" + [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "%C3%A9";
             return s;
         }()},
    };
    for (const Case& c : searches) {
        SCOPED_TRACE(c.input);
        auto got = desktop::ollama::search_url(settings, c.input);
        EXPECT_EQ(got ? got->href() : got.error().message, c.want);
    }
    // Accepted are /library, /library/NAME/tags and /USER/NAME/tags, after trimming. "library" may
    // be a model's name, as in /someone/library/tags, but /library/tags is a segment short. Empty
    // segments, spaces and a query string are refused, even when the path before the query would
    // pass.
    const Case paths[] = {
        {" /library ", "https://library.test/library"},
        {"/library/qwen2.5/tags", "https://library.test/library/qwen2.5/tags"},
        {"/someone/my-model_1/tags", "https://library.test/someone/my-model_1/tags"},
        {"/someone/library/tags", "https://library.test/someone/library/tags"},
        {"/library/", "unsupported Ollama registry path: /library/"},
        {"/library/tags", "unsupported Ollama registry path: /library/tags"},
        {"/library/x/y/tags", "unsupported Ollama registry path: /library/x/y/tags"},
        {"/a/b/c/tags", "unsupported Ollama registry path: /a/b/c/tags"},
        {"/someone//tags", "unsupported Ollama registry path: /someone//tags"},
        {"/some one/x/tags", "unsupported Ollama registry path: /some one/x/tags"},
        {"library", "unsupported Ollama registry path: library"},
        {"/library?x=1", "unsupported Ollama registry path: /library?x=1"},
    };
    for (const Case& c : paths) {
        SCOPED_TRACE(c.input);
        auto got = desktop::ollama::registry_url(settings, c.input);
        EXPECT_EQ(got ? got->href() : got.error().message, c.want);
    }
}

TEST(OllamaLibrary, PagesComeFromTheLibraryHostOverTls) {
    Harness harness;
    mivo_testing::ArchiveHost server(true);
    // A reference into the running app, so the host and certificate set here, and the reset
    // further down, apply to the calls that follow.
    auto& library = harness.app->ollama_library;
    library.host = server.base_url().substr(std::string("https://").size());
    library.ca_bundle = server.ca_bundle();
    const std::string host = library.host;

    // The server is given the target in its encoded form, which the query below must produce after
    // trimming.
    server.serve("/search?q=a+b%26c", mivo_testing::ArchiveReply::archive("<html>found</html>"));
    auto found = harness.call("ollama_search_fetch", {{"query", " a b&c "}});
    ASSERT_TRUE(found.ok) << found.value;
    EXPECT_EQ(found.value.dump(), R"({"body":"<html>found</html>","status":200})");

    auto missing = harness.call("ollama_registry_fetch", {{"path", "/someone/none/tags"}});
    ASSERT_TRUE(missing.ok) << missing.value;
    EXPECT_EQ(missing.value["status"], 404);

    // 8 MiB exactly, 8388608 bytes, is the largest page accepted; the page after this one is a
    // byte longer and fails.
    server.serve("/library", mivo_testing::ArchiveReply::archive(std::string(8u << 20, 'a')));
    auto whole = harness.call("ollama_registry_fetch", {{"path", "/library"}});
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.value["body"].get<std::string>().size(), 8u << 20);

    server.serve("/library/big/tags", mivo_testing::ArchiveReply::archive(std::string((8u << 20) + 1, 'a')));
    auto big = harness.call("ollama_registry_fetch", {{"path", "/library/big/tags"}});
    EXPECT_EQ(big.value["message"], host + " response too large");

    // The byte FF is invalid in UTF-8 and comes back as the replacement character. This page is
    // also where the redirect below leads.
    server.serve("/library/bad/tags", mivo_testing::ArchiveReply::archive("ok\xFF"));
    EXPECT_EQ(harness.call("ollama_registry_fetch", {{"path", "/library/bad/tags"}}).value["body"], "ok\xEF\xBF\xBD");

    // A redirect is followed on the library's own host only.
    server.serve("/library/moved/tags", mivo_testing::ArchiveReply::redirect("/library/bad/tags"));
    EXPECT_EQ(harness.call("ollama_registry_fetch", {{"path", "/library/moved/tags"}}).value["body"], "ok\xEF\xBF\xBD");
    server.serve("/library/away/tags", mivo_testing::ArchiveReply::redirect("https://example.test/x"));
    auto away = harness.call("ollama_registry_fetch", {{"path", "/library/away/tags"}});
    EXPECT_FALSE(away.ok);
    EXPECT_TRUE(away.value["message"].get<std::string>().starts_with(host + " request failed: ")) << away.value;

    // Without the test CA the library's certificate is not trusted.
    library.ca_bundle.reset();
    // The certificate is refused during the TLS handshake, before any request is sent, so this
    // call adds nothing to the server's count.
    auto untrusted = harness.call("ollama_search_fetch", {{"query", "x"}});
    EXPECT_FALSE(untrusted.ok);
    EXPECT_TRUE(untrusted.value["message"].get<std::string>().starts_with(host + " request failed: ")) << untrusted.value;

    auto refused = harness.call("ollama_registry_fetch", {{"path", "/etc/passwd"}});
    EXPECT_EQ(refused.value["type"], "NotAuthorized");
    // Eight requests arrived: the search, the unknown page, /library, the big page, the bad one,
    // two for the redirect that was followed, and one for the redirect away. The untrusted
    // connection and the refused path add none.
    EXPECT_EQ(server.targets().size(), 8u);
}

}  // namespace

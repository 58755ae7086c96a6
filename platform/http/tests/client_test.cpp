/*
 * Drives the HTTP client against loopback servers and checks both ends of the exchange: heads and
 * bodies, error kinds, paused downloads, cancellation and certificate checks. A typical test
 * queues a scripted reply, builds a client, starts a transfer and then pulls the head and chunks
 * in a coroutine that `run` drives to its end. `fetch` packs that path for tests that need just
 * the outcome in a `Received`; tests that pause, abort or mix ways of reading hold the `Transfer`
 * themselves. Replies are queued before the request goes out, and a client has to be destroyed
 * before a raw server whose handler waits for the connection to close.
 */
#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/race.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;

// Runs one coroutine to its end on a private io_context with two threads, so completions
// from the client's I/O thread land on a pool as they do in the program.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
    asio::io_context io;
    // The coroutine is queued before either thread calls `run()`, since an io_context without work
    // would return at once. `body` stays alive until this function returns, which keeps the
    // captures of a coroutine lambda valid across its suspensions.
    auto future = asio::co_spawn(io, body(), asio::use_future);
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    // Both threads have left `run()` by now, so the result is ready; an exception that escaped the
    // coroutine is rethrown here, in the test's own thread.
    return future.get();
}

// The defaults give a POST with no headers and an empty body. The method comes last, so a HEAD
// request has to spell out headers and body too.
Request req(std::string url, std::vector<Header> headers = {}, std::string body = {}, std::string method = "POST") {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

ClientSettings with_silence(std::chrono::milliseconds limit) {
    ClientSettings s;
    s.silence_limit = limit;
    return s;
}

ClientSettings with_chunks(std::size_t n) {
    ClientSettings s;
    s.max_buffered_chunks = n;
    return s;
}

FakeModelServer::Options over(FakeModelServer::Transport t) {
    FakeModelServer::Options o;
    o.transport = t;
    return o;
}

Client make_client(ClientSettings settings = {}) {
    auto client = Client::create(std::move(settings));
    EXPECT_TRUE(client.has_value());
    return std::move(client).value();
}

// Outcome of one transfer, flattened for comparison. A status of 0 together with an error means
// that no head arrived; a nonzero status with an error means the transfer broke later, and `body`
// then holds what was delivered before that.
struct Received {
    unsigned status = 0;
    std::vector<Header> headers;
    std::string body;
    std::optional<HttpError> error;  // the error that ended the transfer, if one did
};

// Takes the transfer by value so that the coroutine frame owns it: it lives across the suspensions
// and is destroyed when the coroutine is done.
asio::awaitable<Received> receive(Transfer transfer) {
    Received got;
    auto head = co_await transfer.head();
    if (!head.has_value()) {
        got.error = head.error();
        co_return got;
    }
    got.status = head->status;
    got.headers = head->headers;
    for (;;) {
        // There are three outcomes: an error, an empty optional for the regular end of the body,
        // or a string with the next piece. Hence the two checks, and the double dereference when
        // appending.
        auto chunk = co_await transfer.next_chunk();
        if (!chunk.has_value()) {
            got.error = chunk.error();
            co_return got;
        }
        if (!*chunk)
            co_return got;
        got.body += **chunk;
    }
}

// Starts the request outside any io_context and hands the transfer to `receive`. The lambda moves
// the transfer out, which works because `run` calls it once.
Received fetch(const Client& client, Request request) {
    auto transfer = client.start(std::move(request));
    EXPECT_TRUE(transfer.has_value());
    return run<Received>([&]() { return receive(std::move(transfer).value()); });
}

TEST(HttpClient, StreamsHeadAndBodyOverPlainAndTls) {
    for (auto transport : {FakeModelServer::Transport::Plain, FakeModelServer::Transport::Tls}) {
        SCOPED_TRACE(transport == FakeModelServer::Transport::Tls ? "tls" : "plain");
        FakeModelServer server(over(transport));
        // The body is compared as one joined string, so the test does not depend on how the two
        // pieces are cut into chunks on the way.
        ScriptedReply reply = ScriptedReply::stream({"data: one\n\n", "data: two\n\n"});
        reply.headers.emplace_back("X-Trace", "abc");
        server.push(reply);
        ClientSettings settings;
        if (transport == FakeModelServer::Transport::Tls)
            settings.ca_bundle = server.ca_bundle();
        Client client = make_client(settings);

        Received got = fetch(client, req(server.base_url() + "/v1/messages", {}, "{}"));
        EXPECT_FALSE(got.error.has_value()) << (got.error ? error_text(*got.error) : "");
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, "data: one\n\ndata: two\n\n");
        // Rebuilt from the received parts to use the head's own lookup, which has to find
        // "X-Trace" under the lowercase name.
        ResponseHead head{got.status, got.headers};
        EXPECT_EQ(head.header("x-trace"), "abc");
    }
}

TEST(HttpClient, TlsWithoutTheTestCaIsRefused) {
    FakeModelServer server(over(FakeModelServer::Transport::Tls));
    // A reply is queued so that a client which wrongly accepted the certificate would complete
    // without an error and fail the check below.
    server.push(ScriptedReply::stream({"never"}));
    Client client = make_client();  // the system store does not know the test CA
    Received got = fetch(client, req(server.base_url() + "/x"));
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind, HttpError::Kind::Transport);
}

TEST(HttpClient, SendsHeadersInOrderWithRepeatsAndEmptyValues) {
    FakeModelServer server;
    server.push(ScriptedReply::stream({"ok"}));
    Client client = make_client();
    std::string body(5000, 'b');  // large enough that a 100-continue round trip would show
    // The repeated name must go out as two headers, neither merged nor overwritten. The empty
    // value needs care because libcurl reads a custom header of the form "Name:" as an order to
    // leave that header out.
    Received got = fetch(client, req(server.base_url() + "/models/a:stream?alt=sse",
                                         {{"x-api-key", "k1"},
                                          {"content-type", "application/json"},
                                          {"x-extra", "1"},
                                          {"x-extra", "2"},
                                          {"x-goog-api-key", ""}},
                                         body));
    EXPECT_EQ(got.body, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/models/a:stream?alt=sse");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.headers_named("x-extra"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r.header("x-goog-api-key"), "");
    EXPECT_FALSE(r.header("expect").has_value());
    // Other headers, such as Host, are added on the way, so the order is checked on the names
    // picked out here. The name that repeats appears twice in the expected list.
    std::vector<std::string> ours;
    for (const auto& [name, value] : r.headers)
        if (name == "x-api-key" || name == "content-type" || name == "x-extra")
            ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"x-api-key", "content-type", "x-extra", "x-extra"}));
}

TEST(HttpClient, RequestsThatCannotBeAssembledAreRefusedWithoutTheSecret) {
    struct Case {
        const char* name;
        Request request;
    };
    // No server is running for these: the refusal has to come from `start` itself, before a
    // connection is tried.
    const Case cases[] = {
        {"not a URL", req("::not a url")},
        {"other scheme", req("ftp://127.0.0.1/x")},
        {"bad header name", req("http://127.0.0.1/", {{"bad name", "v"}})},
        {"line break in a value", req("http://127.0.0.1/", {{"authorization", "Bearer sk-secret\r\nx: y"}})},
        {"empty method", req("http://127.0.0.1/", {}, "", "")},
    };
    Client client = make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = client.start(c.request);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind, HttpError::Kind::InvalidRequest);
        // The secret sits in the value with the line break. An error text that quoted the rejected
        // value would contain it; naming the header alone would not.
        EXPECT_EQ(error_text(started.error()).find("sk-secret"), std::string::npos);
    }
}

// An HTTP error status is a normal reply to the client: `head()` succeeds with 429, and the body
// is read as for a 200.
TEST(HttpClient, ErrorStatusesKeepTheirHeadersAndBody) {
    FakeModelServer server;
    server.push(ScriptedReply::text(429, "slow down", {{"Retry-After", "7"}}));
    Client client = make_client();
    auto transfer = client.start(req(server.base_url() + "/x"));
    ASSERT_TRUE(transfer.has_value());
    // The coroutine returns plain values because gtest's ASSERT macros use a bare `return`, which
    // a coroutine does not allow. If the head fails, the status is 0 and the error text takes the
    // body's place, so the failed expectation prints the reason.
    auto [status, retry, body] = run<std::tuple<unsigned, std::string, std::string>>([&]() -> asio::awaitable<std::tuple<unsigned, std::string, std::string>> {
        Transfer t = std::move(transfer).value();
        auto head = co_await t.head();
        if (!head.has_value())
            co_return std::tuple<unsigned, std::string, std::string>{0, "", error_text(head.error())};
        auto text = co_await t.read_all();
        co_return std::tuple<unsigned, std::string, std::string>{
            head->status, std::string(head->header("retry-after").value_or("")),
            text.has_value() ? *text : error_text(text.error())};
    });
    EXPECT_EQ(status, 429u);
    EXPECT_EQ(retry, "7");
    EXPECT_EQ(body, "slow down");
}

TEST(HttpClient, FailuresAreReportedByKind) {
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;  // none: nobody listens
        std::string body_before_error;
        HttpError::Kind kind;
    };
    // Both `early` and `stall` send a complete head and some body first. They differ in what
    // follows: the connection closes before the body is complete, or it stays open with nothing
    // more coming.
    ScriptedReply early = ScriptedReply::stream({"partial"});
    early.ending = ScriptedReply::Ending::CloseEarly;
    ScriptedReply stall = ScriptedReply::stream({"first"});
    stall.ending = ScriptedReply::Ending::Stall;
    ScriptedReply silent;
    silent.status = 0;
    const Case cases[] = {
        {"connection refused", std::nullopt, "", HttpError::Kind::Transport},
        {"no reply at all", silent, "", HttpError::Kind::Timeout},
        {"body breaks off", early, "partial", HttpError::Kind::Body},
        {"body goes silent", stall, "first", HttpError::Kind::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url;
        // Declared outside the branch so that a scripted server lives until the fetch below is
        // over. In the refused case it stays empty.
        std::optional<FakeModelServer> server;
        if (c.reply) {
            server.emplace();
            server->push(*c.reply);
            url = server->base_url() + "/x";
        } else {
            FakeModelServer closed;
            url = closed.base_url() + "/x";  // the port is free again once it is gone
        }
        // The two silent cases end through this limit, so it also sets how long they take. The
        // other two fail on their own, through a refused or a closed connection.
        Client client = make_client(with_silence(200ms));
        Received got = fetch(client, req(url));
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->kind, c.kind) << error_text(*got.error);
        EXPECT_FALSE(error_text(*got.error).empty());
        // Bytes that arrived before the failure must still reach the reader, ahead of the error:
        // "partial" comes out first, then the Body error.
        EXPECT_EQ(got.body, c.body_before_error);
    }
}

// Sends 64 KiB pieces without end, whatever the piece index. A test using it has to drop, abort or
// limit the transfer, as the body never finishes by itself.
ScriptedReply endless_reply() {
    ScriptedReply reply = ScriptedReply::stream({});
    reply.endless = [](std::size_t) { return std::string(64 * 1024, 'x'); };
    return reply;
}

TEST(HttpClient, ASlowReaderPausesTheDownloadInsteadOfBuffering) {
    FakeModelServer server;
    server.push(endless_reply());
    Client client = make_client(with_chunks(4));
    auto started = client.start(req(server.base_url() + "/x"));
    ASSERT_TRUE(started.has_value());
    // Held outside the coroutines because two separate `run` calls use it, each with its own
    // io_context. The download has to survive the end of the first one.
    Transfer transfer = std::move(started).value();
    std::size_t read = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        auto head = co_await transfer.head();
        if (!head.has_value())
            co_return 0;
        // Not reading: the transfer must stall at a bounded amount.
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 0;
    });
    // Taken after 300 ms without a single `next_chunk`. The bound of 32 MiB is far above four
    // buffered chunks plus socket buffers, so it tolerates slow or fast machines and still catches
    // a download that was not paused.
    std::size_t sent_while_idle = server.body_bytes_sent();
    // Socket buffers hold a few MiB at most; an unpaused loopback download moves far more.
    EXPECT_LT(sent_while_idle, 32u << 20);

    // Reading again resumes the same transfer.
    read = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        // 64 MiB is twice the bound checked above, so what was buffered during the pause cannot
        // satisfy it. Reaching it proves that the download moves again.
        while (total < (64u << 20)) {
            auto chunk = co_await transfer.next_chunk();
            if (!chunk.has_value() || !*chunk)
                break;
            total += (*chunk)->size();
        }
        co_return total;
    });
    EXPECT_GE(read, 64u << 20);
    // `transfer` is still in scope, so the endless download has to be stopped by hand before the
    // server can see its client leave.
    transfer.abort();
    EXPECT_TRUE(server.wait_clients_gone(1, 10s));
}

// A reader that takes what has arrived without waiting, and waits only on an empty buffer,
// gets the whole body in order; emptying a paused download's buffer that way resumes it,
// whatever the buffer's size (one chunk resumes only when empty, more at half).
TEST(HttpClient, TakingReadyChunksMixesWithWaitingOnes) {
    std::vector<std::string> pieces;
    std::string body;
    for (int i = 0; i < 400; ++i) {
        // Numbers the pieces so that a lost or swapped one shows up in the comparison. For i = 7,
        // "100007" loses its first digit and gives "00007", followed by 4091 times 'h' and a
        // newline: 4097 bytes.
        pieces.push_back(std::to_string(100000 + i).substr(1) + std::string(4091, char('a' + i % 26)) + "\n");
        body += pieces.back();
    }
    // With one chunk the buffer is either empty or full; two and three also have a state between,
    // where the half-full rule for resuming applies.
    for (std::size_t buffered : {1u, 2u, 3u}) {
        SCOPED_TRACE(buffered);
        FakeModelServer server;
        server.push(ScriptedReply::stream(pieces));
        Client client = make_client(with_chunks(buffered));
        auto started = client.start(req(server.base_url() + "/x"));
        ASSERT_TRUE(started.has_value());
        Transfer transfer = std::move(started).value();
        EXPECT_FALSE(transfer.try_next_chunk());  // not even the head yet, or no byte of the body
        auto got = run<std::optional<std::string>>([&]() -> asio::awaitable<std::optional<std::string>> {
            std::string read;
            for (int round = 0;; ++round) {
                // Rounds 0, 4, 8 and so on sleep first, which lets the buffer fill. The rounds
                // between read at once, so both a paused and a running download are met.
                if (round % 4 == 0) {
                    // Time for the buffer to fill, which pauses the download.
                    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // Empties the buffer without suspending. An empty result here does not tell
                // "nothing yet" from "finished", which is why the end is taken from `next_chunk`
                // below.
                while (auto ready = transfer.try_next_chunk())
                    read += *ready;
                // A download left paused would never deliver another byte.
                auto next = co_await runtime::with_timeout(transfer.next_chunk(), 30s);
                // The outer result is the timeout's, the one inside it the transfer's, and the
                // innermost optional marks the end of the body. A timeout or a transfer error
                // returns nothing, which the ASSERT after `run` reports.
                if (!next.has_value() || !next->has_value())
                    co_return std::nullopt;
                if (!**next)
                    break;
                read += ***next;
            }
            // Past the end, the call that does not wait must stay empty and not hand out the last
            // chunk again.
            EXPECT_FALSE(transfer.try_next_chunk());
            co_return read;
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, body);
    }
}

TEST(HttpClient, DroppingOrCancellingStopsTheDownload) {
    enum class How { Drop, AbortHandle, CancelSlot };
    for (How how : {How::Drop, How::AbortHandle, How::CancelSlot}) {
        SCOPED_TRACE(int(how));
        FakeModelServer server;
        ScriptedReply reply = endless_reply();
        // Cancelling has to hit a read that is really waiting. The endless reply would have the
        // next chunk ready long before the 50 ms timer fires, so this case sends one chunk and
        // then goes silent.
        if (how == How::CancelSlot) {
            reply = ScriptedReply::stream({"first"});
            reply.ending = ScriptedReply::Ending::Stall;
        }
        server.push(reply);
        Client client = make_client();
        auto started = client.start(req(server.base_url() + "/x"));
        ASSERT_TRUE(started.has_value());
        // Wrapped in an optional so that the Drop case can destroy the transfer from inside the
        // coroutine, at a chosen moment.
        std::optional<Transfer> transfer(std::move(started).value());
        auto result = run<std::optional<HttpError>>([&]() -> asio::awaitable<std::optional<HttpError>> {
            auto first = co_await transfer->next_chunk();
            if (!first.has_value())
                co_return first.error();
            switch (how) {
                case How::Drop:
                    transfer.reset();
                    co_return std::nullopt;
                case How::AbortHandle: {
                    AbortHandle handle = transfer->abort_handle();
                    // Aborts from a foreign thread through a copy of the handle. The join makes
                    // sure the abort was issued before the loop below reads on; that loop accepts
                    // chunks that still come out and waits for the error.
                    std::thread([handle] { handle.abort(); }).join();
                    break;
                }
                case How::CancelSlot: {
                    asio::cancellation_signal signal;
                    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
                    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
                    // A coroutine of its own around the read, so that the cancellation slot can be
                    // bound to that one operation and not to the whole test body.
                    auto next = [&]() -> asio::awaitable<mivo::Result<std::optional<std::string>, HttpError>> {
                        co_return co_await transfer->next_chunk();
                    };
                    // The terminal signal travels through the slot into the spawned coroutine and
                    // reaches the waiting `next_chunk`. The cancellation is expected back as an
                    // error value, not as an exception.
                    auto again = co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(next),
                                                         asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
                    if (!again.has_value())
                        co_return again.error();
                    co_return std::nullopt;
                }
            }
            for (;;) {
                auto chunk = co_await transfer->next_chunk();
                if (!chunk.has_value())
                    co_return chunk.error();
                if (!*chunk)
                    co_return std::nullopt;
            }
        });
        // After a drop there is no reader left to receive an error, so that case is judged by the
        // server's view alone.
        if (how != How::Drop) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->kind, HttpError::Kind::Cancelled);
        }
        EXPECT_TRUE(server.wait_clients_gone(1, 10s));
    }
}

// A loopback server for one connection, on a thread of its own, for exchanges the scripted
// server cannot play: `serve` gets the accepted socket and the bytes read past the request head.
class RawServer {
public:
    using Serve = std::function<void(int fd, const std::string& head, std::string rest)>;

    // Binds to port 0, for which the kernel picks a free port, and listens before the thread
    // starts. Once the constructor returns, `url()` is valid and a client can connect even if the
    // thread has not reached `accept4` yet.
    explicit RawServer(Serve serve, int receive_buffer = 0) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)  // inherited by the accepted socket
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_fd_, 4), 0);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::string data;
            char buffer[4096];
            std::size_t end;
            // Reads until the blank line that ends the request head. It can be split between two
            // reads, so the search runs over everything gathered so far. If the client leaves
            // early, the thread ends without calling `serve`.
            while ((end = data.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                data.append(buffer, std::size_t(n));
            }
            // `end` is where the blank line's four bytes start. For "HEAD / HTTP/1.1\r\n\r\nab" it
            // is 15, so the head is the first 19 bytes, terminator included, and `rest` is "ab",
            // body bytes that came along in the same read.
            serve(fd, data.substr(0, end + 4), data.substr(end + 4));
            ::close(fd);
        });
    }
    // The client must be gone first when `serve` waits for it to leave.
    ~RawServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes an accept that never got a client
        // The descriptor is closed after the join because the thread still uses it in `accept4`;
        // closed earlier, its number could be reused for something else in the process.
        thread_.join();
        ::close(listen_fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A write may take just part of the text, so the remainder is sent in further rounds. On an
    // error it gives up silently, and the test then sees a reply that is cut short.
    static void write_all(int fd, std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(fd, text.data(), text.size());
            if (n <= 0)
                return;
            text.remove_prefix(std::size_t(n));
        }
    }
    // Discards whatever still comes and returns at end of stream or on a read error, so it blocks
    // for as long as the client keeps the connection open.
    static void wait_until_closed(int fd) {
        char b[256];
        while (::read(fd, b, sizeof b) > 0) {
        }
    }

private:
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

// The reply to HEAD announces a length it never sends; the transfer ends with the head.
TEST(HttpClient, HeadExpectsNoBody) {
    // Declared before the server, as is usual for what a handler writes to: the server's
    // destructor joins the thread while the variable still exists.
    std::string request_line;
    RawServer server([&](int fd, const std::string& head, std::string) {
        request_line = head.substr(0, head.find("\r\n"));
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-Size: 1000\r\n\r\n");
        // Keeps the connection open, so a client that waited for the announced 1000 bytes would
        // run into its silence limit instead of seeing a close. The client lives in the inner
        // block below so that it is gone before the server's destructor joins this thread.
        RawServer::wait_until_closed(fd);
    });
    {
        Client client = make_client(with_silence(10s));  // the old behaviour waited for the body
        Received got = fetch(client, req(server.url() + "/file", {}, "", "HEAD"));
        // gtest evaluates the streamed message when the check fails, which is when `error` holds a
        // value, so the dereference is not reached otherwise.
        EXPECT_FALSE(got.error.has_value()) << error_text(*got.error);
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(ResponseHead({got.status, got.headers}).header("x-size"), "1000");
        EXPECT_EQ(got.body, "");

        // A HEAD request with a body is refused by `start`. No second connection is made, which
        // matters because the raw server accepts a single one.
        auto with_body = client.start(req(server.url() + "/file", {}, "x", "HEAD"));
        ASSERT_FALSE(with_body.has_value());
        EXPECT_EQ(with_body.error().kind, HttpError::Kind::InvalidRequest);
    }
    EXPECT_EQ(request_line, "HEAD /file HTTP/1.1");
}

// A large body taken in slowly by the server keeps the transfer alive although no reply byte
// arrives for far longer than the silence limit. The server takes the body in small steps (its
// receive buffer is small, so the client's writes follow its pace), then the last part at once
// and replies.
TEST(HttpClient, AnUploadStillGoingOutIsNotSilence) {
    constexpr std::size_t kBody = 24u << 20;
    // At most 64 KiB are taken per 5 ms pause, so 16 MiB need about 256 steps, or at least 1.28 s.
    // That is more than twice the 500 ms silence limit set below, with no reply byte in between.
    constexpr std::size_t kSlowPart = 16u << 20;  // beyond what the socket buffers hold
    std::size_t received = 0;
    RawServer server(
        [&](int fd, const std::string&, std::string rest) {
            // Body bytes that arrived together with the head count as received; without them the
            // loop would wait for more than the client sends.
            received = rest.size();
            std::vector<char> buffer(1 << 20);
            while (received < kBody) {
                const bool slow = received < kSlowPart;
                if (slow)
                    std::this_thread::sleep_for(5ms);
                // In the fast part the request is capped by the buffer's 1 MiB and by what is
                // still missing, so `received` cannot pass `kBody` here.
                ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), slow ? std::size_t(64 << 10) : kBody - received));
                if (n <= 0)
                    return;
                received += std::size_t(n);
            }
            RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        },
        64 << 10);
    Client client = make_client(with_silence(500ms));
    Received got = fetch(client, req(server.url() + "/upload", {}, std::string(kBody, 'u')));
    EXPECT_FALSE(got.error.has_value()) << error_text(*got.error);
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(received, kBody);
}

// A self-signed CA certificate of its own name, as PEM (the test servers' CAs all share one).
std::string other_ca_pem() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from an hour ago to an hour ahead, so small clock differences do not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Points into the certificate and is not freed separately. Using the same name as issuer below
    // is what makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("other test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, ext, -1);
    // `X509_add_ext` stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
    // Signing comes after the fields and the extension are set, because the signature covers them;
    // a later change would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string pem(data, std::size_t(n));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// With a CA bundle set, the system's certificate folder is not trusted beside it. The folder
// libcurl was built with is covered, in a private mount namespace, by one holding a test CA:
// a client without a bundle then trusts that CA (the folder is in use), one with another
// CA's bundle must not.
TEST(HttpClient, TheCaBundleReplacesTheSystemStore) {
    const char* built_in = nullptr;
    const char* built_in_bundle = nullptr;
    {
        // A fresh handle with no options set reports the paths libcurl was built with.
        CURL* easy = curl_easy_init();
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &built_in);
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &built_in_bundle);
        curl_easy_cleanup(easy);
    }
    if (built_in == nullptr)
        GTEST_SKIP() << "libcurl has no built-in certificate folder";
    const std::string folder = built_in;
    // The built-in bundle often lies in that folder: covered too, it holds the other CA only.
    std::string bundle_name;
    // For example, "/etc/ssl/certs/ca-certificates.crt" with the folder "/etc/ssl/certs" gives the
    // name "ca-certificates.crt". A bundle that lies elsewhere leaves the name empty, as the mount
    // does not hide it.
    if (built_in_bundle != nullptr && std::filesystem::path(built_in_bundle).parent_path() == folder)
        bundle_name = std::filesystem::path(built_in_bundle).filename().string();
    // The namespace changes happen in a child process, so the mounts the other tests see stay as
    // they are. The child reports through its exit code: 0 for success, 2 for "cannot be tested
    // here", other values as listed at the final check.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The lambda gives one place to leave from: its locals, servers and temporary folders
        // included, are destroyed on return, before `_exit`, which runs no destructors and none of
        // the parent's exit handlers.
        auto outcome = [&]() -> int {
            // Read before `unshare`, because in a new user namespace the ids appear as the
            // overflow id until the maps are written.
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            // Has to come before the server and the client start their threads: a new user
            // namespace is refused to a process with several threads, and threads started later
            // inherit the private mounts. Root needs no user namespace to mount.
            if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return 2;
            if (uid != 0) {  // map ourselves, so files can still be made
                // The kernel lets an unprivileged process write `gid_map` only after `setgroups`
                // is denied, so the order matters. A map line such as "0 1000 1" makes outside id
                // 1000 appear as 0 inside, for a range of one id.
                std::ofstream("/proc/self/setgroups") << "deny";
                std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
                std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            }
            // Makes the mounts below "/" private first, so that the bind mount further down does
            // not spread to the namespace we came from.
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 2;
            FakeModelServer trusted(over(FakeModelServer::Transport::Tls));
            mivo_testing::TempDir certs;
            mivo_testing::TempDir elsewhere;
            const std::string other = elsewhere.write("other.pem", other_ca_pem()).string();
            {
                FILE* pem = std::fopen(trusted.ca_bundle().c_str(), "r");
                if (pem == nullptr)
                    return 3;
                X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
                std::fclose(pem);
                if (ca == nullptr)
                    return 3;
                char name[16];
                // OpenSSL finds a certificate in such a folder by file name: the subject's hash in
                // eight hex digits, then a running number. A hash of 0x1a2b3c gives "001a2b3c.0";
                // under another name the CA would not be found.
                std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
                X509_free(ca);
                auto text_of = [](const std::string& file) {
                    std::ifstream in(file);
                    std::stringstream text;
                    text << in.rdbuf();
                    return text.str();
                };
                certs.write(name, text_of(trusted.ca_bundle()));
                if (!bundle_name.empty())
                    certs.write(bundle_name, text_of(other));
            }
            // Done once the folder is filled and before the first client exists, so both clients
            // below see the replaced folder.
            if (::mount(certs.path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 2;
            // Two replies, one per client. The second should stay unused, but it lets a client
            // that wrongly trusts the folder succeed and be reported as 5, not as some other
            // error.
            trusted.push(ScriptedReply::stream({"ok"}));
            trusted.push(ScriptedReply::stream({"ok"}));
            // The control run: without proof that the folder is in use, the refusal expected below
            // would say nothing about the bundle replacing it.
            Received control = fetch(make_client(), req(trusted.base_url() + "/x"));
            if (control.error || control.body != "ok")
                return 4;
            ClientSettings settings;
            settings.ca_bundle = other;
            Received got = fetch(make_client(settings), req(trusted.base_url() + "/x"));
            if (!got.error)
                return 5;
            return got.error->kind == HttpError::Kind::Transport ? 0 : 6;
        }();
        ::_exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to interpret, so this is checked before the code
    // is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no CA file, 4: the folder is not in use, 5: the folder was trusted "
                                         "beside the bundle, 6: failed otherwise";
}

TEST(HttpClient, ReadAllStopsAtItsLimit) {
    FakeModelServer server;
    server.push(endless_reply());
    Client client = make_client();
    auto started = client.start(req(server.base_url() + "/x"));
    ASSERT_TRUE(started.has_value());
    auto kind = run<std::optional<HttpError::Kind>>([&]() -> asio::awaitable<std::optional<HttpError::Kind>> {
        Transfer t = std::move(started).value();
        // The limit is 1 MiB, or 16 of the endless reply's 64 KiB pieces. As the body has no end,
        // `read_all` can come back just through the limit or another error.
        auto all = co_await t.read_all(1 << 20);
        if (all.has_value())
            co_return std::nullopt;
        co_return all.error().kind;
    });
    EXPECT_EQ(kind, HttpError::Kind::TooLarge);
    // The transfer was moved into the coroutine and destroyed with it, so the connection must
    // close without an explicit abort.
    EXPECT_TRUE(server.wait_clients_gone(1, 10s));
}

}  // namespace
}  // namespace platform::http

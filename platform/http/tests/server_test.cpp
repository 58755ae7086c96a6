/*
 * Runs a real server on a loopback port and checks what comes back over the wire, once through the
 * project's own client and once through raw sockets where exact bytes or closing matter. Handlers
 * and feeders run as coroutines on the fixture's two threads, while the test body blocks on its
 * own thread; promises, atomics and channels carry signals between them. Tests wait for such a
 * signal before they stop, abort or count, because the outcome depends on which phase the request
 * has reached. The last tests check route tokens without a server.
 */
#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/route_token.hpp"
#include "platform/runtime/race.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A run time of two threads for the server, and blocking helpers for the test's own thread.
class ServerTest : public ::testing::Test {
protected:
    // The guard keeps io_.run() from returning while no work is queued, so the threads are still
    // there when a test starts its server. The threads start in the body, after all members are
    // built.
    ServerTest() : guard_(io_.get_executor()) {
        for (auto& t : threads_)
            t = std::thread([this] { io_.run(); });
    }
    // Without the guard, run() returns once the outstanding work has ended, and the joins wait for
    // that. A coroutine that a test leaves waiting on this context would therefore hang the test
    // here.
    ~ServerTest() override {
        guard_.reset();
        for (auto& t : threads_)
            t.join();
    }

    // The caller owns the Server. Tests declare it after the state its handler captures by
    // reference, so it is destroyed before that state.
    Server start(ServerHandler handler, ServerSettings settings = {}) {
        auto server = Server::start(io_.get_executor(), settings, std::move(handler));
        EXPECT_TRUE(server.has_value());
        return std::move(server).value();
    }

    // Blocks the calling thread until the coroutine finishes on the fixture's threads, and
    // rethrows what it threw. Call it from the test's thread: in a handler it would tie up one of
    // the two threads.
    template <class T>
    T await(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Status 0 with an error means that no head arrived. A nonzero status with an error means that
    // the body broke off, and body then holds what came before the break.
    struct Got {
        unsigned status = 0;
        std::vector<Header> headers;
        std::string body;
        std::optional<HttpError> error;
    };

    Got fetch(const std::string& url, std::string body = {}, std::string method = "POST") {
        Request request;
        request.method = std::move(method);
        request.url = url;
        request.body = std::move(body);
        auto transfer = client_.start(std::move(request));
        EXPECT_TRUE(transfer.has_value());
        return await(receive(std::move(transfer).value()));
    }

    // Takes the transfer by value, so the coroutine frame owns it for the whole read and drops it
    // at the end.
    static asio::awaitable<Got> receive(Transfer transfer) {
        Got got;
        auto head = co_await transfer.head();
        if (!head.has_value()) {
            got.error = head.error();
            co_return got;
        }
        got.status = head->status;
        got.headers = head->headers;
        for (;;) {
            // There are three outcomes: an error ends the read with the partial body kept, an
            // empty optional marks the regular end, and a value is the next piece.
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

    static Client make_client() {
        ClientSettings settings;
        settings.direct = true;
        auto client = Client::create(settings);
        EXPECT_TRUE(client.has_value());
        return std::move(client).value();
    }

    // Declared before guard_, which is built from its executor; members are initialised in this
    // order.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread threads_[2];
    Client client_ = make_client();
};

// Sends raw bytes on one connection and reads until the server closes it.
std::string raw_exchange(unsigned short port, const std::string& bytes) {
    // Only blocking calls are made on this socket, so the context is never run.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer(bytes));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    // This loop has no time limit of its own: it ends only on an error, which includes the end of
    // file after a close. The bytes sent must therefore lead the server to close the connection.
    for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec)
            break;
    }
    return out;
}

// Reports what the server parsed as one line: five bytes posted to /a/b?x=1&y give "POST /a/b
// [x=1&y] complete 5". The optional counter is held by pointer and must outlive the server; it is
// atomic because handlers may run on either thread.
ServerHandler echo_handler(std::atomic<int>* calls = nullptr) {
    return [calls](ServerRequest request) -> asio::awaitable<ServerResponse> {
        if (calls)
            ++*calls;
        std::string state = request.body_state == ServerRequest::BodyState::Complete   ? "complete"
                            : request.body_state == ServerRequest::BodyState::TooLarge ? "too large"
                                                                                        : "broken";
        co_return ServerResponse::text(200, "text/plain",
                                       request.method + " " + std::string(request.path()) + " [" +
                                           std::string(request.query()) + "] " + state + " " +
                                           std::to_string(request.body.size()));
    };
}

TEST_F(ServerTest, AnswersWholeRepliesAndKeepsTheConnectionAlive) {
    Server server = start(echo_handler());
    Got got = fetch(server.base_url() + "/a/b?x=1&y", "hello");
    ASSERT_FALSE(got.error) << error_text(*got.error);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "POST /a/b [x=1&y] complete 5");

    // Two requests pipelined on one connection, the second asking to close: both answered in
    // order, then the server closes.
    const std::string two =
        "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Content-Length 3 is what separates "abc" from the GET after it. A server that read past the
    // third byte, or threw away bytes it had buffered, would lose the second request.
    const std::string out = raw_exchange(server.port(), two);
    const auto first = out.find("POST /one [] complete 3");
    const auto second = out.find("GET /two [] complete 0");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
}

TEST_F(ServerTest, BodiesOverTheLimitReachTheHandlerAsTooLarge) {
    ServerSettings settings;
    settings.body_limit = 1000;
    Server server = start(echo_handler(), settings);
    // The limit is inclusive: 1000 bytes pass whole, while 1001 reach the handler as too large
    // with an empty body. The client still gets a normal reply, not a broken connection.
    EXPECT_EQ(fetch(server.base_url() + "/x", std::string(1000, 'a')).body, "POST /x [] complete 1000");
    Got over = fetch(server.base_url() + "/x", std::string(1001, 'a'));
    EXPECT_EQ(over.body, "POST /x [] too large 0") << (over.error ? error_text(*over.error) : "") << over.status;

    // Without a declared length (chunked), the limit is met while reading.
    std::string chunked = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 190 is 400 bytes. Two chunks make 800 and stay under the limit
    // of 1000, and the third brings the total to 1200 and crosses it.
    for (int i = 0; i < 3; ++i)
        chunked += "190\r\n" + std::string(400, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string out = raw_exchange(server.port(), chunked);
    EXPECT_NE(out.find("POST /c [] too large 0"), std::string::npos) << out;

    // Broken chunk framing: the handler answers, then the connection closes.
    const std::string bad = raw_exchange(
        server.port(), "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    EXPECT_NE(bad.find("POST /b [] broken 0"), std::string::npos) << bad;
}

TEST_F(ServerTest, StreamsChunksInOrderAndBreaksOffOnAbort) {
    struct Case {
        const char* name;
        bool abort;
    };
    for (const Case& c : {Case{"complete", false}, Case{"aborted", true}}) {
        SCOPED_TRACE(c.name);
        const bool abort = c.abort;
        Server server = start([abort](ServerRequest) -> asio::awaitable<ServerResponse> {
            // The Content-Length of 999 is false on purpose. If it were sent, the client would
            // take the wrong length for the body.
            ServerResponse reply = ServerResponse::streamed(201, {{"Content-Type", "text/event-stream"},
                                                                  {"Content-Length", "999"}});
            // This copy refers to the same stream as the one in the reply, so what the feeder
            // sends here goes out as the response body.
            BodyStream stream = *reply.stream;
            // The captures live in the lambda object, not in the coroutine frame. Moving the
            // lambda itself into co_spawn keeps them alive while the feeder is suspended.
            auto feed = [stream, abort]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                    StreamChunk chunk{"piece " + std::to_string(i) + "\n"};
                    auto sent = co_await stream.send(std::move(chunk));
                    // A failed send means that nobody takes the chunks any more, so the feeder
                    // stops.
                    if (!sent.has_value())
                        co_return;
                }
                if (abort) {
                    // The true flag marks this chunk as a break-off, so the client must see an
                    // error where close() alone would give a regular end.
                    StreamChunk cut{"", true};
                    auto sent = co_await stream.send(std::move(cut));
                    sent.ignore();
                }
                stream.close();
            };
            // The feeder runs detached so that the handler can return its reply at once. Awaiting
            // it here would hold the reply back until the whole body had been sent.
            asio::co_spawn(co_await asio::this_coro::executor, std::move(feed), asio::detached);
            co_return reply;
        });
        Got got = fetch(server.base_url() + "/s");
        EXPECT_EQ(got.status, 201u);
        std::string want;
        for (int i = 0; i < 200; ++i)
            want += "piece " + std::to_string(i) + "\n";
        // Both cases expect all 200 pieces: breaking off must not lose what was sent before it.
        // Only the error tells the two cases apart.
        EXPECT_EQ(got.body, want);
        EXPECT_EQ(got.error.has_value(), c.abort);
        ResponseHead head{got.status, got.headers};
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        EXPECT_FALSE(head.header("content-length"));  // the handler's framing header is not sent
    }
}

// A streamed body of known size goes out under its Content-Length: whole when the feeder sends
// that much (more is cut), broken off when it sends less.
TEST_F(ServerTest, StreamsAKnownLengthWithoutChunks) {
    struct Case {
        const char* name;
        int pieces;  // of 100 bytes each
        bool broken;
    };
    for (const Case& c : {Case{"exact", 10, false}, Case{"more than said", 12, false}, Case{"short", 7, true}}) {
        SCOPED_TRACE(c.name);
        const int pieces = c.pieces;
        Server server = start([pieces](ServerRequest) -> asio::awaitable<ServerResponse> {
            ServerResponse reply = ServerResponse::streamed(206, {{"Content-Type", "audio/wav"}}, 2);
            // Setting the length switches the reply from chunked framing to a plain
            // Content-Length, which the header checks below confirm.
            reply.content_length = 1000;
            BodyStream stream = *reply.stream;
            auto feed = [stream, pieces]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < pieces; ++i) {
                    // Each piece has its own letter, so a lost, repeated or swapped piece shows up
                    // in the comparison.
                    StreamChunk chunk{std::string(100, static_cast<char>('a' + i))};
                    auto sent = co_await stream.send(std::move(chunk));
                    if (!sent.has_value())
                        co_return;
                }
                stream.close();
            };
            asio::co_spawn(co_await asio::this_coro::executor, std::move(feed), asio::detached);
            co_return reply;
        });
        Got got = fetch(server.base_url() + "/media", {}, "GET");
        EXPECT_EQ(got.status, 206u);
        ResponseHead head{got.status, got.headers};
        EXPECT_EQ(head.header("content-length"), "1000");
        EXPECT_FALSE(head.header("transfer-encoding"));
        std::string want;
        // Twelve pieces make 1200 bytes, of which the first 1000 arrive ('a' to 'j'). Seven make
        // 700: all of them arrive, and then the client reports an error because 300 are missing.
        for (int i = 0; i < std::min(pieces, 10); ++i)
            want += std::string(100, static_cast<char>('a' + i));
        EXPECT_EQ(got.body, want);
        EXPECT_EQ(got.error.has_value(), c.broken);
    }
}

TEST_F(ServerTest, AClientThatLeavesClosesTheStreamForItsFeeder) {
    std::promise<void> feeder_saw_closed;
    auto saw = feeder_saw_closed.get_future();
    Server server = start([&feeder_saw_closed](ServerRequest) -> asio::awaitable<ServerResponse> {
        ServerResponse reply = ServerResponse::streamed(200, {});
        BodyStream stream = *reply.stream;
        auto feed = [stream, &feeder_saw_closed]() mutable -> asio::awaitable<void> {
            // The feeder has no end of its own; only a failed send stops it. The promise tells the
            // test that this happened.
            for (;;) {
                StreamChunk chunk{std::string(16384, 'z')};
                auto sent = co_await stream.send(std::move(chunk));
                if (!sent.has_value()) {
                    feeder_saw_closed.set_value();
                    co_return;
                }
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, std::move(feed), asio::detached);
        co_return reply;
    });
    Request request;
    request.url = server.base_url() + "/endless";
    auto transfer = client_.start(request);
    ASSERT_TRUE(transfer.has_value());
    // Owns the transfer, so that finishing the coroutine is what ends the connection. It stops at
    // 1 MiB, which is 64 of the feeder's 16384-byte chunks; the last chunk read may overshoot,
    // hence the >= below.
    auto read_some = [](Transfer t) -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        while (total < (1u << 20)) {
            auto chunk = co_await t.next_chunk();
            if (!chunk.has_value() || !*chunk)
                break;
            total += (*chunk)->size();
        }
        co_return total;  // the transfer is dropped here: the client leaves
    };
    EXPECT_GE(await(read_some(std::move(transfer).value())), 1u << 20);
    // Also keeps the promise alive until the feeder, which holds a reference to it, has reported.
    saw.wait();
}

TEST_F(ServerTest, StoppingDropsConnectionsAndAbandonsTheirRequests) {
    std::promise<void> entered;
    auto in_handler = entered.get_future();
    std::promise<void> unwound;
    auto handler_unwound = unwound.get_future();
    Server server = start([&](ServerRequest) -> asio::awaitable<ServerResponse> {
        // Its destructor runs when the handler's frame is torn down, so the promise is fulfilled
        // even though the handler never gets past its wait.
        struct Unwind {
            std::promise<void>* p;
            ~Unwind() { p->set_value(); }
        } guard{&unwound};
        runtime::Channel<int> never(1);
        entered.set_value();
        auto got = co_await never.receive();  // waits until the server abandons the request
        got.ignore();
        co_return ServerResponse::text(200, "", "unexpected");
    });
    const std::string url = server.base_url() + "/wait";
    // fetch blocks until the request ends, so it runs on another thread while this one stops the
    // server.
    auto pending = std::async(std::launch::async, [&] { return fetch(url); });
    // Stopping earlier could drop the request before the handler was entered, and the wait for its
    // unwinding would then never end.
    in_handler.wait();
    server.stop();
    handler_unwound.wait();
    Got got = pending.get();
    EXPECT_TRUE(got.error.has_value());
    // Status 0 shows that no head was received, so the "unexpected" reply did not get out.
    EXPECT_EQ(got.status, 0u);

    // The port is closed: a new request is refused.
    Got after = fetch(url);
    EXPECT_TRUE(after.error.has_value());
}

// A connected raw socket whose reads give up after a generous while (so a fault fails the test
// instead of hanging it).
struct RawConnection {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};

    explicit RawConnection(unsigned short port) {
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        // Sixty seconds. When it runs out, recv returns -1 with an errno other than ECONNRESET,
        // and read_to_end reports closed as false.
        const timeval limit{60, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const std::string& bytes) {
        // Write errors are dropped because the server may already have closed the connection; the
        // read that follows shows the outcome.
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
    }
    // Everything until the server closes; `closed` is false when the read gave up instead.
    // (recv itself: the socket's own wait would outlast the receive limit.)
    std::string read_to_end(bool* closed = nullptr) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // A reset counts as closed too: a server that closes with unread input pending may
            // cause a reset instead of an orderly end.
            if (closed)
                *closed = n == 0 || errno == ECONNRESET;
            return out;
        }
    }
};

// A stranger's request is answered from its head: its body is never read, however large it says
// it is, and the handler never sees it.
TEST_F(ServerTest, AHeadCheckAnswersBeforeTheBody) {
    std::atomic<int> calls = 0;
    ServerSettings settings;
    // Exactly the 67108864 bytes that the stranger declares. The limit is inclusive, so the 404
    // comes from the head check and not from an oversized body.
    settings.body_limit = 64u << 20;
    settings.head_check = [](const ServerRequest& head) -> std::optional<ServerResponse> {
        // An empty optional lets the request go on to the body and the handler; a response ends it
        // here.
        if (head.path().starts_with("/ok")) return std::nullopt;
        return ServerResponse::text(404, "text/plain", "no such place");
    };
    Server server = start(echo_handler(&calls), settings);

    RawConnection stranger(server.port());
    // Only 1000 of the declared bytes are sent. A server that waited for the rest would not answer
    // at once.
    stranger.send("POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n" + std::string(1000, 'a'));
    bool closed = false;
    const std::string out = stranger.read_to_end(&closed);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 404")) << out;
    EXPECT_TRUE(out.ends_with("no such place")) << out;
    EXPECT_TRUE(closed);
    EXPECT_EQ(calls, 0);

    Got got = fetch(server.base_url() + "/ok", "hello");
    EXPECT_EQ(got.body, "POST /ok [] complete 5");
    EXPECT_EQ(calls, 1);
}

// A connection that sends nothing, half a head or half a body is closed once its time is up,
// without reaching the handler.
TEST_F(ServerTest, SlowConnectionsAreClosedAfterTheirTime) {
    std::atomic<int> calls = 0;
    ServerSettings settings;
    // Short limits let each case end quickly, far inside the 60 seconds that RawConnection allows.
    settings.idle_limit = 200ms;
    settings.head_limit = 200ms;
    settings.body_time_limit = 200ms;
    Server server = start(echo_handler(&calls), settings);
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"half a head", "POST /x HTTP/1.1\r\nHo"},
        {"half a body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection slow(server.port());
        slow.send(c.sent);
        bool closed = false;
        // The server closes without a word: not even an error status is sent.
        EXPECT_EQ(slow.read_to_end(&closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(calls, 0);
}

// At its limit a server pushes out the connection idle longest to take a new one, and closes a
// new one when every kept connection is busy.
TEST_F(ServerTest, KeepsAtMostItsLimitOfConnections) {
    constexpr int kLimit = 4;
    ServerSettings settings;
    settings.max_connections = kLimit;
    std::atomic<int> entered = 0;
    // Holds the /hold handlers until the test puts in one value for each of them.
    runtime::Channel<int> release(kLimit);
    Server server = start(
        [&](ServerRequest request) -> asio::awaitable<ServerResponse> {
            if (request.path() == "/hold") {
                ++entered;
                auto got = co_await release.receive();
                got.ignore();
            }
            co_return ServerResponse::text(200, "text/plain", "done");
        },
        settings);

    std::vector<std::unique_ptr<RawConnection>> idle;
    // Opened one after another, so front() has been idle longest.
    for (int i = 0; i < kLimit; ++i)
        idle.push_back(std::make_unique<RawConnection>(server.port()));
    // This is the fifth connection with a limit of four, so it gets in only by pushing one out.
    EXPECT_EQ(fetch(server.base_url() + "/now").body, "done");
    bool closed = false;
    EXPECT_EQ(idle.front()->read_to_end(&closed), "");  // the oldest went
    EXPECT_TRUE(closed);
    // Closes the remaining idle connections, so that the held requests below take up the places.
    idle.clear();

    std::vector<std::future<Got>> held;
    for (int i = 0; i < kLimit; ++i)
        held.push_back(std::async(std::launch::async, [&] { return fetch(server.base_url() + "/hold"); }));
    // Every place must be busy before the next connection comes. With fewer handlers entered, a
    // connection might still count as idle and be pushed out instead.
    while (entered < kLimit)
        std::this_thread::sleep_for(10ms);
    RawConnection refused(server.port());
    refused.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
    closed = false;
    EXPECT_EQ(refused.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
    for (int i = 0; i < kLimit; ++i)
        ASSERT_TRUE(release.try_send(1).has_value());
    // The held requests still complete, so turning the extra connection away did not disturb them.
    for (auto& h : held)
        EXPECT_EQ(h.get().body, "done");
}

// A client that leaves cancels its request's token, whether the handler is still working or a
// streamed reply's feeder has nothing to send (its channel is closed too).
TEST_F(ServerTest, AClientThatLeavesCancelsItsRequest) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "while streaming" : "while handling");
        std::promise<void> entered;
        std::promise<void> saw_gone;
        // Kept outside the handler so that the registration outlives it: while streaming, the
        // handler has returned long before the client leaves.
        std::optional<runtime::CancelRegistration> noted;
        std::optional<BodyStream> feeder_end;
        Server server = start([&, streamed](ServerRequest request) -> asio::awaitable<ServerResponse> {
            noted = request.gone.on_cancel([&saw_gone] { saw_gone.set_value(); });
            if (streamed) {
                // Nothing is ever fed: an upstream that never speaks.
                ServerResponse reply = ServerResponse::streamed(200, {});
                feeder_end = *reply.stream;
                entered.set_value();
                co_return reply;
            }
            runtime::Channel<int> wake(1);
            // Turns the cancellation into a wake-up: the callback closes the channel, which ends
            // the receive below. The captured copy refers to the same channel.
            runtime::CancelRegistration woken = request.gone.on_cancel([wake]() mutable { wake.close(); });
            entered.set_value();
            auto got = co_await wake.receive();
            got.ignore();
            co_return ServerResponse::text(200, "", "late");
        });
        Request request;
        request.url = server.base_url() + "/wait";
        auto transfer = client_.start(request);
        ASSERT_TRUE(transfer.has_value());
        entered.get_future().wait();
        // Once the head is here, the handler has returned and the reply is being streamed, so the
        // abort falls in the phase this case is about.
        if (streamed) {
            auto head = await([](Transfer& t) -> asio::awaitable<bool> { co_return (co_await t.head()).has_value(); }(*transfer));
            EXPECT_TRUE(head);
        }
        transfer->abort();
        saw_gone.get_future().wait();
        if (streamed) {
            // Polled, because the token's callback may run before the stream is closed. The feeder
            // has no pending send that could report it.
            while (!feeder_end->is_closed())
                std::this_thread::sleep_for(10ms);
        }
        // Drops the callback while saw_gone, to which it refers, still exists.
        noted.reset();
    }
}

TEST(RouteToken, IsSixtyFourFreshLowercaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        RouteToken token = RouteToken::generate();
        ASSERT_EQ(token.text().size(), 64u);
        for (char c : token.text())
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token.text();
        // Both halves are version-4 UUIDs (version nibble 4, variant 10xx).
        EXPECT_EQ(token.text()[12], '4');
        // The second half starts at digit 32, so its version digit is at 44.
        EXPECT_EQ(token.text()[32 + 12], '4');
        EXPECT_NE(std::string("89ab").find(token.text()[16]), std::string::npos);
        seen.insert(token.text());
    }
    // A set keeps duplicates once, so a repeated token would leave fewer than 50.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RouteToken, RouteRestNeedsTheExactToken) {
    const RouteToken token = RouteToken::generate();
    const std::string t = token.text();
    std::string other = t;
    // Changes just the last digit, and always to a different one: '0' becomes '1' and anything
    // else becomes '0'. A comparison that stopped early would miss it.
    other[63] = other[63] == '0' ? '1' : '0';
    struct Case {
        std::string path;
        std::optional<std::string> rest;
    };
    // An empty rest is a match with nothing after the token, which differs from no match at all.
    // The cut-off tokens show that a prefix of 63 or 32 digits is not enough.
    const Case cases[] = {
        {"/m/" + t, ""},
        {"/m/" + t + "/", "/"},
        {"/m/" + t + "/anthropic/v1/messages", "/anthropic/v1/messages"},
        {"/m/" + other, std::nullopt},
        {"/m/" + t.substr(0, 63), std::nullopt},
        {"/x/" + t, std::nullopt},
        {"/m/" + t.substr(0, 32), std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto rest = route_rest(c.path, "/m/", token);
        // Stops the test on a mismatch, so that c.rest is read below only when it holds a value.
        ASSERT_EQ(rest.has_value(), c.rest.has_value());
        if (rest) {
            EXPECT_EQ(*rest, *c.rest);
        }
    }
    EXPECT_TRUE(token.matches(t));
    EXPECT_FALSE(token.matches(other));
    EXPECT_FALSE(token.matches(t + "0"));
}

}  // namespace
}  // namespace platform::http

#include "platform/http/client.hpp"

#include <chrono>
#include <functional>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"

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
    auto future = asio::co_spawn(io, body(), asio::use_future);
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    return future.get();
}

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

struct Received {
    unsigned status = 0;
    std::vector<Header> headers;
    std::string body;
    std::optional<HttpError> error;  // the error that ended the transfer, if one did
};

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

Received fetch(const Client& client, Request request) {
    auto transfer = client.start(std::move(request));
    EXPECT_TRUE(transfer.has_value());
    return run<Received>([&]() { return receive(std::move(transfer).value()); });
}

TEST(HttpClient, StreamsHeadAndBodyOverPlainAndTls) {
    for (auto transport : {FakeModelServer::Transport::Plain, FakeModelServer::Transport::Tls}) {
        SCOPED_TRACE(transport == FakeModelServer::Transport::Tls ? "tls" : "plain");
        FakeModelServer server(over(transport));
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
        ResponseHead head{got.status, got.headers};
        EXPECT_EQ(head.header("x-trace"), "abc");
    }
}

TEST(HttpClient, TlsWithoutTheTestCaIsRefused) {
    FakeModelServer server(over(FakeModelServer::Transport::Tls));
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
        EXPECT_EQ(error_text(started.error()).find("sk-secret"), std::string::npos);
    }
}

TEST(HttpClient, ErrorStatusesKeepTheirHeadersAndBody) {
    FakeModelServer server;
    server.push(ScriptedReply::text(429, "slow down", {{"Retry-After", "7"}}));
    Client client = make_client();
    auto transfer = client.start(req(server.base_url() + "/x"));
    ASSERT_TRUE(transfer.has_value());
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
        std::optional<FakeModelServer> server;
        if (c.reply) {
            server.emplace();
            server->push(*c.reply);
            url = server->base_url() + "/x";
        } else {
            FakeModelServer closed;
            url = closed.base_url() + "/x";  // the port is free again once it is gone
        }
        Client client = make_client(with_silence(200ms));
        Received got = fetch(client, req(url));
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->kind, c.kind) << error_text(*got.error);
        EXPECT_FALSE(error_text(*got.error).empty());
        EXPECT_EQ(got.body, c.body_before_error);
    }
}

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
    std::size_t sent_while_idle = server.body_bytes_sent();
    // Socket buffers hold a few MiB at most; an unpaused loopback download moves far more.
    EXPECT_LT(sent_while_idle, 32u << 20);

    // Reading again resumes the same transfer.
    read = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        while (total < (64u << 20)) {
            auto chunk = co_await transfer.next_chunk();
            if (!chunk.has_value() || !*chunk)
                break;
            total += (*chunk)->size();
        }
        co_return total;
    });
    EXPECT_GE(read, 64u << 20);
    transfer.abort();
    EXPECT_TRUE(server.wait_clients_gone(1, 10s));
}

TEST(HttpClient, DroppingOrCancellingStopsTheDownload) {
    enum class How { Drop, AbortHandle, CancelSlot };
    for (How how : {How::Drop, How::AbortHandle, How::CancelSlot}) {
        SCOPED_TRACE(int(how));
        FakeModelServer server;
        ScriptedReply reply = endless_reply();
        if (how == How::CancelSlot) {
            reply = ScriptedReply::stream({"first"});
            reply.ending = ScriptedReply::Ending::Stall;
        }
        server.push(reply);
        Client client = make_client();
        auto started = client.start(req(server.base_url() + "/x"));
        ASSERT_TRUE(started.has_value());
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
                    std::thread([handle] { handle.abort(); }).join();
                    break;
                }
                case How::CancelSlot: {
                    asio::cancellation_signal signal;
                    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
                    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
                    auto again = co_await asio::co_spawn(
                        co_await asio::this_coro::executor,
                        [&]() -> asio::awaitable<mivo::Result<std::optional<std::string>, HttpError>> {
                            co_return co_await transfer->next_chunk();
                        },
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
        if (how != How::Drop) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->kind, HttpError::Kind::Cancelled);
        }
        EXPECT_TRUE(server.wait_clients_gone(1, 10s));
    }
}

TEST(HttpClient, ReadAllStopsAtItsLimit) {
    FakeModelServer server;
    server.push(endless_reply());
    Client client = make_client();
    auto started = client.start(req(server.base_url() + "/x"));
    ASSERT_TRUE(started.has_value());
    auto kind = run<std::optional<HttpError::Kind>>([&]() -> asio::awaitable<std::optional<HttpError::Kind>> {
        Transfer t = std::move(started).value();
        auto all = co_await t.read_all(1 << 20);
        if (all.has_value())
            co_return std::nullopt;
        co_return all.error().kind;
    });
    EXPECT_EQ(kind, HttpError::Kind::TooLarge);
    EXPECT_TRUE(server.wait_clients_gone(1, 10s));
}

}  // namespace
}  // namespace platform::http

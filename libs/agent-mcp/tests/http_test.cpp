/*
 * Runs the HTTP transport against a local fake server and checks both ends: the outcome the caller
 * gets and the requests the server recorded. Most tests install a handler that scripts replies by
 * request index, then run a coroutine that builds a transport and sends one or more requests, and
 * look at the server's record after it has finished. They cover session and protocol headers,
 * event streams, size limits, timeouts, TLS, proxies and the removal of secrets from error texts.
 * Order matters in the transport itself: the session id comes from a response, the protocol
 * version is set after initialize, and close ends the session.
 */
#include "agent_mcp/http.hpp"

#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mivo_testing/fake_mcp_http_server.hpp"
#include "agent_mcp/rpc.hpp"
#include "test_support.hpp"

namespace agent_mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mivo_testing::FakeMcpHttpServer;
using mivo_testing::McpHttpReply;
using mivo_testing::RecordedRequest;
using nlohmann::json;
using testing_support::expect_eq;
using testing_support::expect_true;
using testing_support::run_async;
using testing_support::unused_loopback_port;
using Outcome = mivo::Result<json, McpError>;

// An upper bound for replies that should come at once. It is long so that a slow machine does not
// turn into a test failure; a passing test does not wait for it.
constexpr std::chrono::milliseconds kPatient = 30s;

// Throws when the configuration is refused. The fatal gtest assertions return without a value, so
// they cannot be used in a function that returns a transport.
HttpTransport made(const std::string& url, HeaderPairs headers = {}, std::vector<std::string> secrets = {},
                   HttpSettings settings = {}) {
    auto transport = HttpTransport::create(url, headers, std::move(secrets), 10s, std::move(settings));
    if (!transport.has_value())
        throw std::runtime_error(transport.error().display());
    return std::move(transport).value();
}

// The JSON library writes object keys in sorted order, so "result" comes last. The size test below
// relies on this when it inserts text just before the end.
std::string reply_text(const json& result, int id = 1) {
    return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
}

// One request "x" to a server that answers it with `reply`; the outcome.
Outcome answered_by(McpHttpReply reply, std::chrono::milliseconds timeout = kPatient,
                    std::vector<std::string> secrets = {}) {
    FakeMcpHttpServer server;
    // The reply is captured by copy and given to the first request alone. Anything sent after that
    // gets the server's default answer.
    server.set_handler([reply](const RecordedRequest&, std::size_t index) -> std::optional<McpHttpReply> {
        if (index == 0)
            return reply;
        return std::nullopt;
    });
    // The server is a local object that outlives this call, and run_async returns after the
    // coroutine has produced its outcome, so capturing by reference is sound.
    return run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
        HttpTransport transport = made(server.url(), {}, secrets);
        co_return co_await transport.request("x", json::object(), timeout);
    });
}

TEST(HttpTransport, CarriesTheSessionAndProtocolAndEndsTheSessionWithADelete) {
    FakeMcpHttpServer server;
    // The last two names differ only in case and so are the same header. The later value replaces
    // the earlier one, and the server must see just "two".
    const HeaderPairs configured = {{"Authorization", "Bearer t0ken-abc"}, {"X-Team", "one"}, {"x-team", "two"}};
    auto ids = run_async([&](asio::any_io_executor) -> asio::awaitable<std::vector<std::uint64_t>> {
        HttpTransport transport = made(server.url(), configured, {"t0ken-abc"});
        // Reading next_id() does not use up the number: it gives 1 here, and the initialize
        // request is then sent with id 1.
        std::vector<std::uint64_t> seen{transport.next_id()};
        Outcome init = co_await transport.request("initialize", rpc::initialize_params(), kPatient);
        expect_true(init.has_value());
        // The session id comes from the response to initialize and is already in place when
        // request() returns.
        expect_eq(transport.session_id(), std::optional<std::string>("fake-session-1"));
        // The transport does not read the version out of the reply; the caller has to set it. From
        // here on it goes with each POST.
        transport.set_protocol("2025-06-18");
        auto notified = co_await transport.notify("notifications/initialized", json::object());
        expect_true(notified.has_value());
        const json echo = {{"name", "echo"}, {"arguments", {{"text", "hi"}}}};
        Outcome call = co_await transport.request("tools/call", echo,
                                                  kPatient);
        expect_true(call.has_value());
        seen.push_back(transport.next_id());
        // Sends the DELETE and forgets the session. The second close below then finds no session
        // and sends nothing, so the server counts four requests and not five.
        co_await transport.close();
        expect_true(!transport.session_id().has_value());
        co_await transport.close();  // nothing more to end
        co_return seen;
    });
    // Initialize used id 1 and the tool call id 2, so the next is 3. The notification in between
    // took none.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3}));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const RecordedRequest& init = requests[0];
    EXPECT_EQ(init.method, "POST");
    EXPECT_EQ(init.target, "/mcp");
    EXPECT_EQ(mivo_testing::body_json(init)["id"], 1);
    EXPECT_FALSE(init.header("mcp-session-id"));
    EXPECT_FALSE(init.header("mcp-protocol-version"));
    EXPECT_EQ(init.header("authorization"), "Bearer t0ken-abc");
    EXPECT_EQ(init.headers_named("x-team"), std::vector<std::string>{"two"});
    EXPECT_EQ(init.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(init.header("content-type"), "application/json");
    // The literal includes a version number, so a change to the version that is sent has to be
    // made here as well.
    EXPECT_EQ(init.header("user-agent"), "mivo-agent-mcp/5.15.28");
    // Index 1 is the notification and index 2 the tool call. Both carry the session, though just
    // one of them expects a reply.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(requests[i].header("mcp-session-id"), "fake-session-1");
        EXPECT_EQ(requests[i].header("mcp-protocol-version"), "2025-06-18");
    }
    // A message without an id is what makes it a notification in JSON-RPC; with an id the server
    // would have to answer it.
    EXPECT_FALSE(mivo_testing::body_json(requests[1]).contains("id"));
    EXPECT_EQ(mivo_testing::body_json(requests[2])["id"], 2);
    const RecordedRequest& end = requests[3];
    EXPECT_EQ(end.method, "DELETE");
    EXPECT_EQ(end.header("mcp-session-id"), "fake-session-1");
    // The configured headers go with the DELETE too, since a server that asks for authorization
    // would otherwise refuse to end the session.
    EXPECT_EQ(end.header("authorization"), "Bearer t0ken-abc");
    EXPECT_TRUE(end.body.empty());
}

TEST(HttpTransport, ReadsEventStreamsAndJsonReplies) {
    const json ok = {{"ok", true}};
    // Replaces the whole header list, so the content type under test is the one header set on the
    // reply.
    auto sse = [](std::vector<std::string> texts, std::string type = "text/event-stream") {
        McpHttpReply reply = McpHttpReply::stream(std::move(texts));
        reply.headers = {{"Content-Type", type}};
        return reply;
    };
    auto json_body = [](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
        McpHttpReply reply = McpHttpReply::json(200, std::move(body));
        reply.headers = std::move(headers);
        return reply;
    };
    // Sent one byte at a time, this splits the two bytes of the accented letter and the CR LF
    // pairs. Decoding each piece on its own would damage the letter or miss the blank line that
    // ends the event.
    McpHttpReply bytewise = sse({"data: " + reply_text({{"t", "caf\xC3\xA9"}}) + "\r\n\r\n"});
    bytewise.split_every_byte = true;
    // At least 307200 bytes, with quotes, line feeds and a two-byte letter, so the payload is
    // escaped in transit and has to come back unchanged.
    std::string large;
    while (large.size() < (300u << 10))
        large += "line \"q\"\n\xC3\xA9 ";
    const std::string other = "data: " + reply_text({{"text", large + "2"}}, 2) + "\n\n";
    // Our reply is followed by one with id 3, which must not replace it. In the table the pieces
    // are cut at byte 5000 of the first event and 7 bytes into the second, so no cut between
    // pieces falls on the end of an event.
    const std::string ours = "data: " + reply_text({{"text", large}}) + "\n\ndata: " + reply_text(3, 3) + "\n\n";
    // Matching by id depends on the form of the reply. In a stream the id must be the number 1:
    // the text "1", other ids, notifications and data that is not JSON are skipped. In a JSON
    // array an entry with id 1 and a method is a request from the server and is passed over. A
    // single JSON object is accepted even with id 9. The content type is compared with regard to
    // case, so the upper-case one is read as JSON.
    struct Case {
        const char* name;
        McpHttpReply reply;
        json result;
    } cases[] = {
        {"stream with a charset", sse({"data: " + reply_text(ok) + "\n\n"}, "text/event-stream; charset=utf-8"), ok},
        {"blanks after data:, several data lines", sse({"data:    {\"id\":1,\n", "data: \"result\":{\"ok\":true}}\n\n"}), ok},
        {"comments, notifications and other ids first",
         sse({": hello\n\n", "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
              "data: " + reply_text("other", 2) + "\n\n", "data: {\"id\":\"1\",\"result\":\"text id\"}\n\n",
              "data: not json\n\n", "event: message\ndata: " + reply_text(ok) + "\n\n"}),
         ok},
        {"every byte its own piece", bytewise, json{{"t", "caf\xC3\xA9"}}},
        {"large replies, another id's first",
         sse({other.substr(0, 5000), other.substr(5000) + ours.substr(0, 7), ours.substr(7)}), json{{"text", large}}},
        {"upper-case content type is JSON", json_body(reply_text(ok), {{"Content-Type", "TEXT/EVENT-STREAM"}}), ok},
        {"no content type is JSON", json_body(reply_text(ok), {}), ok},
        {"one JSON object is the reply whatever its id", json_body(reply_text(ok, 9), {{"Content-Type", "application/json"}}),
         ok},
        {"an array is searched by id",
         json_body("[" + reply_text("no", 5) + ",{\"id\":1,\"method\":\"ping\"}," + reply_text(ok) + "]",
                   {{"Content-Type", "application/json"}}),
         ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new server and a new transport, so the request id is 1 each time, which
        // is what reply_text assumes.
        Outcome got = answered_by(c.reply);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, c.result);
    }
}

TEST(HttpTransport, FailuresOfTheReply) {
    const std::string secret = "sk-proj-abcdef123456";
    // The target must not be contacted. The 302 itself is the error, so configured headers are not
    // carried on to another address.
    McpHttpReply redirect = McpHttpReply::empty(302);
    redirect.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    // The second piece stops in the middle of a JSON text and the connection then closes early.
    // The "stream ends first" row differs: there the stream finishes properly, just without our
    // reply.
    McpHttpReply dies = McpHttpReply::stream({"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n\n", "data: {\"id\""});
    dies.ending = McpHttpReply::Ending::CloseEarly;
    // The body is trimmed before it goes into the message, and a blank one leaves out the colon as
    // well. Of the 500 letters in the long body 200 are kept. An empty body with status 200 is a
    // protocol error, because the status alone is no reply.
    struct Case {
        const char* name;
        McpHttpReply reply;
        std::string error;
    } cases[] = {
        {"redirects are not followed", redirect, "http error: the server answered 302 Found"},
        {"500 with a word", McpHttpReply::json(500, "  oops \n"), "http error: the server answered 500 Internal Server Error: oops"},
        {"500 with blanks", McpHttpReply::json(500, "  \n "), "http error: the server answered 500 Internal Server Error"},
        {"a secret in the body", McpHttpReply::json(401, "bad key " + secret),
         "http error: the server answered 401 Unauthorized: bad key ***"},
        {"a long body is cut", McpHttpReply::json(404, std::string(500, 'z')),
         "http error: the server answered 404 Not Found: " + std::string(200, 'z')},
        {"empty body", McpHttpReply::empty(200), "protocol error: the reply was not JSON"},
        {"array without the id", McpHttpReply::json(200, "[" + reply_text(1, 4) + "]"),
         "protocol error: a reply had neither result nor error"},
        {"stream ends first", McpHttpReply::stream({"data: " + reply_text(1, 4) + "\n\n"}),
         "connection to the server was lost: the event stream ended before the reply"},
        {"error reply with a secret",
         McpHttpReply::json(200, R"({"id":1,"error":{"code":-32602,"message":"no )" + secret + R"("}})"),
         "the server returned an error (-32602): no ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The secret is registered with the transport, which replaces it in the text of HTTP
        // errors and of JSON-RPC errors alike.
        Outcome got = answered_by(c.reply, kPatient, {secret});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.error);
    }
    Outcome broken = answered_by(dies);
    ASSERT_FALSE(broken.has_value());
    // A broken connection counts as an HTTP failure. Only the kind is compared, and the text is
    // printed if the check fails.
    EXPECT_EQ(broken.error().kind(), McpError::Kind::Http) << broken.error().display();
}

TEST(HttpTransport, RepliesUpToTheCapAreRead) {
    // This is {"id":1,"jsonrpc":"2.0","result":""}, 36 bytes long.
    const std::string frame = reply_text("");
    // Builds a valid reply of exactly the given size. The last two characters of the frame are the
    // closing quote and brace, so the filler goes in at offset 34, inside the empty string. The
    // size must be at least 36, or the unsigned subtraction wraps around.
    auto body_of = [&](std::size_t bytes) {
        std::string body = frame;
        body.insert(body.size() - 2, std::string(bytes - frame.size(), 'x'));
        return body;
    };
    // The limit is inclusive: a body of exactly this size is accepted, and one more byte is
    // refused.
    const std::size_t cap = HttpTransport::kMaxReplyBytes;
    Outcome exact = answered_by(McpHttpReply::json(200, body_of(cap)));
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    // The result is the filler alone, 16777216 - 36 = 16777180 characters.
    EXPECT_EQ(exact->get_ref<const std::string&>().size(), cap - frame.size());

    Outcome over = answered_by(McpHttpReply::json(200, body_of(cap + 1)));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), "the server's reply was too large (over 16777216 bytes)");

    // An event that never ends grows the pending text past the cap.
    McpHttpReply endless = McpHttpReply::stream({"data: \"", std::string(cap / 2, 'y'), std::string(cap / 2, 'y'), "y"});
    // The pieces add up to 7 + cap + 1 bytes without a line end. No event is ever complete, so a
    // limit checked on finished events alone would let this text grow without bound.
    Outcome pending = answered_by(endless);
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error(), McpError::too_large(cap));
}

TEST(HttpTransport, AnswersAPingInsideTheStreamOnASecondExchange) {
    FakeMcpHttpServer server;
    server.set_handler([&](const RecordedRequest& request, std::size_t index) -> std::optional<McpHttpReply> {
        // Only the first request gets the scripted stream. The second one is the client's answer
        // to the ping and takes the default reply.
        if (index != 0)
            return std::nullopt;
        // The ping arrives while our own request is still waiting. A client that answered pings
        // after the stream had ended would wait here until its timeout, because the final piece is
        // held back until a second request has come in.
        McpHttpReply reply = McpHttpReply::stream({"data: {\"id\":\"srv-1\",\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n\n"});
        reply.headers.emplace_back("Mcp-Session-Id", "s-42");
        // The reply follows only once the answer has arrived on a second connection.
        reply.pieces.push_back({"data: " + reply_text("pong seen") + "\n\n", 2});
        (void)request;
        return reply;
    });
    Outcome got = run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
        HttpTransport transport = made(server.url());
        co_return co_await transport.request("x", json::object(), kPatient);
    });
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, "pong seen");
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The id is the server's own text id, returned unchanged, and the result is an empty object.
    EXPECT_EQ(mivo_testing::body_json(requests[1]), json::parse(R"({"id":"srv-1","jsonrpc":"2.0","result":{}})"));
    // The session id is taken from the response head, so it is already in use for a message sent
    // while that same response is still being read.
    EXPECT_EQ(requests[1].header("mcp-session-id"), "s-42");
}

TEST(HttpTransport, ATimeoutSendsNothingMore) {
    // Two ways to be late: here no response head arrives in time. In the second case the head and
    // a comment arrive and then nothing more, so the limit has to cover reading the body and not
    // just the wait for the first byte.
    McpHttpReply slow_head = McpHttpReply::empty(200);
    slow_head.delay = 60s;
    McpHttpReply stalled = McpHttpReply::stream({": waiting\n\n"});
    stalled.ending = McpHttpReply::Ending::Stall;
    for (const McpHttpReply& reply : {slow_head, stalled}) {
        FakeMcpHttpServer server;
        server.set_handler([&](const RecordedRequest&, std::size_t) -> std::optional<McpHttpReply> { return reply; });
        Outcome got = run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
            HttpTransport transport = made(server.url());
            co_return co_await transport.request("initialize", json::object(), 1500ms);
        });
        ASSERT_FALSE(got.has_value());
        // The error reports whole seconds, rounded down: 1500 ms becomes 1.
        EXPECT_EQ(got.error(), McpError::timeout(1));
        // Just the original POST. A timed-out request is followed by neither a retry nor a cancel
        // message.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpTransport, CloseGivesUpOnAServerThatNeverAnswersTheDelete) {
    FakeMcpHttpServer server;
    server.set_handler([](const RecordedRequest& request, std::size_t) -> std::optional<McpHttpReply> {
        // Initialize gets the default answer, which brings a session id. Without a session close()
        // would have no DELETE to send.
        if (request.method != "DELETE")
            return std::nullopt;
        McpHttpReply never = McpHttpReply::empty(200);
        never.delay = 600s;
        return never;
    });
    HttpSettings quick;
    // Far below the 600 s delay of the reply, so a close() that ignored its own limit would hold
    // the test up for minutes.
    quick.close_timeout = 500ms;
    auto session = run_async([&](asio::any_io_executor) -> asio::awaitable<std::optional<std::string>> {
        HttpTransport transport = made(server.url(), {}, {}, quick);
        Outcome init = co_await transport.request("initialize", rpc::initialize_params(), kPatient);
        init.ignore();
        co_await transport.close();
        co_return transport.session_id();
    });
    // The session is forgotten even though the server did not confirm its end.
    EXPECT_FALSE(session.has_value());
    // close() may give up before the server has recorded the DELETE, so the test waits for the
    // second request instead of reading the list at once.
    ASSERT_TRUE(server.wait_requests(2, 30s));
    EXPECT_EQ(server.requests()[1].method, "DELETE");
}

TEST(HttpTransport, SessionIdsAreTakenFromAnyResponseThatCarriesAVisibleOne) {
    FakeMcpHttpServer server;
    server.set_handler([&](const RecordedRequest& request, std::size_t index) -> std::optional<McpHttpReply> {
        // A body without an id gives null here instead of an exception.
        const json id = mivo_testing::body_json(request).value("id", json());
        McpHttpReply reply = server.result_reply(id, index);
        if (index == 0)
            reply.headers.emplace_back("Mcp-Session-Id", "first");
        if (index == 1)
            reply.headers.emplace_back("Mcp-Session-Id", "caf\xC3\xA9");  // not visible ASCII: ignored
        if (index == 2) {
            // Replaces the reply prepared above, so this status and body go out with the new
            // session id.
            reply = McpHttpReply::json(404, "gone");
            reply.headers.emplace_back("Mcp-Session-Id", "second");  // taken even from an error
        }
        return reply;
    });
    auto sessions = run_async([&](asio::any_io_executor) -> asio::awaitable<std::vector<std::string>> {
        HttpTransport transport = made(server.url());
        std::vector<std::string> seen;
        // Three requests meet the three kinds of response; the fourth shows that the id taken from
        // the error is really sent.
        for (int i = 0; i < 4; ++i) {
            Outcome got = co_await transport.request("x", json::object(), kPatient);
            got.ignore();
            seen.push_back(transport.session_id().value_or("-"));
        }
        co_return seen;
    });
    // The second response's id holds bytes outside ASCII, so "first" stays. The 404 then replaces
    // it with "second", which the plain fourth reply leaves alone.
    EXPECT_EQ(sessions, (std::vector<std::string>{"first", "first", "second", "second"}));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].header("mcp-session-id"), "second");
}

TEST(HttpTransport, RefusesBadConfigurationsBeforeAnyTraffic) {
    // The refusals come from create() itself, which returns an error before there is a transport
    // to send with. The empty header name leaves two spaces in its message, because the name is
    // printed as it stands. Both a line feed and DEL (0x7f) make a value invalid.
    struct Case {
        std::string url;
        HeaderPairs headers;
        const char* error;
    } cases[] = {
        {"", {}, "invalid server configuration: the URL is not valid"},
        {"not a url", {}, "invalid server configuration: the URL is not valid"},
        {"http://127.0.0.1:1/mcp", {{"bad name", "v"}}, "invalid server configuration: bad name is not a valid header name"},
        {"http://127.0.0.1:1/mcp", {{"", "v"}}, "invalid server configuration:  is not a valid header name"},
        {"http://127.0.0.1:1/mcp", {{"X-Key", "a\nb"}}, "invalid server configuration: the value of header X-Key is not valid"},
        {"http://127.0.0.1:1/mcp", {{"X-Key", "a\x7f"}}, "invalid server configuration: the value of header X-Key is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = HttpTransport::create(c.url, c.headers, {}, 10s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.error);
    }
    // Tab is the control character that header values may contain, so a check that refused
    // everything below 0x20 would be too strict.
    auto tabs_are_fine = HttpTransport::create("http://127.0.0.1:1/mcp", {{"X-Key", "a\tb"}}, {}, 10s);
    EXPECT_TRUE(tabs_are_fine.has_value());
}

TEST(HttpTransport, SendsToTheSerialisedUrl) {
    FakeMcpHttpServer server;
    // Four things change on parsing: the scheme becomes lower case, /a/.. disappears from the
    // path, the space becomes %20 and the fragment is dropped.
    const std::string written = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/a/../mcp?x=1 2#part";
    Outcome got = run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
        HttpTransport transport = made(written);
        expect_eq(transport.url_text(), "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp?x=1%202");
        co_return co_await transport.request("ping", json::object(), kPatient);
    });
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(server.requests().size(), 1u);
    // The server sees the same form as url_text() returns, so what is shown and what is sent
    // agree.
    EXPECT_EQ(server.requests()[0].target, "/mcp?x=1%202");
}

TEST(HttpTransport, ConnectionFailuresHideTheUrlAndSecrets) {
    const std::string secret = "qs-secret-987654";
    // Nothing listens on this port, so connecting fails. The secret sits in the query, where an
    // error text that quotes the URL would reveal it.
    const std::string url = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/mcp?k=" + secret;
    Outcome got = run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
        HttpTransport transport = made(url, {}, {secret});
        co_return co_await transport.request("initialize", json::object(), kPatient);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), McpError::Kind::Http);
    EXPECT_EQ(got.error().display().find(secret), std::string::npos) << got.error().display();
    // Looking for the path as well shows that the URL is left out as a whole, and not just the
    // registered secret blanked within it.
    EXPECT_EQ(got.error().display().find("/mcp"), std::string::npos) << got.error().display();
}

TEST(HttpTransport, TlsIsVerifiedAgainstTheConfiguredAuthorities) {
    FakeMcpHttpServer server(FakeMcpHttpServer::Options{.transport = FakeMcpHttpServer::Transport::Tls});
    // Each call builds a new transport with the given settings, so the second attempt cannot reuse
    // the connection verified in the first.
    auto call = [&](HttpSettings settings) {
        return run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
            HttpTransport transport = made(server.url(), {}, {}, settings);
            co_return co_await transport.request("ping", json::object(), kPatient);
        });
    };
    HttpSettings trusting;
    trusting.ca_bundle = server.ca_bundle();
    Outcome trusted = call(trusting);
    ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
    // The same server with default settings: its authority is unknown, so the connection must
    // fail. Without this half the test would also pass if certificates were not checked at all.
    Outcome unknown = call(HttpSettings{});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), McpError::Kind::Http);
}

TEST(HttpTransport, ServersOnThisMachineAreNeverReachedThroughAProxy) {
    FakeMcpHttpServer server;
    // No proxy listens here. If the transport used these variables, the request would fail instead
    // of reaching the server.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    // The transport is created after the variables are set, so it is exposed to them whether they
    // are read on creation or on sending.
    Outcome got = run_async([&](asio::any_io_executor) -> asio::awaitable<Outcome> {
        HttpTransport transport = made(server.url());
        co_return co_await transport.request("ping", json::object(), kPatient);
    });
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // The fatal check comes after the variables are removed. Placed before, a failure would leave
    // the test early and the later tests of this process would inherit the proxy.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace agent_mcp

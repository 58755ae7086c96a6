/*
 * Drives a running relay over real sockets, with a scripted fake model server behind it and an
 * HTTP client in the role of the child in front of it. A test scripts upstream replies, starts a
 * relay from a gateway or local-model configuration, sends requests, and then compares three
 * views: what the child got, what the upstream saw, and what the relay kept for the run. Scripted
 * replies are consumed in the order they were pushed, so the order of pushes and requests must
 * match. A kept failure is emptied by taking it, which makes the order of those calls matter too.
 * The two RelayRules tests call the relay's helper functions directly, without a server.
 */
#include "agent_core/claude_agent/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo_testing/fake_model_server.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::claude_agent::relay {
namespace {

namespace http = platform::http;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using nlohmann::json;
using namespace std::chrono_literals;

// This process's resident memory (VmRSS), in KiB.
long resident_kib() {
    // The kernel writes the line as a label, padding, a number and "kB". Dropping the 6 characters
    // of "VmRSS:" leaves the padding and number, and stol skips the blanks and stops at the unit.
    // Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// Stands in for the signed-in account: it hands out one fixed token however often it is asked, or
// fails with an unauthorized error when built without one. The error text matters, because a test
// compares it with what the child and the run are told.
class FakeSession final : public engine::SessionProvider {
public:
    explicit FakeSession(std::optional<std::string> token) : token_(std::move(token)) {}
    boost::asio::awaitable<mivo::Result<std::string, agent_types::AgentError>> access_token() override {
        if (!token_) co_return mivo::fail(agent_types::AgentError::unauthorized("no active session — sign in to continue"));
        co_return *token_;
    }

private:
    std::optional<std::string> token_;
};

// Shared setup for tests that need a live relay. Each test builds its own upstream and relay as
// locals, so they are destroyed before the fixture's runtime, on whose executor the relays run.
class RelayTest : public ::testing::Test {
protected:
    // What the child saw of one exchange. A body that breaks off keeps its status and the bytes
    // received so far, so a test can check both the partial text and the break.
    struct Reply {
        unsigned status = 0;
        std::vector<http::Header> headers;
        std::string body;
        bool broken = false;  // the body broke off, or no head came
    };

    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a Relay.
    Relay start(RelayConfig config) {
        auto relay = Relay::start(rt_.executor(), std::move(config));
        EXPECT_TRUE(relay.has_value());
        return std::move(relay).value();
    }
    // Configures a relay that adds the account's token. Passing nullopt for the token gives a
    // session that refuses, which plays a signed-out user. The CA bundle is set only when the fake
    // server has one, as a TLS server needs it to be accepted.
    RelayConfig gateway(const FakeModelServer& server, std::optional<std::string> token = "tok-1") {
        RelayConfig c;
        c.base_url = server.base_url() + "/anthropic";
        c.session = std::make_shared<FakeSession>(std::move(token));
        c.run_id = run_id_;
        if (!server.ca_bundle().empty()) c.ca_bundle = server.ca_bundle();
        return c;
    }
    // Configures a relay for a local model: no session, so no token, but two stall limits. The
    // first bounds the wait for the reply to begin, the second the silence between chunks.
    RelayConfig local(const FakeModelServer& server, std::chrono::milliseconds first, std::chrono::milliseconds chunk) {
        RelayConfig c;
        c.base_url = server.base_url();
        c.stall_limits = StallLimits{first, chunk};
        c.run_id = run_id_;
        return c;
    }

    // Sends one request and blocks the calling thread until the reply ends or breaks. A test that
    // has to act while the request is pending must therefore call it from another thread or use
    // client_ directly.
    Reply post(const std::string& url, std::vector<http::Header> headers = {}, std::string body = "{}",
               std::string method = "POST") {
        http::Request request;
        request.method = std::move(method);
        request.url = url;
        request.headers = std::move(headers);
        request.body = std::move(body);
        auto transfer = client_.start(std::move(request));
        EXPECT_TRUE(transfer.has_value());
        // The coroutine takes the transfer by value, so it lives in the coroutine's frame until
        // the last chunk is read. The lambda captures nothing, so nothing in the coroutine depends
        // on the closure object staying alive.
        auto read = [](http::Transfer t) -> boost::asio::awaitable<Reply> {
            Reply out;
            auto head = co_await t.head();
            if (!head.has_value()) {
                out.broken = true;
                co_return out;
            }
            out.status = head->status;
            out.headers = head->headers;
            for (;;) {
                // There are three outcomes: an error means the body broke off, an empty optional
                // means it ended properly, and a filled one carries the next bytes.
                auto chunk = co_await t.next_chunk();
                if (!chunk.has_value()) {
                    out.broken = true;
                    co_return out;
                }
                if (!*chunk) co_return out;
                out.body += **chunk;
            }
        };
        return rt_.block_on(read(std::move(transfer).value()));
    }
    // Reads the message from an error body of the form {"type":"error","error":{"message":...}}.
    // Parsing does not throw on bad JSON, but looking up a value in anything other than an object
    // does, so a reply of another shape still fails the test.
    static std::string message_of(const Reply& r) {
        json body = json::parse(r.body, nullptr, false);
        EXPECT_EQ(body.value("type", ""), "error") << r.body;
        return body["error"].value("message", "");
    }

    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    platform::crypto::Uuid run_id_ = platform::crypto::Uuid::v4();
    http::Client client_ = [] {
        http::ClientSettings s;
        s.direct = true;
        return http::Client::create(s).value();
    }();
};

// Runs the same exchange over plain HTTP and over TLS. The child sends credentials and a run id of
// its own, which must not reach the upstream, while its protocol headers must arrive unchanged.
TEST_F(RelayTest, ForwardsToTheGatewayWithTheAccountsHeadersOnly) {
    for (auto transport : {FakeModelServer::Transport::Plain, FakeModelServer::Transport::Tls}) {
        SCOPED_TRACE(transport == FakeModelServer::Transport::Tls ? "tls" : "plain");
        FakeModelServer upstream({.transport = transport});
        ScriptedReply reply = ScriptedReply::stream({"event: a\ndata: 1\n\n", "event: b\ndata: 2\n\n"});
        reply.headers.push_back({"Content-Encoding", "identity"});
        reply.headers.push_back({"X-Seen", "1"});
        reply.headers.push_back({"X-Seen", "2"});
        upstream.push(reply);
        // The base address ends in "/anthropic", and the relay's own URL must end the same way.
        // The child appends "/v1/messages" to the relay's URL, and the upstream then sees
        // "/anthropic/v1/messages" with the query kept.
        RelayConfig config = gateway(upstream);
        config.compression_ratio = 1.0f;
        Relay relay = start(config);
        ASSERT_TRUE(relay.url().ends_with("/anthropic"));

        // The headers fall into three groups: credentials to drop or replace, a run id the relay
        // must overwrite, and headers to pass on. anthropic-beta is sent twice because both values
        // must survive as separate headers.
        Reply got = post(relay.url() + "/v1/messages?beta=true",
                         {{"Authorization", "Bearer child-secret"}, {"x-api-key", "child-key"}, {"Cookie", "c=1"},
                          {"X-Mivo-Run-Id", "forged"}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "a"},
                          {"anthropic-beta", "b"}, {"Accept-Encoding", "gzip"}},
                         R"({"model":"m"})");
        EXPECT_FALSE(got.broken);
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n");
        http::ResponseHead head{got.status, got.headers};
        EXPECT_EQ(head.header("content-encoding"), "identity");
        EXPECT_EQ(head.header("x-seen"), "2");  // a repeated name keeps its last value

        auto sent = upstream.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].target, "/anthropic/v1/messages?beta=true");
        EXPECT_EQ(sent[0].body, R"({"model":"m"})");
        // headers_named returns every value of a name, so comparing with a one-element list shows
        // that the child's own value was replaced and not merely joined by the relay's. The same
        // holds for the run id below.
        EXPECT_EQ(sent[0].headers_named("authorization"), (std::vector<std::string>{"Bearer tok-1"}));
        EXPECT_EQ(sent[0].headers_named("x-mivo-run-id"), (std::vector<std::string>{run_id_.to_string()}));
        EXPECT_EQ(sent[0].header("x-mivo-compression-ratio"), "1");
        EXPECT_FALSE(sent[0].header("x-api-key"));
        EXPECT_FALSE(sent[0].header("cookie"));
        EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(sent[0].headers_named("anthropic-beta"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(sent[0].header("accept-encoding"), "gzip");
        EXPECT_FALSE(relay.take_failure());
    }
}

// Sends requests that the relay must answer by itself. No reply is scripted for the upstream, and
// its request list must still be empty at the end.
TEST_F(RelayTest, RefusesWhatItDoesNotServe) {
    FakeModelServer upstream;
    Relay relay = start(gateway(upstream));
    const std::string url = relay.url();
    std::string other = url;
    // Picks the last character of the token, the one just before "/anthropic", and flips its
    // lowest bit. The result always differs and keeps the length, for example '4' becomes '5', so
    // only the token's value can cause the refusal.
    other[other.size() - std::string_view("/anthropic").size() - 1] ^= 1;
    struct Case {
        const char* name;
        std::string url, method, body;
        unsigned status;
        std::string message;
    };
    // "/anthropic" is 10 characters long, so cutting 10 leaves a URL with the right token but no
    // engine path. The GET case uses a correct path, which is why it gets 405 and not 404. The
    // last case is one byte over the limit, the smallest body that must be refused.
    const Case cases[] = {
        {"another token", other + "/v1/messages", "POST", "{}", 404, "not found"},
        {"another engine", url.substr(0, url.size() - 10) + "/v1/messages", "POST", "{}", 404, "not found"},
        {"GET", url + "/v1/messages", "GET", "", 405, "method not allowed"},
        {"text glued on", url + ".evil.example/", "POST", "{}", 404, "not found"},
        {"dot segments", url + "/../../v1/messages", "POST", "{}", 404, "not found"},
        {"encoded dot segments", url + "/%2e%2E/v1/messages", "POST", "{}", 404, "not found"},
        {"an encoded slash", url + "/..%2fv1", "POST", "{}", 404, "not found"},
        {"over 64 MiB", url + "/v1/messages", "POST", std::string(kBodyLimit + 1, 'x'), 413, "request body too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply got = post(c.url, {}, c.body, c.method);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(message_of(got), c.message);
    }
    // The relay's own refusals are not failures of the model service, so none of them may be kept
    // as one for the run.
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_FALSE(relay.take_failure());
}

// The kept failure is a single slot: a later failure overwrites it, a success clears it, and
// taking it empties it.
TEST_F(RelayTest, KeepsTheLastUpstreamFailureUntilASuccess) {
    FakeModelServer upstream;
    Relay relay = start(gateway(upstream));
    const std::string url = relay.url() + "/v1/messages";

    // A 429 goes to the child as it came, body and Retry-After included, so that the child can
    // time its retry. The run separately gets the message picked out of the JSON.
    upstream.push(ScriptedReply::text(429, R"({"error":{"message":"x"}})", {{"Retry-After", "3"}}));
    Reply limited = post(url);
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.body, R"({"error":{"message":"x"}})");
    EXPECT_EQ((http::ResponseHead{limited.status, limited.headers}.header("retry-after")), "3");
    EXPECT_EQ(relay.take_failure(), (UpstreamFailure{"x", 429}));
    EXPECT_FALSE(relay.take_failure());

    upstream.push(ScriptedReply::text(500, R"({"message":"first"})"));
    // Here "message" is a number, so no text can be taken from the body and the kept message falls
    // back to the status line. The earlier 500 with "first" is gone because this failure replaced
    // it.
    upstream.push(ScriptedReply::text(429, R"({"message":5})"));
    post(url);
    post(url);
    EXPECT_EQ(relay.take_failure(), (UpstreamFailure{"HTTP 429 Too Many Requests", 429}));

    // A retried failure followed by a success explains nothing later.
    upstream.push(ScriptedReply::text(529, R"({"user_message":"busy"})"));
    upstream.push(ScriptedReply::stream({"data: ok\n\n"}));
    EXPECT_EQ(post(url).status, 529u);
    EXPECT_EQ(post(url).body, "data: ok\n\n");
    EXPECT_FALSE(relay.take_failure());
}

// Covers two cases in which no upstream reply exists to pass on, so the relay writes the error
// itself and records where it came from: Own for the missing session, Unreached for a dead
// address.
TEST_F(RelayTest, ASignedOutOrUnreachableGatewayIsExplained) {
    FakeModelServer upstream;
    {
        // Answered with a status the child does not retry, and kept for the run's own words.
        Relay relay = start(gateway(upstream, std::nullopt));
        // The child gets 400 while the run keeps 401. The words differ as well: the "Unauthorized:
        // " prefix goes only to the child, and the kept message is the bare text from the session.
        Reply got = post(relay.url() + "/v1/messages");
        EXPECT_EQ(got.status, 400u);
        EXPECT_EQ(message_of(got), "Unauthorized: no active session — sign in to continue");
        EXPECT_EQ(relay.take_failure(),
                  (UpstreamFailure{"no active session — sign in to continue", 401, FailureOrigin::Own}));
        EXPECT_TRUE(upstream.requests().empty());
    }
    RelayConfig config = gateway(upstream);
    {
        // A port that was open a moment ago and is closed now.
        auto probe = platform::http::Server::start(rt_.executor(), {}, [](http::ServerRequest) -> boost::asio::awaitable<http::ServerResponse> {
            co_return http::ServerResponse::text(200, "", "");
        });
        // The address is read while the probe still lives. The end of this block destroys the
        // probe and closes its port, and only then does the relay start.
        config.base_url = probe->base_url() + "/anthropic";
    }
    Relay relay = start(config);
    Reply got = post(relay.url() + "/v1/messages");
    EXPECT_EQ(got.status, 502u);
    EXPECT_TRUE(message_of(got).starts_with("could not reach the model service: ")) << got.body;
    auto kept = relay.take_failure();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 502);
    EXPECT_EQ(kept->origin, FailureOrigin::Unreached);  // nothing answered: no status of the gateway's
    // The kept message is the bare cause, and the prefix is added only for the child. Joining them
    // here checks that both come from the same error.
    EXPECT_EQ("could not reach the model service: " + kept->message, message_of(got));
}

// A refused credential stays refused: the child is told a status it does not retry, and the run
// keeps the status the gateway gave. A page without JSON is kept as its text.
TEST_F(RelayTest, ARefusalIsAnsweredSoThatTheChildGivesUpAtOnce) {
    FakeModelServer upstream;
    Relay relay = start(gateway(upstream));
    const std::string url = relay.url() + "/v1/messages";
    // The kept failure is taken in each round, so the 403 round cannot pass on what the 401 round
    // left behind.
    for (unsigned status : {401u, 403u}) {
        SCOPED_TRACE(status);
        upstream.push(ScriptedReply::text(status, R"({"error":{"message":"token rejected"}})"));
        Reply got = post(url);
        EXPECT_EQ(got.status, 400u);
        EXPECT_EQ(got.body, R"({"error":{"message":"token rejected"}})");  // the gateway's own words
        EXPECT_EQ(relay.take_failure(), (UpstreamFailure{"token rejected", std::uint16_t(status)}));
    }
    // The page holds no JSON message, so its whole text is kept. Unlike 401 and 403, the 502
    // reaches the child unchanged.
    const std::string page = "<html><head><title>502 Bad Gateway</title></head></html>";
    upstream.push(ScriptedReply::text(502, page, {{"Content-Type", "text/html"}}));
    EXPECT_EQ(post(url).status, 502u);
    EXPECT_EQ(relay.take_failure(), (UpstreamFailure{page, 502}));
    EXPECT_EQ(answered_status(429), 429u);
    // 1000 is not a three-digit HTTP status and cannot be sent on, so it is answered as 502.
    EXPECT_EQ(answered_status(1000), 502u);
}

// The token is added to every forwarded request: a relay for the gateway does not start on a
// base that would carry it in the clear off this machine. A local model gets no token.
TEST_F(RelayTest, AGatewayBaseInTheClearOffThisMachineIsRefused) {
    FakeModelServer upstream;
    // One base is a host name and the other a private network address, and both are plain http.
    // The fake server's plain http address on this machine is accepted in the other tests, so it
    // is the combination of no TLS and another host that is refused.
    for (const char* base : {"http://gateway.example/anthropic", "http://192.168.1.5:8080/anthropic"}) {
        SCOPED_TRACE(base);
        RelayConfig config = gateway(upstream);
        config.base_url = base;
        auto relay = Relay::start(rt_.executor(), std::move(config));
        ASSERT_FALSE(relay.has_value());
        EXPECT_EQ(relay.error(), engine::plain_gateway(base));
    }
    // The same kind of private address is accepted here because this configuration has no session
    // and so no token to expose. Only starting is checked; no request is sent.
    RelayConfig remote_local = local(upstream, 1000ms, 1000ms);
    remote_local.base_url = "http://192.168.1.5:11434";
    EXPECT_TRUE(Relay::start(rt_.executor(), std::move(remote_local)).has_value());
}

// Checks both stall limits. What the child can be told depends on whether the head had already
// gone out when the limit ran out, but the run keeps the same 504 either way.
TEST_F(RelayTest, ALocalModelThatStallsIsCutOff) {
    FakeModelServer upstream;
    // A head that never comes.
    ScriptedReply silent;
    // Status 0 makes the fake server take the request and send no head at all.
    silent.status = 0;
    upstream.push(silent);
    // A body that stops after its first chunk.
    ScriptedReply stops = ScriptedReply::stream({"data: one\n\n"});
    // The server sends its one chunk and then keeps the connection open in silence, so the reply
    // neither ends nor breaks by itself.
    stops.ending = ScriptedReply::Ending::Stall;
    upstream.push(stops);
    // Both relays share one upstream. The first request goes through this relay and gets the
    // silent reply, and the second goes through the patient one and gets the reply that stops, so
    // the requests must keep this order.
    Relay relay = start(local(upstream, 200ms, 200ms));
    const std::string url = relay.url() + "/v1/messages";
    // A long first wait, so only the silence after the first chunk can end the second reply.
    Relay patient = start(local(upstream, 60s, 200ms));

    Reply no_head = post(url);
    // Nothing had been sent to the child yet, so the relay could still choose a status and write
    // an error body.
    EXPECT_EQ(no_head.status, 504u);
    EXPECT_EQ(message_of(no_head), kLocalModelStalled);
    EXPECT_EQ(relay.take_failure(), (UpstreamFailure{std::string(kLocalModelStalled), 504, FailureOrigin::Own}));

    Reply cut = post(patient.url() + "/v1/messages");
    // The 200 was passed on with the first chunk and can no longer be changed. Breaking the body
    // off is the only sign left for the child, and the reason is found only in the kept failure.
    EXPECT_EQ(cut.status, 200u);
    EXPECT_EQ(cut.body, "data: one\n\n");
    EXPECT_TRUE(cut.broken);  // the body breaks off instead of ending as if complete
    EXPECT_EQ(patient.take_failure(), (UpstreamFailure{std::string(kLocalModelStalled), 504, FailureOrigin::Own}));
    EXPECT_TRUE(upstream.wait_clients_gone(2, 60s));
}

// Holds the reply back and checks that the request is still pending after 300 ms, longer than the
// 200 ms limits that cut off a local model in the test above.
TEST_F(RelayTest, TheGatewayHasNoStallLimit) {
    FakeModelServer upstream;
    std::promise<void> release;
    ScriptedReply late = ScriptedReply::stream({"data: late\n\n"});
    late.hold = release.get_future().share();
    upstream.push(late);
    Relay relay = start(gateway(upstream));
    // post blocks until the reply is complete, so it runs on another thread while this one holds
    // and then releases the upstream.
    auto pending = std::async(std::launch::async, [&] { return post(relay.url() + "/v1/messages"); });
    // Waiting for the request to arrive first makes the 300 ms measure the relay's patience with a
    // silent gateway and not the time taken to connect.
    ASSERT_TRUE(upstream.wait_requests(1, 60s));
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(pending.get().body, "data: late\n\n");
}

// Ends a flowing stream from either side, by dropping the relay or by the child's abort. Both must
// close the connection to the upstream, which would otherwise go on sending for ever.
TEST_F(RelayTest, AChildThatLeavesOrADroppedRelayEndsTheUpstreamTransfer) {
    for (bool drop_relay : {false, true}) {
        SCOPED_TRACE(drop_relay ? "relay dropped" : "child left");
        FakeModelServer upstream;
        ScriptedReply endless;
        endless.endless = [](std::size_t i) { return "data: " + std::to_string(i) + "\n\n"; };
        upstream.push(endless);
        // Held in an optional so that the test can destroy the relay in the middle of the
        // transfer.
        std::optional<Relay> relay = start(gateway(upstream));
        http::Request request;
        request.url = relay->url() + "/v1/messages";
        request.body = "{}";
        auto transfer = client_.start(request);
        ASSERT_TRUE(transfer.has_value());
        // Reads 100,000 bytes first, so the stream is known to be flowing when it is cut. The
        // transfer is passed by reference because it must outlive this read and be aborted
        // afterwards. An early end or error leaves the count too low and fails the check below.
        auto some = rt_.block_on([](http::Transfer& t) -> boost::asio::awaitable<std::size_t> {
            std::size_t got = 0;
            while (got < 100000) {
                auto chunk = co_await t.next_chunk();
                if (!chunk.has_value() || !*chunk) break;
                got += (*chunk)->size();
            }
            co_return got;
        }(*transfer));
        EXPECT_GE(some, 100000u);
        if (drop_relay) relay.reset();
        else transfer->abort();
        EXPECT_TRUE(upstream.wait_clients_gone(1, 60s));
    }
}

// The child gives up on a request (its own time limit) while the gateway is silent: before any
// head, after an error head, or in the middle of a stream. The gateway has no silence limit, so
// only the child's leaving can end the upstream transfer.
TEST_F(RelayTest, AChildThatGivesUpEndsASilentUpstream) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool head_first;  // the child has the head before it gives up
    };
    ScriptedReply silent;
    silent.status = 0;
    // The error head arrives but its body never ends. The relay is then left waiting for the rest
    // of an error reply, which is a different wait from the one for a head.
    ScriptedReply error_head = ScriptedReply::text(529, "");
    error_head.ending = ScriptedReply::Ending::Stall;
    ScriptedReply quiet_stream = ScriptedReply::stream({"data: one\n\n"});
    quiet_stream.ending = ScriptedReply::Ending::Stall;
    const Case cases[] = {{"no head", silent, false}, {"error head", error_head, false},
                          {"quiet stream", quiet_stream, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer upstream;
        upstream.push(c.reply);
        Relay relay = start(gateway(upstream));
        http::Request request;
        request.url = relay.url() + "/v1/messages";
        request.body = "{}";
        auto transfer = client_.start(request);
        ASSERT_TRUE(transfer.has_value());
        // The abort must hit a request that has already reached the upstream. If it came earlier,
        // there might be no upstream connection whose closing could be observed.
        ASSERT_TRUE(upstream.wait_requests(1, 60s));
        if (c.head_first) {
            // Makes sure the relay is already passing on the stream when the child leaves. A
            // missing head is turned into 0, which fails the check for 200.
            auto head = rt_.block_on([](http::Transfer& t) -> boost::asio::awaitable<unsigned> {
                auto h = co_await t.head();
                co_return h.has_value() ? h->status : 0u;
            }(*transfer));
            EXPECT_EQ(head, 200u);
        }
        transfer->abort();
        EXPECT_TRUE(upstream.wait_clients_gone(1, 60s));
    }
}

// The relay's port is open to every local user. Strangers holding 1,100 idle connections (more
// than the usual 1,024 descriptors a desktop program may open) and 20 with wrong tokens that say
// 64 MiB of body follows and send all of it but the last byte must neither starve the child's
// request nor cost the relay that memory.
TEST_F(RelayTest, StrangersHoldingConnectionsNeitherStarveTheChildNorCostMemory) {
    constexpr int kIdle = 1100;
    constexpr int kLarge = 20;
    // Twenty bodies of this size come to 1,280 MiB, five times the growth allowed below, so a
    // relay that stored them could not pass unnoticed.
    constexpr std::size_t kDeclared = 64u << 20;
    constexpr rlim_t kDesktopLimit = 1024;
    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    // The strangers need 1,120 sockets, and 64 more are allowed for other descriptors, 1,184 in
    // all. An unprivileged process cannot raise its hard limit, so a lower one skips the test.
    if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < kIdle + kLarge + 64)
        GTEST_SKIP() << "the strangers need " << kIdle + kLarge + 64 << " descriptors";

    FakeModelServer upstream;
    upstream.push(ScriptedReply::stream({"data: answer\n\n"}));
    Relay relay = start(gateway(upstream));
    const std::string url = relay.url();
    // The search starts at index 5 to pass the colon of "http:" at index 4 and find the one before
    // the port. stoi then stops at the slash after the number.
    const auto port_at = url.find(':', 5) + 1;
    const auto port = static_cast<unsigned short>(std::stoi(url.substr(port_at)));
    std::string wrong_path = url.substr(url.find('/', port_at)) + "/v1/messages";
    // Finds the last character of the token and swaps it: '0' becomes '1' and anything else
    // becomes '0', so the token is always wrong but has the right length.
    const auto token_end = wrong_path.find("/anthropic") - 1;
    wrong_path[token_end] = wrong_path[token_end] == '0' ? '1' : '0';

    // Everything the stranger needs is made before the fork: it only makes system calls then.
    const std::string large_head = "POST " + wrong_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   std::to_string(kDeclared) + "\r\n\r\n";
    const std::string piece(1u << 20, 'x');
    std::vector<int> fds(kIdle + kLarge, -1);
    // ready carries one byte from the stranger once its connections are made. Nothing is ever
    // written to done; the stranger waits for its end of file.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Measured after the test's own large buffers are made, so that they do not count as growth.
    const long before = resident_kib();
    // The process has several threads, and only the forking one exists in the child. A lock that
    // another thread held, such as the allocator's, would stay locked there, which is why the
    // stranger must not allocate.
    const pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        ::close(ready[0]);
        ::close(done[1]);  // the parent's closing of its end is the stranger's signal to go
        // The stranger raises its own soft limit to 1,376, or to the hard limit if that is lower.
        // Limits belong to a process, so this does not change the relay's.
        rlimit own = limits;
        own.rlim_cur = limits.rlim_max == RLIM_INFINITY ? rlim_t(kIdle + kLarge + 256)
                                                        : std::min<rlim_t>(limits.rlim_max, kIdle + kLarge + 256);
        ::setrlimit(RLIMIT_NOFILE, &own);
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the relay into an error return instead of a signal that would kill the
        // stranger.
        auto send_all = [](int fd, const char* data, std::size_t size) {
            while (size > 0) {
                const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
                if (n <= 0) return false;
                data += n;
                size -= static_cast<std::size_t>(n);
            }
            return true;
        };
        for (int i = 0; i < kIdle + kLarge; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // _exit leaves without running the test program's exit handlers in the forked copy.
            // The nonzero code is reported later by the parent's cleanup.
            if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
            if (i >= kLarge) continue;
            // The large ones first: a server that reads bodies before it checks the token holds
            // them all.
            if (!send_all(fds[i], large_head.data(), large_head.size())) continue;
            // Counts down from one byte less than declared: 63 full pieces and one of 1,048,575
            // bytes. The body is thus never complete. A relay that closes early only ends the
            // sending, and the loop goes on to the next connection.
            for (std::size_t left = kDeclared - 1; left > 0;) {
                const std::size_t n = std::min(left, piece.size());
                if (!send_all(fds[i], piece.data(), n)) break;
                left -= n;
            }
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        // Blocks with every socket still open until the parent closes its end, when read returns
        // 0. A signal may interrupt the wait, so EINTR starts it again.
        while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    // However the test ends: the stranger goes and the limit is put back.
    struct Cleanup {
        pid_t pid;
        int done, ready;
        rlimit limits;
        // The order matters: done is closed before waitpid, because the stranger exits only on
        // that end of file and waiting first would hang. As a destructor it also runs when an
        // ASSERT leaves the test early.
        ~Cleanup() {
            ::close(done);
            ::close(ready);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ::setrlimit(RLIMIT_NOFILE, &limits);
        }
    } cleanup{stranger, done[1], ready[0], limits};
    // The relay's own process at the usual desktop limit, as when the stranger's connections
    // arrived.
    rlimit lowered = limits;
    // The limit is lowered only after the fork, so the stranger keeps its own. Descriptors already
    // open stay open, but new ones must be numbered below 1,024, fewer than the 1,120 connections
    // held against the relay. A soft limit that is already lower is kept.
    if (limits.rlim_cur == RLIM_INFINITY || limits.rlim_cur > kDesktopLimit) lowered.rlim_cur = kDesktopLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    pollfd wait_ready{ready[0], POLLIN, 0};
    char byte = 0;
    // Waits at most 300 seconds. If the stranger exits early, its end of the pipe closes, which
    // also wakes poll; the read then returns 0 and not 1, and the test fails with the message
    // below.
    ASSERT_EQ(::poll(&wait_ready, 1, 300'000), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the stranger could not open its connections";
    // Both figures are in KiB, so the bound is 256 MiB of growth.
    EXPECT_LT(resident_kib() - before, 256 * 1024) << "the relay kept what strangers sent";

    // The child's request, with a generous limit so a starved relay fails the test instead of
    // hanging it.
    http::ClientSettings settings;
    settings.direct = true;
    settings.silence_limit = 60s;
    http::Client patient = http::Client::create(settings).value();
    http::Request request;
    request.url = url + "/v1/messages";
    request.body = "{}";
    auto transfer = patient.start(request);
    ASSERT_TRUE(transfer.has_value());
    auto body = rt_.block_on(transfer->read_all());
    ASSERT_TRUE(body.has_value()) << http::error_text(body.error());
    // Only one reply was scripted, so the child getting it also shows that no stranger's request
    // used it up.
    EXPECT_EQ(*body, "data: answer\n\n");
}

// Joins a base address with the rest of the child's path and its query. The result must keep the
// base's scheme, host and port, and the path must not climb out of the base.
TEST(RelayRules, UpstreamAddressesKeepTheBasesOrigin) {
    struct Case {
        std::string base, rest, query;
        std::optional<std::string> want;
    };
    // A rest without a leading slash would change the host: ".evil.example/" extends its name, and
    // "@evil.example/" turns localhost into a user name. A dot segment is refused also when
    // percent-encoded or set off by backslashes, but "..b" and "c.d" are ordinary names.
    // "//evil.example/x" is accepted because after a host it is only part of the path. An empty
    // query adds no question mark.
    const Case cases[] = {
        {"https://gw.example/api/anthropic", "/v1/messages", "", "https://gw.example/api/anthropic/v1/messages"},
        {"https://gw.example/api/anthropic", "/v1/messages", "beta=true", "https://gw.example/api/anthropic/v1/messages?beta=true"},
        {"http://localhost:11434", "", "", "http://localhost:11434"},
        {"http://localhost", ".evil.example/", "", std::nullopt},
        {"http://localhost", "@evil.example/", "", std::nullopt},
        {"http://localhost:1", "/a/../../b", "", std::nullopt},
        {"http://localhost:1", "/a/%2E%2e/b", "", std::nullopt},
        {"http://localhost:1", "/a/.", "", std::nullopt},
        {"http://localhost:1", "/a\\..\\b", "", std::nullopt},
        {"http://localhost:1", "/a/..b/c.d", "", "http://localhost:1/a/..b/c.d"},
        {"http://localhost:1", "//evil.example/x", "", "http://localhost:1//evil.example/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.rest);
        EXPECT_EQ(upstream_url(c.base, c.rest, c.query), c.want);
    }
}

TEST(RelayRules, HeadersMessagesAndRatios) {
    // These names are held back whatever their case: those that concern a single connection or the
    // body's framing, those that carry credentials, and the two headers the relay sets itself.
    for (std::string_view name : {"Host", "connection", "Content-Length", "transfer-encoding", "Authorization",
                                  "X-Api-Key", "cookie", "Proxy-Authorization", "TE", "upgrade", "keep-alive",
                                  "X-Mivo-Run-Id", "x-mivo-compression-ratio"})
        EXPECT_FALSE(is_passthrough_header(name)) << name;
    for (std::string_view name : {"anthropic-version", "anthropic-beta", "content-type", "accept-encoding", "user-agent"})
        EXPECT_TRUE(is_passthrough_header(name)) << name;

    struct Case {
        std::string body;
        std::optional<std::string> want;
    };
    // The first field present decides, in the order user_message, message, error.message. A
    // "message" of 5 therefore gives nothing, even though error.message holds text. Long texts are
    // cut to 2,000 characters, not bytes: 1,999 z's and one two-byte é are kept, 2,001 bytes in
    // all, and the second é is dropped whole.
    const Case cases[] = {
        {R"({"user_message":"u","message":"m","error":{"message":"e"}})", "u"},
        {R"({"message":"m","error":{"message":"e"}})", "m"},
        {R"({"error":{"message":"e"}})", "e"},
        {R"({"message":5,"error":{"message":"e"}})", std::nullopt},
        {R"({"error":"flat"})", std::nullopt},
        {R"([1])", std::nullopt},
        {"not json", std::nullopt},
        {"{\"message\":\"" + std::string(2500, 'z') + "\"}", std::string(2000, 'z')},
        {"{\"message\":\"" + std::string(1999, 'z') + "\xc3\xa9\xc3\xa9\"}", std::string(1999, 'z') + "\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(upstream_error_message(c.body), c.want) << c.body.substr(0, 60);

    EXPECT_EQ(ratio_text(1.0f), "1");
    EXPECT_EQ(ratio_text(0.25f), "0.25");
    // 0.7 has no exact float value, so this checks that the short form is written and not the
    // digits of the nearest float.
    EXPECT_EQ(ratio_text(0.7f), "0.7");
}

// A run past its limit sends no more model requests: with one left the first Messages request
// goes upstream and the next is refused with a status the program does not retry; counting
// tokens is not a model request.
TEST_F(RelayTest, AMessagesRequestPastTheRunsBudgetIsRefusedWithoutGoingUpstream) {
    FakeModelServer upstream;
    // Pushed first because the token count is requested first. It must leave the budget of one
    // untouched, or the Messages request after it would be refused.
    upstream.push(ScriptedReply::text(200, R"({"input_tokens":3})"));
    upstream.push(ScriptedReply::stream({"data: ok\n\n"}));
    RelayConfig config = gateway(upstream);
    config.budget = std::make_shared<engine::RequestBudget>(1);
    int refused = 0;
    config.budget->on_refusal([&refused] { ++refused; });
    Relay relay = start(std::move(config));
    EXPECT_EQ(post(relay.url() + "/v1/messages/count_tokens").status, 200u);
    EXPECT_EQ(post(relay.url() + "/v1/messages").body, "data: ok\n\n");
    // The query string must not hide that this is a Messages request. The refusal uses 400, as
    // with a rejected credential, so that the child gives up.
    Reply past = post(relay.url() + "/v1/messages?beta=true");
    EXPECT_EQ(past.status, 400u);
    EXPECT_EQ(message_of(past), engine::kRequestRefused);
    // The two are the token count and the one permitted Messages request. The refusal callback ran
    // once, for the third.
    EXPECT_EQ(upstream.requests().size(), 2u);
    EXPECT_EQ(refused, 1);
}

// The relay tells the run the usage of each successful reply it passes on, read from the reply
// as it goes by: a stream split anywhere (the prompt's counts from its opening), or a whole JSON
// reply. A reply without usage (a token count) or an error tells nothing; every body reaches the
// child as it was.
TEST_F(RelayTest, TellsTheUsageOfEachReplyItPassesOn) {
    const std::string stream = mivo_testing::sse_event("message_start", R"({"message":{"id":"m","usage":{"input_tokens":1000,"cache_read_input_tokens":20}}})") +
                               mivo_testing::sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":50}})") +
                               mivo_testing::sse_event("message_stop", "{}");
    std::vector<std::string> pieces;
    // Pieces of 7 bytes cut through field names, numbers and line ends, so usage can be found only
    // by joining what arrives across chunks.
    for (std::size_t at = 0; at < stream.size(); at += 7) pieces.push_back(stream.substr(at, 7));
    const std::string whole = R"({"id":"m","content":[],"usage":{"input_tokens":30,"output_tokens":4}})";
    const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
    FakeModelServer upstream;
    upstream.push(ScriptedReply::stream(pieces));
    upstream.push(ScriptedReply::text(200, whole, json_type));
    // Here input_tokens stands at the top level and not inside a usage object, so it is not a
    // reply's usage. The 529 below does have a usage object but must be ignored because of its
    // status.
    upstream.push(ScriptedReply::text(200, R"({"input_tokens":12})", json_type));
    upstream.push(ScriptedReply::text(529, R"({"error":{"message":"overloaded"},"usage":{"input_tokens":9}})", json_type));

    std::mutex mutex;
    std::vector<quarle_types::Usage> told;
    RelayConfig config = gateway(upstream);
    // The callback may run on a runtime thread while the test runs on its own, so both sides take
    // the mutex. The lock is never held across a suspension, as the coroutine has none. The list
    // is checked without waiting, so the relay must have told the usage by the time each post
    // returns.
    config.on_reply_usage = [&](quarle_types::Usage usage, platform::runtime::CancellationToken) -> boost::asio::awaitable<void> {
        std::lock_guard lock(mutex);
        told.push_back(std::move(usage));
        co_return;
    };
    Relay relay = start(std::move(config));
    EXPECT_EQ(post(relay.url() + "/v1/messages").body, stream);
    EXPECT_EQ(post(relay.url() + "/v1/messages").body, whole);
    post(relay.url() + "/v1/messages/count_tokens");
    EXPECT_EQ(post(relay.url() + "/v1/messages").status, 529u);

    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 2u);
    // Tokens read from the cache count as input, so 1,000 and 20 give 1,020, and the provider's
    // own figure of 20 is still available beside the total.
    EXPECT_EQ(told[0].input_tokens, 1020u);
    EXPECT_EQ(told[0].output_tokens, 50u);
    EXPECT_EQ(told[0].provider_usage["cache_read_input_tokens"], 20);
    EXPECT_EQ(told[1].input_tokens, 30u);
    EXPECT_EQ(told[1].output_tokens, 4u);
}

}  // namespace
}  // namespace agent_core::claude_agent::relay

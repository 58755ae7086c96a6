#include "agent_core/codex/shim/server.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/raw_http.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::codex::shim {
namespace {

namespace http = platform::http;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using nlohmann::json;
using namespace std::chrono_literals;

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

// A chat stream with text, one tool call in two fragments and the usage, then [DONE] and a
// chunk that must not be read.
std::string chat_stream() {
    std::string s;
    s += sse_data(R"({"choices":[{"delta":{"role":"assistant","content":"Hé"}}]})");
    s += ": a comment\n\n";
    s += "data:" + std::string(R"({"choices":[{"delta":{"content":"llo"}}]})") + "\n\n";
    s += sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"shell","arguments":""}}]}}]})");
    s += sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":\"ls\"}"}}]}}]})");
    s += sse_data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
    s += sse_data("[DONE]");
    s += sse_data(R"({"choices":[{"delta":{"content":"after done"}}]})");
    return s;
}

const json kRequest = {{"model", "codex-asks-for-this"},
                       {"instructions", "be brief"},
                       {"reasoning", {{"effort", "high"}}},
                       {"input", json::array({{{"type", "message"}, {"role", "user"}, {"content", "hi"}}})}};

class ShimTest : public ::testing::Test {
protected:
    struct Reply {
        unsigned status = 0;
        std::string body;
        bool broken = false;
        json error() const { return json::parse(body, nullptr, false)["error"]; }
        // The data of each server-sent event, in order.
        std::vector<json> events() const {
            std::vector<json> out;
            std::size_t at = 0;
            while (true) {
                std::size_t data = body.find("data: ", at);
                if (data == std::string::npos) break;
                std::size_t end = body.find("\n\n", data);
                out.push_back(json::parse(body.substr(data + 6, end - data - 6)));
                at = end;
            }
            return out;
        }
    };

    Shim start(ShimConfig config) {
        auto shim = Shim::start(rt_.executor(), std::move(config));
        EXPECT_TRUE(shim.has_value());
        return std::move(shim).value();
    }
    ShimConfig gateway(const FakeModelServer& server, std::optional<std::string> token = "tok-1") {
        ShimConfig c;
        c.upstream_url = server.base_url() + "/openai/v1/chat/completions";
        c.model_name = "run-model";
        c.service_tier = "priority";
        c.send_reasoning_effort = true;
        c.compression_ratio = 0.5f;
        c.session = std::make_shared<FakeSession>(std::move(token));
        c.run_id = run_id_;
        return c;
    }
    ShimConfig local(const FakeModelServer& server, std::chrono::milliseconds first, std::chrono::milliseconds chunk) {
        ShimConfig c;
        c.upstream_url = server.base_url() + "/v1/chat/completions";
        c.model_name = "local-model";
        c.stall = StallLimits{first, chunk};
        c.run_id = run_id_;
        return c;
    }

    Reply call(const std::string& url, std::string method = "POST", std::string body = kRequest.dump(),
               std::vector<http::Header> headers = {}) {
        http::Request request;
        request.method = std::move(method);
        request.url = url;
        request.headers = std::move(headers);
        request.headers.push_back({"Authorization", "Bearer placeholder-from-codex"});
        request.body = std::move(body);
        auto transfer = client_.start(std::move(request));
        EXPECT_TRUE(transfer.has_value());
        auto read = [](http::Transfer t) -> boost::asio::awaitable<Reply> {
            Reply out;
            auto head = co_await t.head();
            if (!head.has_value()) {
                out.broken = true;
                co_return out;
            }
            out.status = head->status;
            for (;;) {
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

    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    platform::crypto::Uuid run_id_ = platform::crypto::Uuid::v4();
    http::Client client_ = [] {
        http::ClientSettings s;
        s.direct = true;
        return http::Client::create(s).value();
    }();
};

TEST_F(ShimTest, ServesOnlyItsTwoRoutesUnderTheToken) {
    FakeModelServer upstream;
    Shim shim = start(gateway(upstream));
    ASSERT_TRUE(shim.url().starts_with("http://127.0.0.1:"));
    Reply models = call(shim.url() + "/models", "GET", "");
    EXPECT_EQ(models.status, 200u);
    EXPECT_EQ(models.body, R"({"models":[]})");
    std::string wrong = shim.url();
    wrong[wrong.size() - 4] = wrong[wrong.size() - 4] == 'a' ? 'b' : 'a';
    for (auto [url, method] : {std::pair{shim.url() + "/models", "POST"}, {shim.url() + "/responses", "GET"},
                               {wrong + "/models", "GET"}, {shim.url() + "/other", "POST"}}) {
        Reply r = call(url, method);
        EXPECT_EQ(r.status, 404u) << url << " " << method;
        EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"not found","type":"error"}})");
    }
    EXPECT_TRUE(upstream.requests().empty());
}

// The same stream split at every byte, with CRLF line ends and with CR alone.
TEST_F(ShimTest, TranslatesTheChatStreamHoweverItIsSplitOrLineEnded) {
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        FakeModelServer upstream;
        std::string stream = form == 0 ? chat_stream() : form == 1 ? mivo_testing::with_crlf(chat_stream())
                                                                    : mivo_testing::with_cr(chat_stream());
        ScriptedReply reply = ScriptedReply::stream({stream});
        reply.split_every_byte = true;
        upstream.push(reply);
        Shim shim = start(gateway(upstream));
        Reply r = call(shim.url() + "/responses");
        ASSERT_EQ(r.status, 200u) << r.body;
        std::vector<json> events = r.events();
        std::vector<std::string> types;
        for (const json& e : events) types.push_back(e["type"]);
        EXPECT_EQ(types, (std::vector<std::string>{
                             "response.created", "response.output_item.added", "response.output_text.delta",
                             "response.output_text.delta", "response.output_item.done", "response.output_item.added",
                             "response.function_call_arguments.delta", "response.function_call_arguments.done",
                             "response.output_item.done", "response.completed"}));
        ASSERT_EQ(events.size(), 10u);
        EXPECT_EQ(events[4]["item"]["content"][0]["text"], "Héllo");
        EXPECT_EQ(events[8]["item"]["arguments"], R"({"cmd":"ls"})");
        EXPECT_EQ(events[9]["response"]["model"], "run-model");
        EXPECT_EQ(events[9]["response"]["usage"]["total_tokens"], 10);

        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& sent = requests[0];
        EXPECT_EQ(sent.target, "/openai/v1/chat/completions");
        EXPECT_EQ(sent.headers_named("Authorization"), std::vector<std::string>{"Bearer tok-1"});
        EXPECT_EQ(sent.header("X-Mivo-Run-Id"), run_id_.to_string());
        EXPECT_EQ(sent.header("X-Mivo-Compression-Ratio"), "0.5");
        json body = json::parse(sent.body);
        EXPECT_EQ(body["model"], "run-model");
        EXPECT_EQ(body["service_tier"], "priority");
        EXPECT_EQ(body["reasoning_effort"], "high");
        EXPECT_EQ(body["messages"][0], json({{"content", "be brief"}, {"role", "system"}}));
        EXPECT_FALSE(shim.take_failure());
    }
}

// The HTTP chunks of a reply as they came on the wire (a plain HTTP/1.1 exchange, read to its
// last chunk), for checking how the shim frames its stream.
std::vector<std::string> wire_chunks(const std::string& url, const std::string& body) {
    // url: http://127.0.0.1:PORT/path
    const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
    const std::string port = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(port.size());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string got;
    std::vector<std::string> chunks;
    std::size_t at = std::string::npos;  // where the next chunk's size line starts
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        got.append(buf, n);
        if (at == std::string::npos) {
            const std::size_t head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) at = head_end + 4;
        }
        while (at != std::string::npos) {
            const std::size_t line_end = got.find("\r\n", at);
            if (line_end == std::string::npos) break;
            const std::size_t size = std::stoul(got.substr(at, line_end - at), nullptr, 16);
            if (got.size() < line_end + 2 + size + 2) break;
            if (size == 0) return chunks;
            chunks.push_back(got.substr(line_end + 2, size));
            at = line_end + 2 + size + 2;
        }
        if (ec) {
            ADD_FAILURE() << "the reply broke off: " << ec.message() << "\n" << got;
            return chunks;
        }
    }
}

// The events one upstream read yields go to Codex as one chunk, in their order: forty deltas
// arrive in one write here, and come to Codex in a few chunks, not one chunk each.
TEST_F(ShimTest, EventsOfOneUpstreamReadGoAsOneChunk) {
    std::string stream;
    for (int i = 0; i < 40; ++i)
        stream += sse_data(json({{"choices", {{{"delta", {{"content", std::to_string(i) + " "}}}}}}}).dump());
    stream += sse_data("[DONE]");
    FakeModelServer upstream;
    upstream.push(ScriptedReply::stream({stream}));
    Shim shim = start(gateway(upstream));
    std::vector<std::string> chunks = wire_chunks(shim.url() + "/responses", kRequest.dump());
    Reply joined;
    for (const std::string& chunk : chunks) joined.body += chunk;
    std::vector<json> events = joined.events();
    std::string text;
    for (const json& e : events)
        if (e["type"] == "response.output_text.delta") text += e["delta"].get<std::string>();
    std::string want;
    for (int i = 0; i < 40; ++i) want += std::to_string(i) + " ";
    EXPECT_EQ(text, want);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "response.completed");
    // response.created alone, then the rest: a read the network splits still leaves a few.
    EXPECT_LE(chunks.size(), 5u) << chunks.size() << " chunks for " << events.size() << " events";
    for (const std::string& chunk : chunks) EXPECT_TRUE(chunk.ends_with("\n\n")) << chunk;
}

TEST_F(ShimTest, RefusesBadRequestsBeforeGoingUpstream) {
    FakeModelServer upstream;
    Shim shim = start(gateway(upstream));
    struct Row {
        std::string body;
        std::vector<http::Header> headers;
        unsigned status;
        std::string code;
        std::string message;
    };
    const Row rows[] = {
        {kRequest.dump(), {{"Content-Encoding", "gzip"}}, 415, "unsupported_encoding", "compressed request bodies are not supported"},
        {kRequest.dump(), {{"Content-Encoding", "Identity"}}, 415, "unsupported_encoding", "compressed request bodies are not supported"},
        {"{", {}, 400, "bad_request", ""},
        {R"({"input":[]})", {}, 400, "bad_request", "the request has no model"},
    };
    for (const Row& row : rows) {
        Reply r = call(shim.url() + "/responses", "POST", row.body, row.headers);
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_EQ(r.error()["code"], row.code);
        if (row.message.empty()) {
            EXPECT_TRUE(r.error()["message"].get<std::string>().starts_with("invalid JSON: ")) << r.body;
        } else {
            EXPECT_EQ(r.error()["message"], row.message);
        }
    }
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_FALSE(shim.take_failure());
}

// The shim's port is open to every local user: a request with a wrong token is answered from its
// head, whatever body it says follows, and that body is never read.
TEST_F(ShimTest, AStrangerIsAnsweredFromItsHead) {
    FakeModelServer upstream;
    Shim shim = start(gateway(upstream));
    std::string wrong = shim.url();
    wrong[wrong.size() - 4] = wrong[wrong.size() - 4] == 'a' ? 'b' : 'a';
    const std::string rest = wrong.substr(std::string("http://127.0.0.1:").size());
    const std::string port = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(port.size()) + "/responses";
    const std::string got = mivo_testing::raw_exchange(
        static_cast<unsigned short>(std::stoi(port)),
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n" + std::string(1000, '{'));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
    EXPECT_TRUE(got.ends_with(R"({"error":{"code":"not_found","message":"not found","type":"error"}})")) << got;
    EXPECT_TRUE(upstream.requests().empty());
}

// Codex gives up on a request (its own time limit) while the model service is silent: before
// any head, after an error head, or in the middle of a stream. The gateway has no silence
// limit, so only Codex's leaving can end the upstream transfer.
TEST_F(ShimTest, CodexGivingUpEndsASilentUpstream) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool head_first;  // Codex has the head before it gives up
    };
    ScriptedReply silent;
    silent.status = 0;
    ScriptedReply error_head = ScriptedReply::text(529, "");
    error_head.ending = ScriptedReply::Ending::Stall;
    ScriptedReply quiet_stream =
        ScriptedReply::stream({sse_data(R"({"choices":[{"delta":{"role":"assistant","content":"Hi"}}]})")});
    quiet_stream.ending = ScriptedReply::Ending::Stall;
    const Case cases[] = {{"no head", silent, false}, {"error head", error_head, false},
                          {"quiet stream", quiet_stream, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer upstream;
        upstream.push(c.reply);
        Shim shim = start(gateway(upstream));
        http::Request request;
        request.url = shim.url() + "/responses";
        request.body = kRequest.dump();
        auto transfer = client_.start(request);
        ASSERT_TRUE(transfer.has_value());
        ASSERT_TRUE(upstream.wait_requests(1, 60s));
        if (c.head_first) {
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

TEST_F(ShimTest, UpstreamFailuresAreAnsweredAndKeptUntilASuccess) {
    FakeModelServer upstream;
    upstream.push(ScriptedReply::text(500, ""));
    upstream.push(ScriptedReply::text(
        429, R"({"user_message":"Slow down","error":{"message":"rate limited","code":"rate_limited"}})"));
    upstream.push(ScriptedReply::text(503, "  " + std::string(2100, 'x') + "  "));
    Shim shim = start(gateway(upstream));

    Reply empty = call(shim.url() + "/responses");
    EXPECT_EQ(empty.status, 500u);
    EXPECT_EQ(empty.body, R"({"error":{"code":"upstream_error","message":"HTTP 500","type":"error","upstream_status":500}})");
    EXPECT_EQ(shim.take_failure(), (UpstreamFailure{500, "HTTP 500", std::nullopt}));
    EXPECT_FALSE(shim.take_failure());

    Reply limited = call(shim.url() + "/responses");
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(limited.error()["message"], "Slow down");
    EXPECT_EQ(limited.error()["code"], "rate_limited");
    Reply long_text = call(shim.url() + "/responses");
    EXPECT_EQ(long_text.status, 503u);
    EXPECT_EQ(long_text.error()["message"], std::string(2000, 'x'));
    EXPECT_EQ(shim.take_failure(), (UpstreamFailure{503, std::string(2000, 'x'), std::nullopt}));

    upstream.push(ScriptedReply::text(429, R"({"message":"again"})"));
    EXPECT_EQ(call(shim.url() + "/responses").status, 429u);
    upstream.push(ScriptedReply::stream({chat_stream()}));
    EXPECT_EQ(call(shim.url() + "/responses").status, 200u);
    EXPECT_FALSE(shim.take_failure());  // the success cleared it
}

TEST_F(ShimTest, NoSessionTokenAndNoUpstream) {
    FakeModelServer upstream;
    Shim signed_out = start(gateway(upstream, std::nullopt));
    // Answered with a status Codex does not retry; the run's words are kept.
    Reply r = call(signed_out.url() + "/responses");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.error()["code"], "unauthorized");
    auto kept = signed_out.take_failure();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 401);
    EXPECT_EQ(kept->code, "unauthorized");
    EXPECT_EQ(kept->origin, FailureOrigin::Own);
    EXPECT_EQ("Unauthorized: " + kept->message, r.error()["message"]);

    ShimConfig gone = gateway(upstream);
    gone.upstream_url = "http://127.0.0.1:1/v1/chat/completions";
    Shim unreachable = start(std::move(gone));
    Reply refused = call(unreachable.url() + "/responses");
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(refused.error()["code"], "connection_error");
    EXPECT_TRUE(refused.error()["message"].get<std::string>().starts_with("could not reach the model service: "));
    auto unreached = unreachable.take_failure();
    ASSERT_TRUE(unreached);
    EXPECT_EQ(unreached->origin, FailureOrigin::Unreached);
    EXPECT_EQ("could not reach the model service: " + unreached->message, refused.error()["message"]);

    // A refused token stays refused: Codex is told a status it does not retry.
    for (unsigned status : {401u, 403u}) {
        SCOPED_TRACE(status);
        upstream.push(ScriptedReply::text(status, R"({"error":{"message":"token rejected"}})"));
        Shim shim = start(gateway(upstream));
        Reply refusal = call(shim.url() + "/responses");
        EXPECT_EQ(refusal.status, 400u);
        EXPECT_EQ(refusal.error()["upstream_status"], status);
        EXPECT_EQ(shim.take_failure(), (UpstreamFailure{std::uint16_t(status), "token rejected", std::nullopt}));
    }
}

// The token is added to every forwarded request: a shim for the gateway does not start on an
// address that would carry it in the clear off this machine. A local model gets no token.
TEST_F(ShimTest, AGatewayInTheClearOffThisMachineIsRefused) {
    FakeModelServer upstream;
    for (const char* url : {"http://gateway.example/openai/v1/chat/completions", "http://10.0.0.7/openai/v1/chat/completions"}) {
        SCOPED_TRACE(url);
        ShimConfig config = gateway(upstream);
        config.upstream_url = url;
        auto shim = Shim::start(rt_.executor(), std::move(config));
        ASSERT_FALSE(shim.has_value());
        EXPECT_EQ(shim.error(), engine::plain_gateway(url));
    }
    ShimConfig remote_local = local(upstream, 1000ms, 1000ms);
    remote_local.upstream_url = "http://10.0.0.7:11434/v1/chat/completions";
    EXPECT_TRUE(Shim::start(rt_.executor(), std::move(remote_local)).has_value());
}

TEST_F(ShimTest, LocalModelsStallAndEmptyAnswersFail) {
    FakeModelServer upstream;
    ScriptedReply stalled = ScriptedReply::stream({sse_data(R"({"choices":[{"delta":{"content":"x"}}]})")});
    stalled.ending = ScriptedReply::Ending::Stall;
    upstream.push(stalled);
    Shim shim = start(local(upstream, 30s, 300ms));

    Reply r = call(shim.url() + "/responses");
    EXPECT_EQ(r.status, 200u);
    std::vector<json> events = r.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "response.failed");
    EXPECT_EQ(events.back()["response"]["error"]["code"], "stalled");
    EXPECT_EQ(shim.take_failure(), (UpstreamFailure{504, std::string(claude_agent::relay::kLocalModelStalled), "stalled",
                                                    FailureOrigin::Own}));
    EXPECT_FALSE(upstream.requests()[0].header("Authorization"));

    // Limits no loaded machine reaches, for the answers that do end.
    upstream.push(ScriptedReply::stream({sse_data(R"({"choices":[{"delta":{"content":""}}]})"), "data: [DONE]\n\n"}));
    upstream.push(ScriptedReply::stream({sse_data(R"({"error":{"message":"model crashed"}})")}));
    shim = start(local(upstream, 60s, 60s));
    Reply empty = call(shim.url() + "/responses");
    EXPECT_EQ(empty.events().back()["response"]["error"],
              json({{"code", "empty_response"}, {"message", kEmptyResponse}}));
    EXPECT_EQ(shim.take_failure(), (UpstreamFailure{502, std::string(kEmptyResponse), "empty_response", FailureOrigin::Own}));

    Reply crashed = call(shim.url() + "/responses");
    EXPECT_EQ(crashed.events().back()["response"]["error"],
              json({{"code", "upstream_error"}, {"message", "model crashed"}}));
}

// A data line that is not JSON makes the reply unreadable: it fails with what was read, before
// any text or after some, and is never taken for an empty answer. An empty one carries nothing.
TEST_F(ShimTest, AnEventThatIsNotJsonFailsTheReply) {
    const std::string text = sse_data(R"({"choices":[{"delta":{"content":"Half"}}]})");
    const std::string bad = "data: {\"choices\": [oops\n\n";
    const std::string message = "the model's reply could not be read: an event is not JSON ({\"choices\": [oops)";
    for (const std::string& body : {bad + sse_data("[DONE]"), "data:\n\n" + text + bad + text + sse_data("[DONE]")}) {
        SCOPED_TRACE(body);
        FakeModelServer upstream;
        upstream.push(ScriptedReply::stream({body}));
        Shim shim = start(gateway(upstream));
        Reply r = call(shim.url() + "/responses");
        ASSERT_EQ(r.status, 200u) << r.body;
        const std::vector<json> events = r.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["type"], "response.failed");
        EXPECT_EQ(events.back()["response"]["error"], json({{"code", "stream_error"}, {"message", message}}));
        EXPECT_EQ(shim.take_failure(), (UpstreamFailure{502, message, "stream_error", FailureOrigin::Own}));
    }
}

// A body that closes with neither a finish reason nor "[DONE]" was cut off: in the middle of
// its text, or right after a call's arguments. It fails, and no call of it reaches Codex; a
// finish reason without "[DONE]" (a gateway that closes the body instead) still ends a reply.
// Every reply read to its end is counted as served and priced before Codex reads that end.
TEST_F(ShimTest, AReplyCutOffFailsAndItsCallsNeverReachCodex) {
    const std::string text = sse_data(R"({"choices":[{"delta":{"content":"Half a sen"}}]})");
    const std::string tool_call = sse_data(
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_7","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}}]}}]})");
    const std::string finish = sse_data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
    struct Case {
        std::string name;
        std::string body;
        bool complete;
    };
    const Case cases[] = {
        {"cut in its text", text, false},
        {"cut after a call's arguments", text + tool_call, false},
        {"a finish reason, then the body closes", text + tool_call + finish, true},
        {"[DONE] without a finish reason", text + tool_call + sse_data("[DONE]"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer upstream;
        upstream.push(ScriptedReply::stream({c.body}));
        ShimConfig config = gateway(upstream);
        auto served = std::make_shared<ServedTokens>();
        config.served = served;
        auto priced = std::make_shared<int>(0);
        config.priced = [priced]() -> boost::asio::awaitable<void> {
            ++*priced;
            co_return;
        };
        Shim shim = start(std::move(config));
        Reply r = call(shim.url() + "/responses");
        ASSERT_EQ(r.status, 200u) << r.body;
        const std::vector<json> events = r.events();
        ASSERT_FALSE(events.empty());
        bool call_item = false;
        for (const json& e : events)
            if (e.contains("item") && e["item"]["type"] == "function_call") call_item = true;
        EXPECT_EQ(call_item, c.complete && c.body.find("call_7") != std::string::npos);
        EXPECT_EQ(*priced, 1);
        if (c.complete) {
            EXPECT_EQ(events.back()["type"], "response.completed");
            EXPECT_FALSE(shim.take_failure());
        } else {
            EXPECT_EQ(events.back()["type"], "response.failed");
            EXPECT_EQ(events.back()["response"]["error"], json({{"code", "stream_error"}, {"message", kCutReply}}));
            EXPECT_EQ(shim.take_failure(), (UpstreamFailure{502, std::string(kCutReply), "stream_error", FailureOrigin::Own}));
        }
    }
}

TEST(ShimDebugLog, PrivateCappedAndNeverThroughALink) {
    mivo_testing::TempDir dir;
    const auto log = dir / "codex-debug.log";
    append_debug(log, "--- request");
    append_debug(log, "< {}");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "--- request\n< {}\n");

    const auto target = dir / "elsewhere";
    std::ofstream(target) << "";
    std::filesystem::create_symlink(target, dir / "link.log");
    append_debug(dir / "link.log", "secret prompt");
    EXPECT_EQ(std::filesystem::file_size(target), 0u);

    std::filesystem::resize_file(log, kDebugLogLimit - 3);
    append_debug(log, "too long");
    EXPECT_EQ(std::filesystem::file_size(log), kDebugLogLimit - 3);
}

// A run past its limit sends no more model requests: with one request left the first goes
// upstream and the next is refused, with a status Codex does not retry, and ends the run's turn.
// A budget counted from its start is the wrap-up's: its one request goes without tools, a call the
// model makes all the same does not reach Codex, and the reply's tokens are counted as served.
TEST_F(ShimTest, ARequestPastTheRunsBudgetIsRefusedWithoutGoingUpstream) {
    FakeModelServer upstream;
    upstream.push(ScriptedReply::stream({chat_stream()}));
    upstream.push(ScriptedReply::stream({chat_stream()}));
    ShimConfig config = gateway(upstream);
    config.budget = std::make_shared<engine::RequestBudget>(1);
    int refused = 0;
    config.budget->on_refusal([&refused] { ++refused; });
    auto served = std::make_shared<ServedTokens>();
    config.served = served;
    Shim shim = start(std::move(config));
    json with_tools = kRequest;
    with_tools["tools"] = json::array({{{"type", "function"}, {"name", "exec_command"}, {"parameters", {{"type", "object"}}}}});
    with_tools["tool_choice"] = "auto";
    with_tools["parallel_tool_calls"] = true;
    Reply wrap_up = call(shim.url() + "/responses", "POST", with_tools.dump());
    EXPECT_EQ(wrap_up.status, 200u);
    ASSERT_EQ(upstream.requests().size(), 1u);
    const json sent = json::parse(upstream.requests()[0].body);
    EXPECT_FALSE(sent.contains("tools") || sent.contains("tool_choice") || sent.contains("parallel_tool_calls")) << sent.dump();
    for (const json& e : wrap_up.events()) {
        if (e.contains("item")) {
            EXPECT_NE(e["item"]["type"], "function_call") << e.dump();
        }
    }
    EXPECT_EQ(wrap_up.body.find("call_1"), std::string::npos) << wrap_up.body;
    EXPECT_EQ(served->totals(), (std::pair<std::uint64_t, std::uint64_t>{7, 3}));
    Reply past = call(shim.url() + "/responses");
    EXPECT_EQ(past.status, 400u) << past.body;
    EXPECT_EQ(past.error()["code"], "limit_reached");
    EXPECT_EQ(past.error()["message"], engine::kRequestRefused);
    EXPECT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace agent_core::codex::shim

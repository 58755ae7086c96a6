// The loop against the real providers over loopback HTTP, with the fake model servers.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "platform/http/client.hpp"
#include "quarle_provider/anthropic.hpp"
#include "quarle_provider/openai.hpp"

namespace quarle_agent::testing {
namespace {

using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using mivo_testing::sse_event;

// Runs the agent loop through the real Anthropic and OpenAI providers against a local server that
// plays queued replies, so request bodies, stream parsing, retries and cancellation are tested
// together. A test pushes replies in the order the loop will ask for them, builds an agent over a
// provider that points at the server, and runs it to its end with the harness. It then checks the
// outcome and the requests the server recorded. The HTTP client is given the server's CA bundle
// when there is one, which the TLS test needs for its handshake.
platform::http::Client client_for(const FakeModelServer& server) {
    platform::http::ClientSettings settings;
    if (!server.ca_bundle().empty()) settings.ca_bundle = server.ca_bundle();
    auto client = platform::http::Client::create(settings);
    EXPECT_TRUE(client.has_value());
    return std::move(client).value();
}

std::shared_ptr<quarle_types::Provider> anthropic_for(const FakeModelServer& server) {
    auto built = quarle_provider::anthropic::Anthropic::builder()
                     .api_key("sk-test")
                     .base_url(server.base_url())
                     .http_client(client_for(server))
                     .build();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(built.has_value());
    return std::make_shared<quarle_provider::anthropic::Anthropic>(std::move(built).value());
}

std::shared_ptr<quarle_types::Provider> openai_for(const FakeModelServer& server) {
    auto built = quarle_provider::openai::OpenAi::builder()
                     .api_key("sk-test")
                     .base_url(server.base_url())
                     .http_client(client_for(server))
                     .build();
    EXPECT_TRUE(built.has_value());
    return std::make_shared<quarle_provider::openai::OpenAi>(std::move(built).value());
}

// Puts the content events in `middle` between the opening and closing events of a message. The
// input count of 9 appears both at the start and in the closing delta, as a repeated figure for
// one reply and not as two amounts to add.
ScriptedReply messages_reply(std::vector<std::string> middle, std::string stop) {
    std::vector<std::string> pieces{
        sse_event("message_start", R"({"message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":9}}})")};
    for (auto& m : middle) pieces.push_back(std::move(m));
    // `stop` is spliced into the JSON without escaping, so it has to be a plain word: "tool_use"
    // gives {"delta":{"stop_reason":"tool_use"},"usage":...}.
    pieces.push_back(sse_event("message_delta", R"({"delta":{"stop_reason":")" + stop +
                                                    R"("},"usage":{"input_tokens":9,"output_tokens":4}})"));
    pieces.push_back(sse_event("message_stop", "{}"));
    return ScriptedReply::stream(std::move(pieces));
}

AgentBuilder http_builder(std::shared_ptr<quarle_types::Provider> provider) {
    AgentBuilder b;
    b.provider = std::move(provider);
    b.settings = fast_settings();
    // The same 2s that fast_settings() gives; the tests that depend on silence set their own limit
    // after this.
    b.settings.silence_limit = 2s;
    return b;
}

TEST(EndToEnd, ToolTurnOverTheMessagesProtocol) {
    FakeModelServer server(FakeModelServer::Options{FakeModelServer::Transport::Tls});
    // The arguments are JSON inside a JSON string, so they are decoded twice: once with the event,
    // then as {"file_path":"a.txt"} when the tool input is built.
    server.push(messages_reply(
        {sse_event("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"tu_1","name":"Read"}})"),
         sse_event("content_block_delta",
                   R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"file_path\":\"a.txt\"}"}})"),
         sse_event("content_block_stop", R"({"index":0})")},
        "tool_use"));
    server.push(messages_reply({sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                                sse_event("content_block_delta",
                                          R"({"index":0,"delta":{"type":"text_delta","text":"All read."}})"),
                                sse_event("content_block_stop", R"({"index":0})")},
                               "end_turn"));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(echo_tool("Read"));
    Harness h;
    auto agent = h.build(http_builder(anthropic_for(server)).tools(std::move(tools)));
    auto out = h.run(agent, "read a.txt");
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->text(), "All read.");
    ASSERT_EQ(out->tool_calls.size(), 1u);
    EXPECT_EQ(out->tool_calls[0].input, nlohmann::json({{"file_path", "a.txt"}}));
    // Two replies of 9 make 18. Adding the start and delta figures of each reply would give 36.
    EXPECT_EQ(out->usage.input_tokens, 18u);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto second = nlohmann::json::parse(requests[1].body);
    // The prompt, the assistant's tool call and the message with its result. The result must carry
    // the call's id, tu_1, for the model to match them.
    ASSERT_EQ(second["messages"].size(), 3u);
    EXPECT_EQ(second["messages"][2]["content"][0]["type"], "tool_result");
    EXPECT_EQ(second["messages"][2]["content"][0]["tool_use_id"], "tu_1");
}

TEST(EndToEnd, BusyAndSilentServersAreRetried) {
    FakeModelServer server;
    server.push(ScriptedReply::text(503, "overloaded"));
    // With no pieces and a stall at the end, the reply brings no event and never closes, so the
    // silence limit has to end this attempt.
    ScriptedReply silent = ScriptedReply::stream({});
    silent.ending = ScriptedReply::Ending::Stall;
    server.push(silent);
    server.push(ScriptedReply::stream({sse_data(R"({"choices":[{"index":0,"delta":{"content":"fine"}}]})"),
                                       sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                       sse_data("[DONE]")}));
    Harness h;
    auto b = http_builder(openai_for(server));
    // Bounds the wait on the silent reply; a longer limit would only make the test slower.
    b.settings.silence_limit = 1s;
    auto agent = h.build(std::move(b));
    auto out = h.run(agent, "hi");
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->text(), "fine");
    // One request each for the 503, the silent stream and the good reply.
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_TRUE(server.wait_clients_gone(1, 5s));  // the silent stream's transfer was dropped
}

TEST(EndToEnd, CancelDuringAStalledStreamEndsTheRun) {
    FakeModelServer server;
    ScriptedReply stalled = ScriptedReply::stream(
        {sse_event("message_start", R"({"message":{"id":"m","model":"c","usage":{"input_tokens":1}}})"),
         sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
         sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"par"}})")});
    stalled.ending = ScriptedReply::Ending::Stall;
    server.push(stalled);
    Harness h;
    auto b = http_builder(anthropic_for(server));
    // Far longer than the test should take, so a prompt end can come from the cancel and not from
    // the silence limit.
    b.settings.silence_limit = 60s;
    platform::runtime::CancellationToken token;
    auto agent = h.build(std::move(b).cancel_token(token));
    // The callback runs on the loop's task: cancel once the first text piece is in.
    agent->on_event = [&h, token](const AgentEvent& e) {
        // Events are recorded by hand here because this callback is set after Harness::build() has
        // installed its own. The lambda cancels a copy of the token, which works because copies
        // share one state.
        h.emitted.push_back(e);
        if (std::holds_alternative<event::TextDelta>(e)) token.cancel();
    };
    auto out = h.run(agent, "hi");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, QuarleError::Kind::Cancelled);
    // A cancelled run is not retried, although a stalled stream would be.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.wait_clients_gone(1, 5s));
}

}  // namespace
}  // namespace quarle_agent::testing

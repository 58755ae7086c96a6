/*
 * Tests the Anthropic provider from its pure helpers up to whole HTTP replies. The helper tests
 * call the event parser, the usage conversion and the body builder directly; the stream tests
 * script a reply on a FakeModelServer, build a provider aimed at it, drain it with read_all, then
 * fold the events or look at what the server recorded. The reply has to be pushed before the read
 * that consumes it. Several tests take tool_reply() whole, and the failure tests cut pieces off
 * it, so its event order matters to them.
 */
#include "quarle_provider/anthropic.hpp"

#include "platform/json/json.hpp"
#include "provider_fixture.hpp"

namespace quarle_provider::anthropic {
namespace {

using namespace quarle_types;
using namespace quarle_provider::testing;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_event;
using nlohmann::json;

// Each block is passed without the blank line that would end it on the wire. With two data lines
// the later one wins: index 1 followed by index 2 gives ContentBlockStop{2}. The data prefix is
// matched together with its blank, so "data:{...}" counts as no data. Trailing carriage returns
// are tolerated, as the last case shows.
TEST(AnthropicEvents, ParseBlocks) {
    struct Case {
        const char* name;
        std::string block;
        // nullopt means the block yields no event and reading goes on; a reply that reports or
        // causes a failure has to give event::Error instead.
        std::optional<StreamEvent> want;
    };
    const Case cases[] = {
        {"text delta", "event: content_block_delta\ndata: {\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}",
         event::TextDelta{1, "hi"}},
        {"two data lines keep the second", "event: content_block_stop\ndata: {\"index\":1}\ndata: {\"index\":2}",
         event::ContentBlockStop{2}},
        {"no event line", "data: {\"index\":1}", std::nullopt},
        {"data without the blank", "event: content_block_stop\ndata:{\"index\":1}", std::nullopt},
        {"unknown stop reason", "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"pause\"},\"usage\":{\"output_tokens\":3}}",
         event::MessageDelta{std::nullopt, anthropic_usage(json{{"output_tokens", 3}})}},
        {"known stop reason, no usage", "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"max_tokens\"}}",
         event::MessageDelta{StopReason::MaxTokens, std::nullopt}},
        {"error", "event: error\ndata: {\"error\":{\"message\":\"overloaded\"}}", event::Error{"overloaded"}},
        {"error without message", "event: error\ndata: {}", event::Error{"Unknown error"}},
        {"message start", "event: message_start\ndata: {\"message\":{\"id\":\"m1\",\"model\":\"x\"}}",
         event::MessageStart{"m1", "x"}},
        {"block start defaults to text", "event: content_block_start\ndata: {\"index\":0,\"content_block\":{}}",
         event::ContentBlockStart{0, std::nullopt, std::nullopt, "text"}},
        {"signature delta is dropped", "event: content_block_delta\ndata: {\"delta\":{\"type\":\"signature_delta\"}}",
         std::nullopt},
        // A reply that cannot be read is a failure, not an event to skip.
        {"data not JSON", "event: ping\ndata: {", event::Error{"the model's reply could not be read: an event is not JSON ({)"}},
        {"ping with CR", "event: ping\r\ndata: {}\r", event::Ping{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_sse_event(c.block), c.want);
    }
}

// The prompt count is the sum of fresh, cache-read and cache-written tokens: 100 + 50 + 10 = 160.
// The two cache figures are also kept apart in provider_usage, while total_tokens stays 0 because
// the conversion does not fill it.
TEST(AnthropicEvents, UsageCountsCachedPromptTokens) {
    Usage u = anthropic_usage(
        json{{"input_tokens", 100}, {"cache_read_input_tokens", 50}, {"cache_creation_input_tokens", 10}, {"output_tokens", 7}});
    EXPECT_EQ(u.input_tokens, 160u);
    EXPECT_EQ(u.output_tokens, 7u);
    EXPECT_EQ(u.total_tokens, 0u);
    EXPECT_EQ(u.provider_usage, (json{{"cache_read_input_tokens", 50}, {"cache_creation_input_tokens", 10}}));
}

// Compares the whole serialized body, so an added, lost or renamed key fails the test, not just a
// wrong value. nlohmann::json keeps object keys sorted, which is why the expected text is
// alphabetical and stable.
TEST(AnthropicBody, KeysAndCaching) {
    CompletionRequest r = simple_request();
    // A System message inside the list does not reach the body: the expected "messages" hold the
    // user and assistant turns only. The system prompt travels through the request's system field,
    // tested further down.
    r.messages.push_back(Message{Role::System, {std::string("ignored")}, {}, {}});
    r.messages.push_back(Message::with_blocks(Role::Assistant, {ContentBlock::text("a")}));
    // Two tools are needed to show where the cache marker goes: only the last one, "b", carries
    // cache_control.
    r.tools = {ToolDefinition{"a", "da", json{{"type", "object"}}}, ToolDefinition{"b", "db", json::object()}};
    // A float widened to double is not 0.7 any more, hence 0.699999988079071 in the expected text.
    r.temperature = 0.7f;
    r.stop_sequences = {"END"};
    // The 1024 becomes thinking.budget_tokens, and the final nullopt leaves anthropic_version out
    // of the body.
    json body = build_anthropic_body("m", r, 1024, std::nullopt);
    EXPECT_EQ(platform::json::dump(body),
              R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"},{"content":[{"text":"a","type":"text"}],"role":"assistant"}],)"
              R"("model":"m","stop_sequences":["END"],"stream":true,"temperature":0.699999988079071,)"
              R"("thinking":{"budget_tokens":1024,"type":"enabled"},"tools":[{"description":"da","input_schema":{"type":"object"},"name":"a"},)"
              R"({"cache_control":{"type":"ephemeral"},"description":"db","input_schema":{},"name":"b"}]})");

    CompletionRequest bare = simple_request();
    // The system string is sent as an array with one text block rather than as a plain string,
    // because cache_control needs a block to sit on. Without a system prompt the key is absent
    // altogether, as the last check of this test shows.
    bare.system = "be brief";
    json plain = build_anthropic_body("m", bare, std::nullopt, "v1");
    EXPECT_FALSE(plain.contains("tools"));
    EXPECT_FALSE(plain.contains("temperature"));
    EXPECT_EQ(plain["system"], json::parse(R"([{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}])"));
    EXPECT_EQ(plain["anthropic_version"], "v1");
    EXPECT_FALSE(build_anthropic_body("m", simple_request(), std::nullopt, std::nullopt).contains("system"));
}

// A complete reply: text block 0, tool call block 1, then the stop reason and the end. The text
// mixes a JSON escape with raw UTF-8 bytes, and the tool arguments are split where neither half is
// valid JSON. Other tests rely on positions here: [0] is message_start, [2] opens the text block,
// and the last entry is message_stop.
std::vector<std::string> tool_reply() {
    return {
        sse_event("message_start", R"({"message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":9}}})"),
        sse_event("ping", "{}"),
        sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
        sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Caf\u00e9 "}})"),
        sse_event("content_block_delta", "{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xe2\x82\xac 5\"}}"),
        sse_event("content_block_stop", R"({"index":0})"),
        sse_event("content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"tu_1","name":"Read"}})"),
        sse_event("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
        sse_event("content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
        sse_event("content_block_stop", R"({"index":1})"),
        sse_event("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":9,"output_tokens":4}})"),
        sse_event("message_stop", "{}"),
    };
}

// The default builder carries a key because build() fails when it has no credential at all; tests
// about credentials pass their own builder.
Anthropic provider_for(const FakeModelServer& server, AnthropicBuilder builder = Anthropic::builder().api_key("sk-test")) {
    return built_for(server, std::move(builder));
}

// How the bytes are cut up in transit must not change the result, so the same events are sent in
// every framing and checked against the same folded response. A server of its own for each framing
// keeps the runs apart.
TEST(AnthropicStream, FoldsTheSameReplyInEveryFramingOverTls) {
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        FakeModelServer server(tls());
        server.push(framed(f, tool_reply()));
        Anthropic p = provider_for(server);
        Reply reply = read_all(p, simple_request());
        ASSERT_FALSE(reply.complete_error);
        EXPECT_TRUE(errors_of(reply.events).empty());
        CompletionResponse r = fold(reply.events);
        EXPECT_EQ(r.message.get_all_text(), "Caf\xc3\xa9 \xe2\x82\xac 5");
        ASSERT_EQ(r.message.content.blocks().size(), 2u);
        // The fragments {"path": and "a.txt"} are joined before parsing, giving one object with
        // path set to a.txt.
        EXPECT_EQ(r.message.content.blocks()[1], ContentBlock(ToolUseBlock{"tu_1", "Read", json{{"path", "a.txt"}}}));
        EXPECT_EQ(r.stop_reason, StopReason::ToolUse);
        // Both message_start and message_delta report 9 input tokens. The later count replaces the
        // earlier one, so the result is 9 and not 18.
        EXPECT_EQ(r.usage.input_tokens, 9u);
        EXPECT_EQ(r.message.id, "msg_1");
    }
}

// Pins the order of precedence when several credentials are set: an auth provider wins over an
// OAuth token, which wins over an API key. It also pins the exact order of the headers the
// provider adds.
TEST(AnthropicStream, RequestHeadersAndCredentials) {
    // Shared with the third case through the pointer, so its counters can be read once the loop is
    // over.
    auto source = std::make_shared<FakeAuth>(Credential{"x-session", "tok"});
    struct Case {
        const char* name;
        AnthropicBuilder builder;
        std::pair<std::string, std::string> credential;
    };
    Case cases[] = {
        {"api key", Anthropic::builder().api_key("sk-1"), {"x-api-key", "sk-1"}},
        {"oauth beats the key", Anthropic::builder().api_key("sk-1").oauth(OAuthToken{"at-1", {}, {}}), {"authorization", "Bearer at-1"}},
        {"source beats both", Anthropic::builder().api_key("sk-1").oauth(OAuthToken{"at-1", {}, {}}).auth_provider(source),
         {"x-session", "tok"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(ScriptedReply::stream(tool_reply()));
        // Setting the same header twice must keep both values in order; the second call does not
        // overwrite the first.
        c.builder.header("x-extra", "1").header("x-extra", "2");
        Anthropic p = provider_for(server, c.builder);
        CompletionRequest req = simple_request();
        // A per-request option, which has to turn up in the body as thinking.budget_tokens.
        req.options.set("thinking_budget", std::uint32_t(2048));
        Reply reply = read_all(p, req);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& got = requests[0];
        EXPECT_EQ(got.target, "/v1/messages");
        // Keeps only the headers this test is about, since the HTTP layer may add others such as a
        // host or a length. The credential's header name differs by case, so it is part of the
        // filter.
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& h : got.headers)
            if (h.first.starts_with("anthropic") || h.first == "content-type" || h.first == c.credential.first ||
                h.first == "x-extra")
                ours.push_back(h);
        EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                            {"anthropic-version", "2023-06-01"},
                            {"anthropic-beta", "interleaved-thinking-2025-04-14,token-efficient-tools-2025-02-19"},
                            {"content-type", "application/json"},
                            c.credential,
                            {"x-extra", "1"},
                            {"x-extra", "2"}}));
        json body = json::parse(got.body);
        EXPECT_EQ(body["model"], "claude-sonnet-4-6");
        EXPECT_EQ(body["thinking"]["budget_tokens"], 2048);
    }
    // Of the three cases only the last uses the source, and its single request asks for the
    // credential once. The successful reply gives no cause for a refresh.
    EXPECT_EQ(source->calls.load(), 1);
    EXPECT_EQ(source->refreshes.load(), 0);
}

// Whatever goes wrong, the reader of the stream has to see exactly one error, and as the last
// event. A reply without message_stop counts as cut off even if all its text arrived, otherwise a
// truncated answer would pass for a finished one.
TEST(AnthropicStream, FailuresEndTheStreamWithOneError) {
    ScriptedReply overloaded = ScriptedReply::text(529, "overloaded");
    std::vector<std::string> cut = tool_reply();
    cut.pop_back();  // no message_stop
    // Without the blank line the final event is never completed, so message_stop goes unseen and
    // the error is the same as when it was not sent.
    std::vector<std::string> unterminated = tool_reply();
    unterminated.back().pop_back();  // the last event lacks its blank line
    // Only message_start arrives before the connection closes. The table gives this case an empty
    // prefix, so no wording is pinned for it.
    ScriptedReply broken = ScriptedReply::stream({tool_reply()[0]});
    broken.ending = ScriptedReply::Ending::CloseEarly;
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"status", overloaded, "HTTP 529: overloaded"},
        {"no message_stop", ScriptedReply::stream(cut), "stream ended before message_stop"},
        {"last event without its blank line", ScriptedReply::stream(unterminated), "stream ended before message_stop"},
        {"body breaks off", broken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(c.reply);
        Anthropic p = provider_for(server);
        Reply reply = read_all(p, simple_request());
        // A fatal assertion inside a helper only returns from the helper; this macro makes it end
        // the test too.
        ASSERT_NO_FATAL_FAILURE(expect_one_error_at_end(reply, c.error_prefix));
    }
}

TEST(AnthropicStream, CredentialAndBuildFailures) {
    // With no credential the builder reports the problem through its result, before any request is
    // made.
    auto missing = Anthropic::builder().build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(),
              "Authentication error: No API key or OAuth token provided. Set ANTHROPIC_API_KEY or use .oauth()");

    FakeModelServer server;
    // The source itself fails, so the error comes back from the call as complete_error and the
    // server must not have received a request.
    auto source = std::make_shared<FakeAuth>(mivo::fail(QuarleError::authentication("signed out")));
    Anthropic p = provider_for(server, Anthropic::builder().auth_provider(source));
    Reply reply = read_all(p, simple_request());
    ASSERT_TRUE(reply.complete_error);
    EXPECT_EQ(reply.complete_error->display(), "Authentication error: signed out");
    EXPECT_TRUE(server.requests().empty());

    // A line break inside a header value would let the value start a new header, so the request is
    // refused with an Http error. The error text must not contain the key, because such messages
    // tend to end up in logs.
    Anthropic bad_header = provider_for(server, Anthropic::builder().api_key("sk\r\nx"));
    Reply refused = read_all(bad_header, simple_request());
    ASSERT_TRUE(refused.complete_error);
    EXPECT_EQ(refused.complete_error->kind, QuarleError::Kind::Http);
    EXPECT_EQ(refused.complete_error->display().find("sk"), std::string::npos);
}

// After message_start and the opening of block 0 the server sends deltas without end. The download
// can therefore stop only because the reader dropped the stream, not because the reply ran out.
TEST(AnthropicStream, DroppingTheStreamMidReplyStopsTheDownload) {
    FakeModelServer server;
    ScriptedReply reply = ScriptedReply::stream({tool_reply()[0], tool_reply()[2]});
    reply.endless = [](std::size_t) {
        return sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"more and more text"}})");
    };
    server.push(reply);
    Anthropic p = provider_for(server);
    expect_drop_stops_download(p, server);
}

}  // namespace
}  // namespace quarle_provider::anthropic

namespace quarle_provider::anthropic {
namespace {

// A reply's usage is the same whether its prompt counts come in "message_start" alone (the
// usual stream: the closing delta has the output count only), in both events (the delta's
// counts replace the opening's), or in the delta alone; and two deltas with growing counts
// count their last figures, not their sum.
TEST(AnthropicStream, PromptCountsFromTheOpeningOrTheDeltaGiveOneUsage) {
    // This is a bare member without enclosing braces, meant to be spliced into the "message"
    // object; all_counts below is a complete object that becomes the value of "usage".
    const std::string start_counts =
        R"("usage":{"input_tokens":1000000,"cache_read_input_tokens":2000,"cache_creation_input_tokens":300,"output_tokens":1})";
    const std::string all_counts =
        R"({"input_tokens":1000000,"cache_read_input_tokens":2000,"cache_creation_input_tokens":300,"output_tokens":100000})";
    // start_usage must be empty or begin with a comma, since it is pasted straight after the
    // "model" member. Each entry of delta_usages becomes one message_delta, in the order given.
    auto reply = [](const std::string& start_usage, std::vector<std::string> delta_usages) {
        std::vector<std::string> events = {
            sse_event("message_start", R"({"message":{"id":"m","model":"claude-x")" + start_usage + "}}"),
            sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
            sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"ok"}})"),
            sse_event("content_block_stop", R"({"index":0})")};
        for (const std::string& usage : delta_usages)
            events.push_back(sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":)" + usage + "}"));
        events.push_back(sse_event("message_stop", "{}"));
        return events;
    };
    struct Case {
        const char* name;
        std::vector<std::string> events;
    };
    // A null count in the delta means "not reported" and must leave the opening's figure in place
    // rather than reset it to 0. The opening's output count of 1 is replaced, not added, so the
    // result is 100000 and not 100001.
    const Case cases[] = {
        {"prompt counts in the opening only", reply("," + start_counts, {R"({"output_tokens":100000})"})},
        {"prompt counts in both", reply("," + start_counts, {all_counts})},
        {"null prompt counts in the delta", reply("," + start_counts,
                                                  {R"({"input_tokens":null,"cache_read_input_tokens":null,"output_tokens":100000})"})},
        {"every count in the delta only", reply("", {all_counts})},
        {"two deltas", reply("," + start_counts, {R"({"output_tokens":40000})", R"({"output_tokens":100000})"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(ScriptedReply::stream(c.events));
        Anthropic p = provider_for(server);
        Reply got = read_all(p, simple_request());
        ASSERT_FALSE(got.complete_error);
        const Usage usage = fold(got.events).usage;
        // The prompt total includes both cache counts: 1000000 + 2000 + 300 = 1002300.
        EXPECT_EQ(usage.input_tokens, 1002300u);
        EXPECT_EQ(usage.output_tokens, 100000u);
        EXPECT_EQ(usage.provider_usage, (json{{"cache_read_input_tokens", 2000}, {"cache_creation_input_tokens", 300}}));

        // The stream read piece by piece on its own gives the same usage.
        StreamReader reader;
        std::string text;
        for (const std::string& e : c.events) text += e;
        // Feeding one byte at a time puts a piece boundary at every position, inside numbers and
        // between line breaks alike. The events are discarded because only the reader's running
        // usage matters here.
        for (char byte : text) reader.feed(std::string_view(&byte, 1), [](StreamEvent&&) {});
        EXPECT_EQ(reader.usage().total().input_tokens, 1002300u);
        EXPECT_EQ(reader.usage().total().output_tokens, 100000u);
    }
}

}  // namespace
}  // namespace quarle_provider::anthropic

/*
 * Checks the OpenAI provider at three levels: the JSON body it builds from a request, its
 * conversion of usage numbers, and whole replies streamed from a fake server. The body and usage
 * tests call their functions directly and need no server. A stream test queues a scripted reply,
 * builds a provider pointed at that server and reads the reply to its end; the reply has to be
 * queued first, because reading is what sends the request. The events are then checked twice: raw,
 * for order and count, and folded into one response, for content. Expected JSON is written with
 * sorted keys, since nlohmann::json keeps object keys in that order.
 */
#include "quarle_provider/openai.hpp"

#include <algorithm>

#include "platform/json/json.hpp"
#include "provider_fixture.hpp"

namespace quarle_provider::openai {
namespace {

using namespace quarle_types;
using namespace quarle_provider::testing;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using nlohmann::json;

// The builder comes by value, so a test can pass its own settings and keep its copy; built_for
// then sets the base URL and HTTP client on it. The default carries a key because build() fails
// when it has neither a key nor a credential source.
OpenAi provider_for(const FakeModelServer& server, OpenAiBuilder builder = OpenAi::builder().api_key("sk-test")) {
    return built_for(server, std::move(builder));
}

// Building opens no connection, so this serves tests that need an instance but no server. The
// check is EXPECT rather than ASSERT because ASSERT macros only work in functions that return
// void.
OpenAi offline() {
    auto built = OpenAi::builder().api_key("k").build();
    EXPECT_TRUE(built.has_value());
    return std::move(built).value();
}

// Three separate rules hang on the model name: which key carries the token limit, whether
// reasoning_effort is sent, and the context window. They don't move together: gpt-6 takes
// reasoning_effort but still uses max_tokens.
TEST(OpenAiBody, ModelRules) {
    struct Case {
        const char* model;
        const char* max_key;
        bool reasoning;
        std::uint32_t window;
    };
    // With a vendor prefix, gpt-5 keeps its 1,000,000 window but loses the other two gpt-5 rules,
    // so the window lookup accepts the name further inside the string. The last two rows hold the
    // number parsing: no digits at all, and 99999999999, which is too big for 32 bits. Both must
    // fall back to the plain defaults instead of failing or wrapping round to some large version.
    const Case cases[] = {
        {"gpt-5-mini", "max_completion_tokens", true, 1'000'000},
        {"gpt-6", "max_tokens", true, 128'000},
        {"o3-mini", "max_completion_tokens", true, 200'000},
        {"gpt-4.1", "max_tokens", false, 8'192},
        {"gpt-4o-mini", "max_tokens", false, 128'000},
        {"gpt-3.5-turbo", "max_tokens", false, 16'385},
        {"vendor/gpt-5", "max_tokens", false, 1'000'000},
        {"gpt-", "max_tokens", false, 128'000},
        {"gpt-99999999999", "max_tokens", false, 128'000},
    };
    OpenAi p = offline();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        CompletionRequest r = simple_request();
        // The option is set for every model, so its absence from a body means that build_body left
        // it out for that model.
        r.options.set("reasoning_effort", json("high"));
        json body = OpenAi::build_body(c.model, r);
        // 100 is the max_tokens that simple_request sets. On a non-const json, operator[] adds a
        // null for a missing key, so a wrong key name shows up as a failed comparison rather than
        // a crash.
        EXPECT_EQ(body[c.max_key], 100);
        EXPECT_EQ(body.contains("reasoning_effort"), c.reasoning);
        EXPECT_EQ(p.context_window(c.model), c.window);
    }
}

TEST(OpenAiBody, OptionsTemperatureAndTools) {
    CompletionRequest r = simple_request();
    // The float nearest to 0.7 widens to the double 0.699999988079071, and the body carries that
    // value as it is, without rounding back to 0.7.
    r.temperature = 0.7f;
    r.stop_sequences = {"never sent"};
    r.tools = {ToolDefinition{"Read", "", json{{"type", "object"}}}};
    // An option of blanks only counts as unset and is left out. The trimming is for that test
    // alone: further down, " flex " is sent with its spaces.
    r.options.set("service_tier", json("   "));
    // Searching the dumped text lets the absence checks cover the whole body at any depth, not
    // just the top-level keys.
    std::string text = platform::json::dump(OpenAi::build_body("gpt-4o", r));
    EXPECT_NE(text.find("\"temperature\":0.699999988079071"), std::string::npos);
    EXPECT_EQ(text.find("service_tier"), std::string::npos);
    EXPECT_EQ(text.find("never sent"), std::string::npos);
    EXPECT_EQ(text.find("tool_choice"), std::string::npos);
    // The empty description is still written out, not skipped. With no tool choice in the request,
    // tool_choice stays out even though tools are present.
    EXPECT_NE(text.find(R"("tools":[{"function":{"description":"","name":"Read","parameters":{"type":"object"}},"type":"function"}])"),
              std::string::npos);
    r.options.set("service_tier", json(" flex "));
    EXPECT_EQ(OpenAi::build_body("gpt-4o", r)["service_tier"], " flex ");
}

TEST(OpenAiBody, MessageMapping) {
    ImageSource png{"base64", "image/png", "AAA", std::nullopt};
    ImageSource both{"url", "image/jpeg", "BBB", "https://x/i.jpg"};
    // With neither data nor a URL there is nothing to send, so this image has to disappear from
    // the message.
    ImageSource bare{"base64", std::nullopt, std::nullopt, std::nullopt};
    ImageSource pdf_as_image{"base64", "application/pdf", "CCC", std::nullopt};
    struct Case {
        const char* name;
        Message message;
        const char* want;  // the messages after the system prompt
    };
    // A user message with a single text block becomes a plain string, while mixed content becomes
    // an array; a tool result made of blocks stays an array even with one text. Tool results move
    // ahead of user text written before them, and the true flag on c1 leaves no trace in the
    // output. A message whose blocks are all dropped vanishes entirely, giving "[]". An assistant
    // turn with calls but no text has no content key, and the call's arguments are a string
    // holding JSON, not an object.
    const Case cases[] = {
        {"one text block", Message::with_blocks(Role::User, {ContentBlock::text("hi")}), R"([{"content":"hi","role":"user"}])"},
        {"text and image", Message::with_blocks(Role::User, {ContentBlock::text("see"), ImageBlock{png}}),
         R"([{"content":[{"text":"see","type":"text"},{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"}],"role":"user"}])"},
        {"image alone, url wins", Message::with_blocks(Role::User, {ImageBlock{both}}),
         R"([{"content":[{"image_url":{"url":"https://x/i.jpg"},"type":"image_url"}],"role":"user"}])"},
        {"unusable images are dropped", Message::with_blocks(Role::User, {ImageBlock{bare}, ImageBlock{pdf_as_image}}), "[]"},
        {"document", Message::with_blocks(Role::User, {DocumentBlock{ImageSource{"base64", {}, "PDF", {}}, {}, {}, {}}}),
         R"([{"content":[{"file":{"file_data":"data:application/pdf;base64,PDF"},"type":"file"}],"role":"user"}])"},
        {"tool results before the user text",
         Message::with_blocks(Role::User, {ContentBlock::text("next"), ToolResultBlock{"c1", {std::string("out")}, true},
                                           ToolResultBlock{"c2", {std::vector<ContentBlock>{ContentBlock::text("x")}}, {}}}),
         R"([{"content":"out","role":"tool","tool_call_id":"c1"},{"content":[{"text":"x","type":"text"}],"role":"tool","tool_call_id":"c2"},{"content":"next","role":"user"}])"},
        {"assistant tool calls without text",
         Message::with_blocks(Role::Assistant, {ToolUseBlock{"c1", "Read", json{{"p", 1}}}, ThinkingBlock{"t", "s"}}),
         R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"Read"},"id":"c1","type":"function"}]}])"},
        {"assistant text drops thinking",
         Message::with_blocks(Role::Assistant, {ThinkingBlock{"t", "s"}, ContentBlock::text("a")}),
         R"([{"content":"a","role":"assistant"}])"},
        {"system message stays", Message{Role::System, {std::string("rules")}, {}, {}}, R"([{"content":"rules","role":"system"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompletionRequest r;
        r.system = "sys";
        r.messages = {c.message};
        json messages = OpenAi::build_body("gpt-4o", r)["messages"];
        // The system prompt must be the first message. It is checked here and then removed, so
        // that each row lists only what its own message turned into. The extra parentheses keep
        // the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", "sys"}}));
        messages.erase(messages.begin());
        EXPECT_EQ(platform::json::dump(messages), c.want);
    }
}

TEST(OpenAiUsage, ConversionAndGatewayFold) {
    // The 4 cached tokens are reported separately and not subtracted, so input stays at 10. The
    // cache creation count is written as 0 although the reply doesn't mention it.
    Usage u = openai_usage(json::parse(
        R"({"prompt_tokens":10,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4},"mivoCompression":{"tokensBefore":50}})"));
    EXPECT_EQ(u.input_tokens, 10u);
    EXPECT_EQ(u.output_tokens, 3u);
    EXPECT_EQ(u.provider_usage, json::parse(R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":4,"mivo_tokens_before":50})"));

    Usage with_cost = u;
    // 2500 millionths of a dollar make a cost of 0.0025, compared exactly. The gateway's cache
    // count replaces the earlier 4 with 7, while the 50 from the first conversion must survive the
    // fold.
    apply_mivo_usage(with_cost, json::parse(R"({"mivo_usage":{"costUsdMicros":2500,"cacheReadTokens":7}})"));
    EXPECT_EQ(with_cost.cost, 0.0025);
    EXPECT_EQ(with_cost.provider_usage,
              json::parse(R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":7,"mivo_tokens_before":50})"));

    Usage without = u;
    // Without costUsdMicros the whole gateway record is ignored: the cache count stays 4 and does
    // not become 7.
    apply_mivo_usage(without, json::parse(R"({"mivo_usage":{"cacheReadTokens":7}})"));
    EXPECT_EQ(without, u);
}

// `delta` is the text of a JSON object. `extra` lands after the choices array inside the outer
// object, so it has to begin with its own comma.
std::string chunk(const std::string& delta, const std::string& extra = "") {
    return sse_data(R"({"choices":[{"index":0,"delta":)" + delta + "}]" + extra + "}");
}

// The first three pieces are noise that must add nothing, so "never" may not appear in the text.
// The call chunks show that a slot is chosen by id as well as index: a chunk with index 0 and no
// id continues call_a, but index 0 with the new id call_b opens another call. call_c has empty
// arguments, which must read as an empty object.
std::vector<std::string> tool_reply() {
    return {
        ": keep-alive\n",
        "event: ignored\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n",
        chunk(R"({"reasoning_content":"thinking..."})"),
        chunk(R"({"content":"Caf\u00e9"})"),
        chunk(R"({"content":" \u20ac"})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"Read","arguments":"{\"p\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"call_b","function":{"name":"Grep","arguments":"{}"}}]})"),
        chunk(R"({"tool_calls":[{"index":1,"id":"call_c","function":{"name":"Ls","arguments":""}}]})"),
        sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":6},"mivo_usage":{"costUsdMicros":1500}})"),
        sse_data("[DONE]"),
    };
}

// Line endings and the places where the bytes are cut must not change the result. Splitting at
// every byte also cuts through CRLF pairs and field names, so the reader has to carry unfinished
// input from one read to the next.
TEST(OpenAiStream, FoldsTheSameReplyInEveryFraming) {
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        FakeModelServer server;
        server.push(framed(f, tool_reply()));
        OpenAi p = provider_for(server);
        Reply reply = read_all(p, simple_request());
        ASSERT_FALSE(reply.complete_error);
        EXPECT_TRUE(errors_of(reply.events).empty());
        // Guards the n - 3 below: with fewer events the unsigned subtraction would wrap round and
        // index far outside the vector.
        ASSERT_GE(reply.events.size(), 4u);
        auto n = reply.events.size();
        // Tool blocks, then the text block's stop, then the stop reason and the end.
        EXPECT_EQ(reply.events[n - 3], StreamEvent(event::ContentBlockStop{0}));
        EXPECT_EQ(reply.events[n - 2], StreamEvent(event::MessageDelta{StopReason::ToolUse, std::nullopt}));
        EXPECT_EQ(reply.events[n - 1], StreamEvent(event::MessageStop{}));
        CompletionResponse r = fold(reply.events);
        EXPECT_EQ(r.message.get_all_text(), "Caf\xc3\xa9 \xe2\x82\xac");
        const auto& blocks = r.message.content.blocks();
        // One text block and three calls; the reasoning chunk gets no block of its own.
        ASSERT_EQ(blocks.size(), 4u);
        EXPECT_EQ(blocks[1], ContentBlock(ToolUseBlock{"call_a", "Read", json{{"p", 1}}}));
        EXPECT_EQ(blocks[2], ContentBlock(ToolUseBlock{"call_b", "Grep", json::object()}));
        EXPECT_EQ(blocks[3], ContentBlock(ToolUseBlock{"call_c", "Ls", json::object()}));
        EXPECT_EQ(r.stop_reason, StopReason::ToolUse);
        EXPECT_EQ(r.usage.input_tokens, 20u);
        EXPECT_EQ(r.usage.cost, 0.0015);
    }
}

// A call's block starts where the reply wrote it, between its texts, once its id and name are
// known, and only once.
TEST(OpenAiStream, ACallStartsWhereTheReplyWroteIt) {
    FakeModelServer server;
    server.push(ScriptedReply::stream({chunk(R"({"content":"Looking."})"),
                                       chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"Read","arguments":"{\"p\":"}}]})"),
                                       chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
                                       chunk(R"({"content":"Then."})"), sse_data("[DONE]")}));
    OpenAi p = provider_for(server);
    Reply reply = read_all(p, simple_request());
    ASSERT_FALSE(reply.complete_error);
    // The call has index 0 in the reply but block index 1 here, because block 0 belongs to the
    // text.
    const StreamEvent started(event::ContentBlockStart{1, std::string("call_a"), std::string("Read"), "tool_use"});
    std::vector<std::size_t> starts, texts;
    for (std::size_t i = 0; i < reply.events.size(); ++i) {
        if (reply.events[i] == started) starts.push_back(i);
        if (std::holds_alternative<event::TextDelta>(reply.events[i])) texts.push_back(i);
    }
    // The second arguments chunk belongs to the same call and must not start the block again.
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_LT(texts[0], starts[0]);
    EXPECT_LT(starts[0], texts[1]);
    CompletionResponse r = fold(reply.events);
    // Both texts go to block 0 even though the call came between them, so folding gives two
    // blocks, not three.
    ASSERT_EQ(r.message.content.blocks().size(), 2u);
    EXPECT_EQ(r.message.content.blocks()[1], ContentBlock(ToolUseBlock{"call_a", "Read", json{{"p", 1}}}));
}

// A call's block ends as soon as its arguments are one whole object (a brace inside a string
// does not end it), while the reply goes on; arguments that are not whole wait for the end, and
// a call that got more after it ended is sent again whole at the end.
TEST(OpenAiStream, ACallEndsAsSoonAsItsArgumentsAreWhole) {
    FakeModelServer server;
    // call_b's first piece decodes to {"q":"a}\"" and lacks only its closing brace. To see that it
    // is unfinished, the scan has to know it is inside a string and that the escaped quote doesn't
    // end that string. call_c never becomes whole, and call_d is whole at {} before more text
    // arrives for it.
    server.push(ScriptedReply::stream({
        chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"Read","arguments":"{\"p\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
        chunk(R"({"content":"Between."})"),
        chunk(R"({"tool_calls":[{"index":1,"id":"call_b","function":{"name":"Grep","arguments":"{\"q\":\"a}\\\"\""}}]})"),
        chunk(R"({"content":"Still in b."})"),
        chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"}"}}]})"),
        chunk(R"({"tool_calls":[{"index":2,"id":"call_c","function":{"name":"Ls","arguments":"{\"d\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":3,"id":"call_d","function":{"name":"Cat","arguments":"{}"}}]})"),
        chunk(R"({"tool_calls":[{"index":3,"function":{"arguments":" {\"late\":1}"}}]})"),
        chunk(R"({"content":"Last."})"),
        sse_data("[DONE]")}));
    OpenAi p = provider_for(server);
    Reply reply = read_all(p, simple_request());
    ASSERT_FALSE(reply.complete_error);
    // Gives the position of the first equal event, or the number of events if there is none. A
    // missing stop would therefore pass a "greater than" check, which is why the stops are also
    // counted below.
    auto first = [&](const StreamEvent& wanted) {
        return std::find(reply.events.begin(), reply.events.end(), wanted) - reply.events.begin();
    };
    auto text = [&](const char* t) { return first(StreamEvent(event::TextDelta{0, t})); };
    auto stops = [&](std::size_t index) {
        return std::count(reply.events.begin(), reply.events.end(), StreamEvent(event::ContentBlockStop{index}));
    };
    const auto done = first(StreamEvent(event::MessageDelta{StopReason::ToolUse, std::nullopt}));
    // Blocks 1 to 4 are the calls with reply index 0 to 3. call_a is already block 1 although no
    // text has come before it, so index 0 is kept for text from the start.
    EXPECT_LT(first(StreamEvent(event::ContentBlockStop{1})), text("Between."));
    EXPECT_GT(first(StreamEvent(event::ContentBlockStop{2})), text("Still in b."));
    EXPECT_LT(first(StreamEvent(event::ContentBlockStop{2})), text("Last."));
    EXPECT_GT(first(StreamEvent(event::ContentBlockStop{3})), text("Last."));
    EXPECT_LT(first(StreamEvent(event::ContentBlockStop{4})), text("Last."));
    // An unfinished call is still closed before the stop reason goes out, so no block is left open
    // after it.
    EXPECT_LT(first(StreamEvent(event::ContentBlockStop{3})), done);
    EXPECT_EQ(stops(1), 1);
    EXPECT_EQ(stops(2), 1);
    EXPECT_EQ(stops(3), 1);
    // One stop came when {} was whole, the other at the end, after the late text had made the call
    // be sent again.
    EXPECT_EQ(stops(4), 2);
    CompletionResponse r = fold(reply.events);
    const auto& blocks = r.message.content.blocks();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[1], ContentBlock(ToolUseBlock{"call_a", "Read", json{{"p", 1}}}));
    EXPECT_EQ(blocks[2], ContentBlock(ToolUseBlock{"call_b", "Grep", json{{"q", "a}\""}}}));
    // The expected input comes from parse_tool_input itself, so these two checks fix which
    // argument text is parsed, not how broken text is read. For call_d that is both pieces joined,
    // not just the {} that closed it first.
    EXPECT_EQ(blocks[3], ContentBlock(ToolUseBlock{"call_c", "Ls", stream::parse_tool_input("{\"d\":")}));
    EXPECT_EQ(blocks[4], ContentBlock(ToolUseBlock{"call_d", "Cat", stream::parse_tool_input("{} {\"late\":1}")}));
}

TEST(OpenAiStream, StopReasonsAtTheEnd) {
    // Finish reason and usage arrive together in a chunk with an empty delta, so both must be read
    // even when there is no content.
    std::string length_usage = sse_data(
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})");
    struct Case {
        const char* name;
        std::vector<std::string> body;
        StopReason want;
    };
    // Without a finish_reason the stop reason follows from the content: EndTurn for text, ToolUse
    // once there is a call. A finish_reason of "length" wins over that, even when the cut falls
    // inside a call's arguments.
    const Case cases[] = {
        {"plain text", {chunk(R"({"content":"a"})"), sse_data("[DONE]")}, StopReason::EndTurn},
        {"cut at the token limit", {chunk(R"({"content":"a"})"), length_usage, sse_data("[DONE]")}, StopReason::MaxTokens},
        {"cut during a tool call",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"W","arguments":"{\"a"}}]})"), length_usage,
          sse_data("[DONE]")},
         StopReason::MaxTokens},
        {"length without usage", {sse_data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})"), sse_data("[DONE]")},
         StopReason::MaxTokens},
        {"an empty id opens a new slot",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"A","arguments":"{}"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"id":"","function":{"name":"B","arguments":"{}"}}]})"), sse_data("[DONE]")},
         StopReason::ToolUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(ScriptedReply::stream(c.body));
        OpenAi p = provider_for(server);
        Reply reply = read_all(p, simple_request());
        EXPECT_TRUE(errors_of(reply.events).empty());
        CompletionResponse r = fold(reply.events);
        EXPECT_EQ(r.stop_reason, c.want);
        // Converted to std::string because comparing two const char* would compare addresses, not
        // text.
        if (std::string(c.name) == "an empty id opens a new slot") {
            // Two calls plus block 0, which is there even though this reply has no text. Had the
            // empty id been taken as a continuation, there would be only two blocks.
            EXPECT_EQ(r.message.content.blocks().size(), 3u);
        }
    }
}

TEST(OpenAiStream, FailuresEndWithOneError) {
    ScriptedReply broken = ScriptedReply::stream({chunk(R"({"content":"a"})")});
    // The connection closes before the reply is complete, unlike the "no [DONE]" row, where the
    // body ends normally and only the final marker is absent.
    broken.ending = ScriptedReply::Ending::CloseEarly;
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string error_prefix;
    };
    // Even the HTTP 429 arrives as an Error event inside an opened stream, not as a failure of
    // complete(). In the second row the call's arguments are whole, yet the missing marker still
    // makes the reply an error. The empty prefix matches any message, so the last row only asks
    // for exactly one error, in last place.
    const Case cases[] = {
        {"rate limited", ScriptedReply::text(429, "slow down", {{"Retry-After", "3"}}), "HTTP 429: slow down"},
        {"no [DONE]",
         ScriptedReply::stream({chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"W","arguments":"{}"}}]})")}),
         "stream ended before [DONE]"},
        {"body breaks off", broken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(c.reply);
        OpenAi p = provider_for(server);
        Reply reply = read_all(p, simple_request());
        // A failed ASSERT inside the helper only returns from the helper; this wrapper makes it
        // end the test as well.
        ASSERT_NO_FATAL_FAILURE(expect_one_error_at_end(reply, c.error_prefix));
    }
}

TEST(OpenAiStream, RequestHeadersAndCredentials) {
    auto source = std::make_shared<FakeAuth>(Credential{"x-session", "tok"});
    struct Case {
        const char* name;
        OpenAiBuilder builder;
        std::pair<std::string, std::string> credential;
    };
    // Not const, because the loop adds headers to each row's builder. The second row has both a
    // key and a credential source, and the source must win.
    Case cases[] = {
        {"api key", OpenAi::builder().api_key("sk-1"), {"authorization", "Bearer sk-1"}},
        {"source beats the key", OpenAi::builder().api_key("sk-1").auth_provider(source), {"x-session", "tok"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(ScriptedReply::stream({sse_data("[DONE]")}));
        // The same name twice must send two headers in the order given; the second does not
        // replace the first.
        c.builder.header("x-extra", "1").header("x-extra", "2");
        OpenAi p = provider_for(server, c.builder);
        read_all(p, simple_request());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/chat/completions");
        std::vector<std::pair<std::string, std::string>> ours;
        // Keeps only the headers under test, so whatever else the HTTP client adds doesn't matter.
        // The comparison below also fixes their order: credential, content type, then the extra
        // headers.
        for (const auto& h : requests[0].headers)
            if (h.first == c.credential.first || h.first == "content-type" || h.first == "x-extra")
                ours.push_back(h);
        EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                            c.credential, {"content-type", "application/json"}, {"x-extra", "1"}, {"x-extra", "2"}}));
        json body = json::parse(requests[0].body);
        // Neither the builders nor simple_request name a model, so this is the provider's default.
        EXPECT_EQ(body["model"], "gpt-4o");
        EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
    }
    auto missing = OpenAi::builder().build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Authentication error: No API key provided. Set OPENAI_API_KEY or use .api_key()");
    // A malformed base URL is not noticed by build(). It surfaces when the request is made, and
    // then as an error from complete() itself, with no stream opened.
    auto bad = OpenAi::builder().api_key("k").base_url("not a url").build();
    ASSERT_TRUE(bad.has_value());
    Reply refused = read_all(*bad, simple_request());
    ASSERT_TRUE(refused.complete_error);
    EXPECT_EQ(refused.complete_error->kind, QuarleError::Kind::Http);
}

TEST(OpenAiStream, DroppingTheStreamMidReplyStopsTheDownload) {
    FakeModelServer server;
    ScriptedReply reply = ScriptedReply::stream({chunk(R"({"content":"a"})")});
    // The generator keeps supplying chunks, so the transfer cannot finish by itself: the server
    // sees the client leave only if dropping the stream closes the connection.
    reply.endless = [](std::size_t) { return chunk(R"({"content":"more and more text"})"); };
    server.push(reply);
    OpenAi p = provider_for(server);
    // Takes up to three events, drops the stream, then waits at most ten seconds for the one
    // client to be gone.
    expect_drop_stops_download(p, server);
}

}  // namespace
}  // namespace quarle_provider::openai

/*
 * Tests the Gemini provider in the same way from two sides: the JSON body built from a request,
 * and the events read back from scripted HTTP replies. Unlike a protocol with named events, the
 * replies here are plain data chunks, so the start, stop and block events that the tests expect
 * are made by the provider itself. Tool call ids tie the two sides together: the stream packs a
 * counter, the server's id and a signature into one string, and the body builder takes it apart
 * again on the next turn.
 */
#include "quarle_provider/gemini.hpp"

#include <cmath>

#include "platform/json/json.hpp"
#include "provider_fixture.hpp"

namespace quarle_provider::gemini {
namespace {

using namespace quarle_types;
using namespace quarle_provider::testing;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using nlohmann::json;

Gemini provider_for(const FakeModelServer& server, GeminiBuilder builder = Gemini::builder().api_key("g-key")) {
    return built_for(server, std::move(builder));
}

// The window lookup accepts a "models/" prefix and version suffixes, but it is case-sensitive:
// "GEMINI-3.1-PRO" gets 1,000,000 where the lower-case pro model gets 2,000,000.
TEST(GeminiModels, WindowsAndUrls) {
    auto p = Gemini::builder().api_key("k").build();
    ASSERT_TRUE(p.has_value());
    const std::pair<const char*, std::uint32_t> windows[] = {
        {"gemini-3.1-pro-preview", 2'000'000}, {"models/gemini-2.0-flash", 1'000'000}, {"gemini-1.5-pro-002", 2'000'000},
        {"gemini-1.5-flash-8b", 1'000'000},    {"GEMINI-3.1-PRO", 1'000'000},
    };
    for (auto [model, window] : windows)
        EXPECT_EQ(p->context_window(model), window) << model;

    struct Case {
        const char* model;
        const char* target;
    };
    // An empty model name falls back to the default model. Reserved characters are percent-encoded
    // so that a name stays a single path segment: the slash in "../x" becomes %2F and cannot
    // change the path, and "?" cannot start a query.
    const Case cases[] = {
        {"", "/models/gemini-3.1-pro-preview:streamGenerateContent?alt=sse"},
        {"gemini-2.0-flash", "/models/gemini-2.0-flash:streamGenerateContent?alt=sse"},
        {"../x?y#z", "/models/..%2Fx%3Fy%23z:streamGenerateContent?alt=sse"},
        {"a b~c", "/models/a%20b~c:streamGenerateContent?alt=sse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        FakeModelServer server;
        // An empty reply is enough, because only the request target is examined.
        server.push(ScriptedReply::stream({}));
        Gemini g = provider_for(server);
        CompletionRequest r = simple_request();
        r.model = c.model;
        read_all(g, r);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
    }
}

// One request gathers the awkward inputs, and the full serialized body shows which are converted,
// which are dropped and which keep an empty value.
TEST(GeminiBody, PartsAndSettings) {
    CompletionRequest r;
    r.max_tokens = 50;
    // A system prompt that is set but empty is still sent, as a systemInstruction with one empty
    // text part.
    r.system = "";
    r.temperature = 0.7f;
    r.stop_sequences = {"END"};
    r.tools = {ToolDefinition{"Read", "", json{{"type", "object"}, {"additionalProperties", false}}}};
    // A tool id is split at its first two "::" marks into counter, server id and signature, and
    // the rest stays whole: "gemini-tool-0::srv::sig::more" gives id "srv" and signature
    // "sig::more". "a::b" has too few parts, so neither is sent; "x::::s" gives an empty id and
    // signature "s". A tool result is named after the call with the same id, so "plain" becomes
    // "Ls", and an id with no such call is used as the name itself.
    r.messages = {
        Message{Role::System, {std::string("dropped")}, {}, {}},
        Message::with_blocks(Role::Assistant, {ToolUseBlock{"gemini-tool-0::srv::sig::more", "Read", json{{"p", 1}}},
                                               // Arguments that were not JSON go back as an object.
                                               ToolUseBlock{"plain", "Ls", nullptr},
                                               ToolUseBlock{"a::b", "Grep", json::object()},
                                               ToolUseBlock{"x::::s", "Cat", json::object()}, ThinkingBlock{"t", "s"}}),
        Message::with_blocks(
            Role::User,
            {ToolResultBlock{"plain", {std::vector<ContentBlock>{ContentBlock::text("a"), ImageBlock{}, ContentBlock::text("b")}}, true},
             ToolResultBlock{"unknown-id", {std::string("r")}, {}},
             ImageBlock{ImageSource{"base64", "image/png", "DATA", "https://u"}}, ImageBlock{ImageSource{"url", {}, {}, "https://v"}},
             ImageBlock{ImageSource{"none", {}, {}, {}}}}),
        Message::with_blocks(Role::User, {ThinkingBlock{"t", "s"}, ToolUseBlock{"u", "x", json::object()}}),
        Message{Role::Assistant, {std::string("")}, {}, {}},
    };
    // Messages left without parts disappear, like the user turn holding only a thinking block and
    // a tool use, whereas an empty string still gives an empty text part. Text blocks in a tool
    // result are joined with a line break and the image between them is skipped. Base64 data is
    // preferred to a URL when both are set, and an image with neither is dropped.
    std::string text = platform::json::dump(Gemini::build_body(r));
    EXPECT_EQ(text,
              R"({"contents":[{"parts":[{"functionCall":{"args":{"p":1},"id":"srv","name":"Read"},"thoughtSignature":"sig::more"},)"
              R"({"functionCall":{"args":{},"name":"Ls"}},{"functionCall":{"args":{},"name":"Grep"}},)"
              R"({"functionCall":{"args":{},"id":"","name":"Cat"},"thoughtSignature":"s"}],"role":"model"},)"
              R"({"parts":[{"functionResponse":{"name":"Ls","response":{"content":"a\nb"}}},)"
              R"({"functionResponse":{"name":"unknown-id","response":{"content":"r"}}},)"
              R"({"inlineData":{"data":"DATA","mimeType":"image/png"}},{"fileData":{"fileUri":"https://v","mimeType":"application/octet-stream"}}],"role":"user"},)"
              R"({"parts":[{"text":""}],"role":"model"}],)"
              R"("generationConfig":{"maxOutputTokens":50,"stopSequences":["END"],"temperature":0.699999988079071},)"
              R"("safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_ONLY_HIGH"},)"
              R"({"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},)"
              R"({"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"},)"
              R"({"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"}],)"
              R"("systemInstruction":{"parts":[{"text":""}]},)"
              R"("tools":[{"functionDeclarations":[{"description":"","name":"Read","parameters":{"additionalProperties":false,"type":"object"}}]}]})");

    // JSON has no NaN, so the temperature has to appear as null.
    r.temperature = NAN;
    EXPECT_TRUE(Gemini::build_body(r)["generationConfig"]["temperature"].is_null());
}

// Only whole numbers that fit are passed on, including negative ones. 1 << 31 is 2147483648, one
// more than the largest signed 32-bit value, so it is ignored like the string and the fraction:
// thinkingConfig is left out, not clamped.
TEST(GeminiBody, ThinkingBudgetIsASigned32BitInteger) {
    const std::pair<json, std::optional<int>> cases[] = {
        {json(1024), 1024}, {json(-1), -1}, {json("1024"), std::nullopt}, {json(1.5), std::nullopt},
        {json(std::int64_t(1) << 31), std::nullopt},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value.dump());
        CompletionRequest r = simple_request();
        r.options.set("thinking_budget", value);
        json config = Gemini::build_body(r)["generationConfig"];
        if (want)
            EXPECT_EQ(config["thinkingConfig"], (json{{"thinkingBudget", *want}}));
        else
            EXPECT_FALSE(config.contains("thinkingConfig"));
    }
}

// An auth provider replaces the API key entirely, so the key header must be absent when both are
// set. An empty key still counts as a key and is sent as an empty header; only a builder with
// neither credential fails to build.
TEST(GeminiStream, CredentialHeaders) {
    auto source = std::make_shared<FakeAuth>(Credential{"authorization", "Bearer s"});
    struct Case {
        const char* name;
        GeminiBuilder builder;
        // nullopt means the header must not be sent at all, while an empty string means it is sent
        // without a value.
        std::optional<std::string> key_header;
        std::optional<std::string> authorization;
    };
    Case cases[] = {
        {"key", Gemini::builder().api_key("g-1"), "g-1", std::nullopt},
        {"source only", Gemini::builder().auth_provider(source), std::nullopt, "Bearer s"},
        {"key and source", Gemini::builder().api_key("g-1").auth_provider(source), std::nullopt, "Bearer s"},
        {"empty key", Gemini::builder().api_key(""), "", std::nullopt},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(ScriptedReply::stream({}));
        c.builder.header("x-extra", "1").header("x-extra", "2");
        Gemini g = provider_for(server, c.builder);
        read_all(g, simple_request());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("x-goog-api-key"), c.key_header);
        EXPECT_EQ(requests[0].header("authorization"), c.authorization);
        EXPECT_EQ(requests[0].headers_named("x-extra"), (std::vector<std::string>{"1", "2"}));
        // The model belongs in the URL alone, so the body must not repeat it.
        EXPECT_FALSE(json::parse(requests[0].body).contains("model"));
    }
    auto missing = Gemini::builder().build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(),
              "Authentication error: No API key provided. Set GOOGLE_API_KEY or GEMINI_API_KEY or use .api_key()");
}

// extra lands inside the candidate, right after its "content" object, so it must be empty or start
// with a comma, as in ,"finishReason":"STOP".
std::string parts_chunk(const std::string& parts, const std::string& extra = "") {
    return sse_data(R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}" + extra + "}]}");
}

// The chunk without candidates and the comment line must leave no trace in the folded reply. The
// last chunk has no parts and brings only the finish reason and the token counts.
std::vector<std::string> reply_with_call() {
    return {
        "data:{\"candidates\":[]}\n",
        ": comment\n",
        parts_chunk(R"([{"text":"Caf\u00e9"}])"),
        parts_chunk(R"([{"text":" \u20ac","thought":true}])"),
        parts_chunk(R"([{"text":"!"},{"functionCall":{"name":"Read"},"thoughtSignature":"sig"}])"),
        sse_data(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],)"
                 R"("usageMetadata":{"promptTokenCount":120,"candidatesTokenCount":30,"cachedContentTokenCount":100}})"),
    };
}

TEST(GeminiStream, FoldsTheSameReplyInEveryFraming) {
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        FakeModelServer server;
        server.push(framed(f, reply_with_call()));
        Gemini g = provider_for(server);
        Reply reply = read_all(g, simple_request());
        ASSERT_FALSE(reply.complete_error);
        EXPECT_TRUE(errors_of(reply.events).empty());
        // No chunk in the scripted reply says that a message starts or stops; the provider adds
        // both events around whatever it reads.
        EXPECT_EQ(reply.events.front(), StreamEvent(event::MessageStart{}));
        EXPECT_EQ(reply.events.back(), StreamEvent(event::MessageStop{}));
        CompletionResponse r = fold(reply.events);
        const auto& blocks = r.message.content.blocks();
        // A change of kind opens a new block: text "Café", thinking " €", text "!", then the tool
        // call. The joined text below includes the thinking part.
        ASSERT_EQ(blocks.size(), 4u);
        EXPECT_EQ(r.message.get_all_text(), "Caf\xc3\xa9 \xe2\x82\xac!");
        // The server sent a signature but no id, so the middle part is empty: "gemini-tool-0",
        // "::", nothing, "::", "sig". Missing arguments become an empty object.
        EXPECT_EQ(blocks[3], ContentBlock(ToolUseBlock{"gemini-tool-0::::sig", "Read", json::object()}));
        // The server said STOP, but a reply containing a tool call has to report ToolUse so that
        // the caller runs the tool.
        EXPECT_EQ(r.stop_reason, StopReason::ToolUse);
        // The prompt count of 120 already covers the 100 cached tokens, so they are listed in
        // provider_usage but not added to it.
        EXPECT_EQ(r.usage.input_tokens, 120u);
        EXPECT_EQ(r.usage.output_tokens, 30u);
        EXPECT_EQ(r.usage.provider_usage, (json{{"cache_read_input_tokens", 100}, {"cache_creation_input_tokens", 0}}));
    }
}

TEST(GeminiStream, IdsAndStopReasons) {
    FakeModelServer server;
    // One provider serves all the cases, because the tool counter lives on between requests: the
    // first case uses 0 and the second expects 1. Reordering those two cases would break the
    // expected ids.
    Gemini g = provider_for(server);
    struct Case {
        const char* name;
        std::vector<std::string> body;
        std::vector<std::string> tool_ids;
        std::optional<StopReason> stop;
        std::size_t deltas;  // MessageDelta events
    };
    // The server's id is packed in only together with a signature, so "srv" is lost in the first
    // case and kept in the second. A SAFETY finish is reported as EndTurn, and each candidate with
    // a finish reason yields its own MessageDelta.
    const Case cases[] = {
        {"call without a signature keeps only the counter",
         {parts_chunk(R"([{"functionCall":{"name":"A","id":"srv","args":{"x":1}}}])", R"(,"finishReason":"STOP")")},
         {"gemini-tool-0"}, StopReason::ToolUse, 1},
        {"the counter continues on the same provider",
         {parts_chunk(R"([{"functionCall":{"name":"B","id":"srv"},"thoughtSignature":"s"}])")}, {"gemini-tool-1::srv::s"},
         std::nullopt, 0},
        {"max tokens", {parts_chunk(R"([{"text":"a"}])", R"(,"finishReason":"MAX_TOKENS")")}, {}, StopReason::MaxTokens, 1},
        {"safety", {parts_chunk(R"([{"text":"a"}])", R"(,"finishReason":"SAFETY")")}, {}, StopReason::EndTurn, 1},
        {"two candidates",
         {sse_data(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"},)"
                   R"({"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})")},
         {}, StopReason::EndTurn, 2},
        {"a last line without its line break is lost",
         {parts_chunk(R"([{"text":"a"}])"), R"(data: {"candidates":[{"finishReason":"MAX_TOKENS"}]})"}, {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.push(ScriptedReply::stream(c.body));
        Reply reply = read_all(g, simple_request());
        std::vector<std::string> ids;
        std::size_t deltas = 0;
        std::optional<StopReason> stop;
        for (const auto& e : reply.events) {
            if (const auto* s = std::get_if<event::ContentBlockStart>(&e); s && s->block_type == "tool_use")
                ids.push_back(s->id.value_or(""));
            if (const auto* d = std::get_if<event::MessageDelta>(&e)) {
                ++deltas;
                // With several deltas the last one decides; a reply without a finish reason leaves
                // this empty.
                stop = d->stop_reason;
            }
        }
        EXPECT_EQ(ids, c.tool_ids);
        EXPECT_EQ(stop, c.stop);
        EXPECT_EQ(deltas, c.deltas);
        // Even a reply that names no finish reason ends with MessageStop, so its absence there is
        // not treated as an error.
        EXPECT_TRUE(std::holds_alternative<event::MessageStop>(reply.events.back()));
    }
}

TEST(GeminiStream, FailuresEndWithOneError) {
    ScriptedReply broken = ScriptedReply::stream({parts_chunk(R"([{"text":"a"}])")});
    broken.ending = ScriptedReply::Ending::CloseEarly;
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string error_prefix;
        // Tells whether the failure came after the stream had opened: an HTTP error status gives
        // no MessageStart, while a body that breaks off has already produced one.
        bool message_start;
    };
    const Case cases[] = {
        {"rate limited", ScriptedReply::text(429, "quota", {{"Retry-After", "9"}}), "HTTP 429: quota", false},
        {"body breaks off", broken, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(c.reply);
        Gemini g = provider_for(server);
        Reply reply = read_all(g, simple_request());
        ASSERT_NO_FATAL_FAILURE(expect_one_error_at_end(reply, c.error_prefix));
        EXPECT_EQ(std::holds_alternative<event::MessageStart>(reply.events.front()), c.message_start);
    }
}

TEST(GeminiStream, DroppingTheStreamMidReplyStopsTheDownload) {
    FakeModelServer server;
    ScriptedReply reply = ScriptedReply::stream({parts_chunk(R"([{"text":"a"}])")});
    // Chunks keep coming for as long as the server is read, so the transfer can end only through
    // the drop.
    reply.endless = [](std::size_t) { return parts_chunk(R"([{"text":"more and more text"}])"); };
    server.push(reply);
    Gemini g = provider_for(server);
    expect_drop_stops_download(g, server);
}

}  // namespace
}  // namespace quarle_provider::gemini

/*
 * Checks the provider on three levels: the address check and request body as plain functions, Turn
 * with hand-made lines, and whole replies over HTTP from a scripted FakeModelServer. The streaming
 * tests push replies, build a provider on the server's address and collect the stream through
 * events_of, which drives the coroutines with run. Small builders make the NDJSON lines, and their
 * counts of 7 and 3 return as usage(7, 3). Most expectations compare whole event lists, so order,
 * block indexes and call ids are all fixed.
 */
#include "agent_core/ollama_provider/ollama_provider.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"

namespace agent_core::ollama_provider {
namespace {

namespace asio = boost::asio;
namespace ev = quarle_types::event;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using nlohmann::json;
using quarle_types::StreamEvent;

// Runs a coroutine to its end on two threads, so it and the tasks it spawns can resume on either
// and overlap. The callable outlives the coroutine because run blocks until both threads are done,
// which makes captures by reference valid. get() rethrows what the coroutine threw.
template <class T, class F>
T run(F&& body) {
    asio::io_context io;
    // Spawned before either thread calls run(), which would return at once on a context without
    // work.
    auto future = asio::co_spawn(io, body(), asio::use_future);
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    return future.get();
}

std::shared_ptr<OllamaProvider> provider_for(const FakeModelServer& server, std::optional<std::string> keep_alive = {}) {
    auto made = OllamaProvider::create(server.base_url(), 8192, std::move(keep_alive));
    // EXPECT, since ASSERT macros need a function that returns void.
    EXPECT_TRUE(made.has_value());
    return std::move(made).value();
}

// Offers one tool, read_file, so the recovery of calls from text is switched on in the streaming
// tests.
quarle_types::CompletionRequest request_with_tool(std::string text = "list files") {
    quarle_types::CompletionRequest r;
    r.model = "qwen2.5-coder:7b";
    r.messages.push_back(quarle_types::Message::user(text));
    r.max_tokens = 512;
    r.tools.push_back({"read_file", "Reads a file", json{{"type", "object"}}});
    return r;
}

// Collects events until the stream ends or next() fails. Provider failures come as ordinary Error
// events and so land in the list.
std::vector<StreamEvent> events_of(const quarle_types::Provider& provider, quarle_types::CompletionRequest request) {
    return run<std::vector<StreamEvent>>([&]() -> asio::awaitable<std::vector<StreamEvent>> {
        std::vector<StreamEvent> out;
        auto stream = co_await provider.complete(std::move(request));
        EXPECT_TRUE(stream.has_value());
        for (;;) {
            auto next = co_await stream->next();
            if (!next.has_value() || !*next) break;
            out.push_back(std::move(**next));
        }
        co_return out;
    });
}

std::string line(const json& v) { return v.dump() + "\n"; }
json content(std::string text) { return json{{"message", {{"role", "assistant"}, {"content", std::move(text)}}}, {"done", false}}; }
// Sums to 10 total tokens in the expected usage.
json final_line(std::string reason = "stop") {
    return json{{"done", true}, {"done_reason", std::move(reason)}, {"prompt_eval_count", 7}, {"eval_count", 3}};
}
// The empty content beside the call must not open a text block.
json call_line(std::string name, json arguments) {
    return json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({{{"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}}})}}},
                {"done", false}};
}

quarle_types::Usage usage(std::uint64_t in, std::uint64_t out) {
    quarle_types::Usage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.total_tokens = in + out;
    return u;
}

TEST(LoopbackBase, NormalisesLocalAddressesAndRefusesOthers) {
    struct Case {
        std::string address;
        std::string want;  // the base, or the refusal reason
        bool ok;
    };
    // 2130706433 is 127 * 2^24 + 1, the number form of 127.0.0.1. In "localhost:11434" the part
    // before the colon is read as the scheme, hence "must use http" rather than a complaint about
    // the host. Port 80 is the default for http and disappears from the base.
    const Case cases[] = {
        {"  http://LOCALHOST:11434/api  ", "http://localhost:11434", true},
        {"http://127.0.0.1:80", "http://127.0.0.1", true},
        {"http://[::1]:11434", "http://[::1]:11434", true},
        {"http://2130706433:11434", "http://127.0.0.1:11434", true},
        {"http://user@localhost:11434/x?y#z", "http://localhost:11434", true},
        {"https://localhost:11434", "must use http", false},
        {"localhost:11434", "must use http", false},
        {"http://127.0.0.2:11434", "must be on this machine (localhost, 127.0.0.1 or ::1)", false},
        {"http://192.168.1.20:11434", "must be on this machine (localhost, 127.0.0.1 or ::1)", false},
        {"http://localhost.evil.test:11434", "must be on this machine (localhost, 127.0.0.1 or ::1)", false},
        {"not a url", "is not a valid URL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = loopback_base(c.address);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().detail();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), agent_types::AgentError::Kind::SecurityViolation);
            // The message quotes the address as it was given, as a JSON string, not its parsed
            // form.
            EXPECT_EQ(got.error().detail(), fmt::format("the local model address {} {}", json(c.address).dump(), c.want));
        }
    }
}

TEST(BuildBody, WritesMessagesToolsAndOptions) {
    using namespace quarle_types;
    CompletionRequest r;
    r.model = "llama3";
    // Only white space, so no system message may come of it.
    r.system = "  \n ";
    r.max_tokens = 64;
    r.temperature = std::numeric_limits<float>::quiet_NaN();
    // Has no counterpart in the expected body: stop sequences are not sent.
    r.stop_sequences = {"END"};
    // A system message is written even when it has no blocks, with empty content; the assistant
    // message with only a thinking block below is dropped.
    r.messages.push_back(Message::with_blocks(Role::System, {}));
    r.messages.push_back(Message::with_blocks(Role::Assistant, {ThinkingBlock{"hmm", "sig"}}));
    // The texts around the call are joined without a separator, giving "ab", and the call records
    // t1 as read_file for the result that follows.
    r.messages.push_back(Message::with_blocks(
        Role::Assistant, {TextBlock{"a"}, ToolUseBlock{"t1", "read_file", json{{"path", "x"}}}, TextBlock{"b"}}));
    // One user message becomes three: both results in their order, then the texts and the image
    // together. "nope" matches no call and gets an empty tool name, and the image with only a URL
    // is left out.
    r.messages.push_back(Message::with_blocks(
        Role::User, {ToolResultBlock{"t1", ToolResultContent{{std::vector<ContentBlock>{TextBlock{"l1"}, TextBlock{"l2"}}}}, {}},
                     TextBlock{"first"}, ToolResultBlock{"nope", ToolResultContent{{std::string("r2")}}, {}},
                     ImageBlock{ImageSource{"base64", "image/png", "AAAA", {}}},
                     ImageBlock{ImageSource{"url", {}, {}, "http://x/y.png"}}, TextBlock{"second"}}));
    // Compared as JSON values, so the order of keys does not matter here.
    const json want = json::parse(R"({
      "messages": [
        {"content": "", "role": "system"},
        {"content": "ab", "role": "assistant", "tool_calls": [{"function": {"arguments": {"path": "x"}, "name": "read_file"}}]},
        {"content": "l1\nl2", "role": "tool", "tool_name": "read_file"},
        {"content": "r2", "role": "tool", "tool_name": ""},
        {"content": "first\n\nsecond", "images": ["AAAA"], "role": "user"}
      ],
      "model": "llama3",
      "options": {"num_ctx": 4096, "num_predict": 64, "temperature": null},
      "stream": true
    })");
    EXPECT_EQ(build_body(r, 4096, std::nullopt), want);

    // 0.5 is exact in both float and double, so the comparison after the widening needs no
    // tolerance.
    r.temperature = 0.5f;
    r.system = "be brief";
    r.tools.push_back({"grep", "Searches", json{{"type", "object"}}});
    json body = build_body(r, 4096, "5m");
    EXPECT_EQ(body["keep_alive"], "5m");
    EXPECT_EQ(body["options"]["temperature"], 0.5);
    // The request's system prompt stands ahead of the system message in the history.
    EXPECT_EQ(body["messages"][0], (json{{"content", "be brief"}, {"role", "system"}}));
    EXPECT_EQ(body["tools"], json::parse(R"([{"function": {"description": "Searches", "name": "grep",
                                            "parameters": {"type": "object"}}, "type": "function"}])"));
}

TEST(TurnFold, LinesBecomeEvents) {
    // Shared by all the turns below, as the provider's counter is by its replies.
    std::atomic<std::uint64_t> counter{0};
    const std::set<std::string, std::less<>> offered{"read_file"};
    {
        Turn turn(counter);
        EXPECT_TRUE(turn.feed("   \n").empty());
        EXPECT_TRUE(turn.feed("{broken\n").empty());
        // Empty content is no text: the block start has to wait for the "a" below.
        EXPECT_TRUE(turn.feed(line(content(""))).empty());
        EXPECT_EQ(turn.feed(line(content("a"))),
                  (std::vector<StreamEvent>{ev::ContentBlockStart{0, {}, {}, "text"}, ev::TextDelta{0, "a"}}));
        // The "x" beside the error gives no delta.
        EXPECT_EQ(turn.feed(line(json{{"error", "oops"}, {"message", {{"content", "x"}}}})),
                  (std::vector<StreamEvent>{ev::Error{"oops"}}));
        // The arguments are a string that holds JSON, and they come out as an object.
        json calls = call_line("read_file", "{\"path\":\"a\"}");
        // Three more entries: arguments that do not parse become null, an entry with its own id
        // keeps it and gets null for its missing arguments, and the one without a name is skipped.
        // The ids are thus call_1, call_2 and "own".
        calls["message"]["tool_calls"].push_back({{"function", {{"name", "read_file"}, {"arguments", "not json"}}}});
        calls["message"]["tool_calls"].push_back({{"id", "own"}, {"function", {{"name", "grep"}}}});
        calls["message"]["tool_calls"].push_back({{"function", {{"arguments", {}}}}});
        EXPECT_TRUE(turn.feed(line(calls)).empty());
        // Neither -1 nor 3.5 is a usable count, so usage is 0 and 0; "length" gives way to ToolUse
        // because there are calls.
        turn.feed(line(json{{"done", true}, {"done_reason", "length"}, {"prompt_eval_count", -1}, {"eval_count", 3.5}}));
        // The error seen earlier does not stop finish(): the done line came, so the reply is
        // closed normally. The grep call passes although only read_file was offered, as the server
        // reported it itself.
        EXPECT_EQ(turn.finish(offered),
                  (std::vector<StreamEvent>{ev::ContentBlockStop{0},
                                            ev::ContentBlockStart{1, "call_1", "read_file", "tool_use"},
                                            ev::InputJsonDelta{1, R"({"path":"a"})"}, ev::ContentBlockStop{1},
                                            ev::ContentBlockStart{2, "call_2", "read_file", "tool_use"},
                                            ev::InputJsonDelta{2, "null"}, ev::ContentBlockStop{2},
                                            ev::ContentBlockStart{3, "own", "grep", "tool_use"},
                                            ev::InputJsonDelta{3, "null"}, ev::ContentBlockStop{3},
                                            ev::MessageDelta{quarle_types::StopReason::ToolUse, usage(0, 0)},
                                            ev::MessageStop{}}));
    }
    struct Case {
        std::string name;
        std::vector<json> lines;
        std::set<std::string, std::less<>> offered;
        std::vector<StreamEvent> tail;  // what finish returns
    };
    // Names a tool that is not offered, so no call can be recovered from it. It opens with a fence
    // and has both keys: with tools offered that is a failed call, without them a plain answer.
    const std::string fenced = "```json\n{\"name\": \"write_file\", \"arguments\": {\"path\": \"a\"}}\n```";
    // Each row fixes only what finish() returns. The "cut off" row has no done line, which decides
    // the outcome even though text came after its error.
    const std::vector<Case> cases = {
        {"length", {content("x"), final_line("length")}, offered,
         {ev::ContentBlockStop{0}, ev::MessageDelta{quarle_types::StopReason::MaxTokens, usage(7, 3)}, ev::MessageStop{}}},
        {"cut off", {json{{"error", "e"}}, content("x")}, offered, {ev::Error{"the Ollama response ended early"}}},
        {"blank text", {content("\n"), final_line()}, offered,
         {ev::Error{"The local model didn't give an answer, even after a retry. It may be too small for this task, or "
                    "this computer may be low on memory. Try a larger model, close other apps, or switch to a cloud model."}}},
        {"unrunnable call", {content(fenced), final_line()}, offered,
         {ev::Error{"The local model tried to use a coding tool but wrote the request in a form that couldn't run, so the "
                    "run was stopped. Small models often can't \u2014 try a larger one, such as Qwen2.5 Coder 7B."}}},
        {"no tools offered", {content(fenced), final_line()}, {},
         {ev::ContentBlockStop{0}, ev::MessageDelta{quarle_types::StopReason::EndTurn, usage(7, 3)}, ev::MessageStop{}}},
        {"recovered call",
         {content("```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```"), final_line()}, offered,
         {ev::ContentBlockStop{0}, ev::ContentBlockStart{1, "call_4", "read_file", "tool_use"},
          ev::InputJsonDelta{1, R"({"path":"a.txt"})"}, ev::ContentBlockStop{1},
          ev::MessageDelta{quarle_types::StopReason::ToolUse, usage(7, 3)}, ev::MessageStop{}}},
    };
    // The next id is call_4. Only the "recovered call" row draws one, so adding a row before it
    // that draws an id would shift the expected number.
    counter = 3;  // ids go on counting over the provider's life
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Turn turn(counter);
        // The events of feed() are left unchecked here; the block above covers them.
        for (const json& l : c.lines) turn.feed(line(l));
        EXPECT_EQ(turn.finish(c.offered), c.tail);
    }
}

// A reply with multi-byte text and a tool call, written one byte per write.
TEST(OllamaStream, SplitReplyWithToolCallAndUniqueIdsAcrossReplies) {
    FakeModelServer server;
    auto reply = [] {
        // The two texts hold a two-byte and a four-byte character. Cut at each byte, they come out
        // whole only if the provider waits for full lines before it parses.
        ScriptedReply r = ScriptedReply::stream(
            {line(content("h\xC3\xA9llo ")), line(content("\xF0\x9F\x98\x80")), line(call_line("read_file", {{"path", "a"}})),
             final_line().dump()});  // the last line has no line feed
        r.headers = {{"Content-Type", "application/x-ndjson"}};
        r.split_every_byte = true;
        return r;
    };
    // One scripted reply for each of the two requests below.
    server.push(reply());
    server.push(reply());
    auto provider = provider_for(server, "10m");
    const std::vector<StreamEvent> want = {
        ev::MessageStart{"", "qwen2.5-coder:7b"},
        ev::ContentBlockStart{0, {}, {}, "text"},
        ev::TextDelta{0, "h\xC3\xA9llo "},
        ev::TextDelta{0, "\xF0\x9F\x98\x80"},
        ev::ContentBlockStop{0},
        ev::ContentBlockStart{1, "call_1", "read_file", "tool_use"},
        ev::InputJsonDelta{1, R"({"path":"a"})"},
        ev::ContentBlockStop{1},
        ev::MessageDelta{quarle_types::StopReason::ToolUse, usage(7, 3)},
        ev::MessageStop{},
    };
    // The missing line feed after the last line must not cost the done flag: without it the list
    // would end in an Error instead of the usage and stop.
    EXPECT_EQ(events_of(*provider, request_with_tool()), want);
    auto second = events_of(*provider, request_with_tool());
    ASSERT_EQ(second.size(), want.size());
    // Index 5 is the tool block's start, after the message start, the text block's start, two
    // deltas and its stop. The same provider serves both requests, so its count goes on to 2.
    EXPECT_EQ(std::get<ev::ContentBlockStart>(second[5]).id, "call_2");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/chat");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    json body = json::parse(requests[0].body);
    EXPECT_EQ(body["keep_alive"], "10m");
    // The context size that provider_for passes to create().
    EXPECT_EQ(body["options"]["num_ctx"], 8192);
    EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
}

TEST(OllamaStream, FailuresAndTheEmptyAnswerRetry) {
    // The server's body is quoted as it stands, not parsed for its error field.
    const std::string not_found = R"({"error":"model \"nope\" not found, try pulling it first"})";
    {
        FakeModelServer server;
        server.push(ScriptedReply::text(404, not_found, {{"Content-Type", "application/json"}}));
        // A single event: MessageStart is sent only after a successful status.
        EXPECT_EQ(events_of(*provider_for(server), request_with_tool()),
                  (std::vector<StreamEvent>{ev::Error{"HTTP 404: " + not_found}}));
    }
    {
        FakeModelServer server;
        ScriptedReply r = ScriptedReply::stream({line(content("part"))});
        // The connection closes before the body is complete. The wording depends on the HTTP
        // layer, so only the kind of the last event is checked.
        r.ending = ScriptedReply::Ending::CloseEarly;
        server.push(r);
        auto events = events_of(*provider_for(server), request_with_tool());
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(std::holds_alternative<ev::Error>(events.back()));
        // Text has already reached the receiver, so asking again would mix two answers.
        EXPECT_EQ(server.requests().size(), 1u);  // a cut reply is not retried
    }
    {
        // An empty first answer is asked once more, with one MessageStart in all.
        FakeModelServer server;
        // A done line with neither text nor calls is the one reply that is asked again.
        server.push(ScriptedReply::stream({line(final_line())}));
        server.push(ScriptedReply::stream({line(content("ok")), line(final_line())}));
        EXPECT_EQ(events_of(*provider_for(server), request_with_tool()),
                  (std::vector<StreamEvent>{ev::MessageStart{"", "qwen2.5-coder:7b"}, ev::ContentBlockStart{0, {}, {}, "text"},
                                            ev::TextDelta{0, "ok"}, ev::ContentBlockStop{0},
                                            ev::MessageDelta{quarle_types::StopReason::EndTurn, usage(7, 3)},
                                            ev::MessageStop{}}));
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The body is dumped once, before the first attempt, and sent again unchanged.
        EXPECT_EQ(requests[0].body, requests[1].body);
    }
    {
        // Nothing listens on a port whose server has gone.
        std::string base;
        {
            // The inner scope destroys the server and leaves an address that refuses connections.
            FakeModelServer gone;
            base = gone.base_url();
        }
        auto provider = OllamaProvider::create(base, 2048, std::nullopt);
        ASSERT_TRUE(provider.has_value());
        auto events = events_of(**provider, request_with_tool());
        // No MessageStart here either, and no second attempt: a failed connection ends the stream
        // at once. Only the start of the text is compared, as the rest comes from the HTTP layer.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(std::get<ev::Error>(events[0]).message.starts_with("could not reach Ollama at " + base + ": "));
    }
}

TEST(OllamaStream, StalledReplyHitsTheChunkLimit) {
    FakeModelServer server;
    ScriptedReply r = ScriptedReply::stream({line(content("thinking"))});
    // The server sends one line and then goes quiet with the connection still open, so only a time
    // limit can end the reply.
    r.ending = ScriptedReply::Ending::Stall;
    server.push(r);
    OllamaLimits limits;
    // Shortens the wait between pieces alone; the wait for the head keeps its default, so a slow
    // start of the server does not fail the test.
    limits.chunk = std::chrono::milliseconds(200);
    auto provider = OllamaProvider::create(server.base_url(), 2048, std::nullopt, limits);
    ASSERT_TRUE(provider.has_value());
    auto events = events_of(**provider, request_with_tool());
    ASSERT_FALSE(events.empty());
    // The text of the first line comes before this event, so the last one is checked.
    EXPECT_EQ(std::get<ev::Error>(events.back()).message,
              "The local model stopped responding. This computer may be low on memory or too slow for this model. "
              "Close other apps, pick a smaller model, or switch to a cloud model.");
}

TEST(OllamaProvider, FixedAnswers) {
    FakeModelServer server;
    auto provider = provider_for(server);
    EXPECT_EQ(provider->name(), "ollama");
    // The model name plays no part; the answer is the configured size.
    EXPECT_EQ(provider->context_window("anything"), 8192u);
    EXPECT_EQ(provider->capabilities(), (quarle_types::ProviderCapabilities{true, true, true, false, true, false}));
    std::vector<quarle_types::Message> messages{quarle_types::Message::user("abc"), quarle_types::Message::user("defghi")};
    // The provider does not override count_tokens, so the inherited method answers: 2 for these
    // nine characters in two messages.
    EXPECT_EQ(run<std::uint64_t>([&] { return provider->count_tokens(messages); }), 2u);
}

}  // namespace
}  // namespace agent_core::ollama_provider

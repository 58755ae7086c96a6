// Compaction through the host: the conversation hold, the sign-in, the summariser request on
// a fake gateway or local model server on loopback, the snip fallback and cancellation.

#include <future>

#include <gtest/gtest.h>

#include "agent_core/engine/session.hpp"
#include "agent_host/session/tokens_row.hpp"
#include "agent_host/state/host_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_host {
namespace {

using agent_types::CompactMethod;
using agent_types::CompactSessionRequest;
using agent_types::HistoryMessage;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;

// Wraps the delta as the sole entry of a "choices" array. The innermost braces build an object
// from key and value pairs, and the braces around it make the one-element array the stream format
// wants.
std::string chunk(const nlohmann::json& delta) {
    return sse_data(nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump());
}

// A complete streamed answer: the text, a chunk with finish_reason "stop", then the [DONE] marker.
// The two closing events matter, since a stream with a content chunk alone makes the host snip
// instead of summarise.
ScriptedReply says(std::string text) {
    return ScriptedReply::stream({chunk({{"content", std::move(text)}}),
                                  sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                  sse_data("[DONE]")});
}

// `turns` alternating user and assistant entries, "m0", "m1", ...
std::vector<HistoryMessage> alternating(std::size_t turns) {
    std::vector<HistoryMessage> out;
    // Even indexes are the user's, so an odd count ends on a user entry: alternating(11) runs from
    // user "m0" to user "m10".
    for (std::size_t i = 0; i < turns; ++i) out.push_back({i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i)});
    return out;
}

agent_types::LocalRuntime local_runtime(std::string base_url) {
    agent_types::LocalRuntime local;
    local.base_url = std::move(base_url);
    local.num_ctx = 4096;
    return local;
}

// Gives each test its own host over a temporary directory, with the fake gateway as its API
// address. The helpers block on the shared runtime, so a test body reads as plain sequential code.
class CompactSession : public ::testing::Test {
protected:
    CompactSession() {
        HostParts parts;
        parts.keys.db_key = "compact-test-key";
        // Memory mode with a null first argument, so sign-ins stay inside the test process.
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        // The host finds no variable through this hook, so settings on the machine running the
        // tests cannot change a result.
        parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        HostConfig config;
        config.agent_api_url = gateway.base_url();
        // The constructor cannot use ASSERT macros, which need a function returning void, so a
        // failed create surfaces through value().
        host = HostState::create(runtime, data.path(), config, HostSinks{}, std::move(parts)).value();
    }
    // Shutdown runs in the destructor body, while the runtime, gateway and directory are still
    // alive.
    ~CompactSession() override { runtime.block_on(host->shut_down()); }

    // Writes tokens straight to the host's store, without a login exchange. The access token set
    // here is the one expected later in the gateway's authorization header. A failed ASSERT leaves
    // this helper but does not stop the calling test.
    void sign_in() {
        agent_core::auth::AuthTokens tokens{"access-c", "refresh-c", std::string("device"), std::int64_t{4'000'000'000}};
        ASSERT_TRUE(runtime.block_on(session::write_tokens(host->session_core(), host->store(), tokens)).has_value());
    }
    // A valid request that tests then alter. It uses the fixture's one conversation id, so two
    // requests in a test compete for the same hold.
    CompactSessionRequest request(std::vector<HistoryMessage> history) const {
        CompactSessionRequest r;
        r.conversation_id = conversation;
        r.provider = "openai";
        r.model = "gpt-4o";
        r.history = std::move(history);
        // The spaces and the trailing slash are deliberate: the first test expects a clean request
        // path, so the host has to normalise this address.
        r.proxy_base_url = "  " + gateway.base_url() + "/agent/v1/proxy/ ";
        return r;
    }
    // Blocks the calling thread until the compaction ends, so a test that must act during one has
    // to call this from another thread.
    HostResult<agent_types::CompactSessionResponse> compact(CompactSessionRequest r) {
        return runtime.block_on(host->compact_session(std::move(r)));
    }
    // The conversation is free again: a hold can be taken (and is given back).
    bool conversation_free() {
        // This probe really takes the hold, so it must give it back by id, or the check itself
        // would leave the conversation blocked.
        auto hold = runtime.block_on(host->run_manager()->acquire_exclusive(conversation));
        if (!hold.has_value()) return false;
        runtime.block_on(host->run_manager()->release_exclusive(conversation, hold->id));
        return true;
    }

    // Members are destroyed in reverse order: the host pointer goes before the runtime, gateway
    // and directory it was built on. Keep host declared after them.
    mivo_testing::TempDir data{"compact"};
    mivo_testing::FakeModelServer gateway;
    platform::runtime::Runtime runtime;
    std::shared_ptr<HostState> host;
    agent_types::Uuid conversation = agent_types::Uuid::v4();
};

TEST_F(CompactSession, SummarisesAllButTheLastTenAndCounts) {
    sign_in();
    // The padding around the text checks trimming: the expected summary has no spaces around
    // "Goal: ship it."
    gateway.push(says("  Goal: ship it.  "));
    // Dropped before counting: what precedes the first user entry, blank entries, other roles.
    std::vector<HistoryMessage> history = {{"assistant", "before any user"}, {"user", "first question!"},
                                           {"system", "a system note"},       {"assistant", "   "},
                                           {"tool", "tool output"}};
    // Roles are swapped because the last entry that survives the filter is the user's "first
    // question!". With "m0" as assistant the conversation still alternates, and "m10" ends it as
    // assistant.
    for (const auto& m : alternating(11)) history.push_back(m.role == "user" ? HistoryMessage{"assistant", m.content}
                                                                               : HistoryMessage{"user", m.content});
    auto r = request(history);
    // Notes travel beside the history and must reach the summariser's prompt, which is checked
    // below.
    r.progress_notes = {"remember the port"};
    auto reply = compact(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->method, CompactMethod::Summary);
    EXPECT_EQ(reply->summary,
              "<context_summary>\nThe following is a summary of the conversation so far:\n\nGoal: ship it.\n</context_summary>");
    // 12 converted: two summarised ("first question!", "m0"), ten kept.
    ASSERT_EQ(reply->kept_messages.size(), 10u);
    EXPECT_EQ(reply->kept_messages.front(), (HistoryMessage{"user", "m1"}));
    EXPECT_EQ(reply->kept_messages.back(), (HistoryMessage{"assistant", "m10"}));
    // Estimates: floor(bytes / 4) per message.
    // "first question!" is 15 bytes (3); "m0".."m10" are under 4 bytes (0 each).
    EXPECT_EQ(reply->before_tokens, 3u);
    // The kept messages count 0 each, so the summary block is the whole estimate: 107 bytes give
    // 26.
    EXPECT_EQ(reply->after_tokens, reply->summary.size() / 4);
    // Here compaction grows the estimate from 3 to 26. The freed count stops at zero instead of
    // going negative or wrapping round.
    EXPECT_EQ(reply->tokens_freed, 0u);

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The provider name and the chat path are appended to the trimmed proxy address, with a single
    // slash between them.
    EXPECT_EQ(requests[0].target, "/agent/v1/proxy/openai/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer access-c");
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["messages"][0]["content"],
              "You are a conversation summarizer. Be concise and preserve all actionable information.");
    const std::string asked = body["messages"][1]["content"];
    // Starting right at "first question!" also proves that the assistant entry before it was
    // dropped, and "m0" following directly proves the same for the system, blank and tool entries.
    EXPECT_TRUE(asked.starts_with("Here is the conversation history to summarize:\n\nUser: first question!\n\nAssistant: m0\n\n"))
        << asked;
    EXPECT_NE(asked.find("remember the port"), std::string::npos);
    // The search for "m1" would match "m10" as well, so it covers both ends of the kept range.
    EXPECT_EQ(asked.find("m1"), std::string::npos);  // kept messages are not summarised
    EXPECT_TRUE(conversation_free());
}

// A conversation of a few long messages: where the last ten alone would take the compaction
// threshold of the window, fewer are kept, down to the last exchange; below it, as many as ten.
TEST_F(CompactSession, AFewLongMessagesAreSummarisedDownToTheLastExchange) {
    sign_in();
    const std::string a(32000, 'a'), b(32000, 'b');  // 8000 tokens each
    const std::vector<HistoryMessage> history{{"user", a}, {"assistant", "first answer"}, {"user", b},
                                              {"assistant", "second answer"}};
    struct Case {
        const char* name;
        std::uint32_t window;
        std::vector<HistoryMessage> kept;  // none: not enough to compact
    };
    // In the second row the threshold is 50% of 200000, or 100000, far above the conversation's
    // 16006. Up to ten messages may then stay, which covers all four and leaves nothing to
    // summarise. In the first row the three kept messages come to 8006, under 10000.
    const Case cases[] = {
        // 16000 tokens against a threshold of 10000: the first message is summarised.
        {"past the threshold", 20000, {history.begin() + 1, history.end()}},
        {"below it", 200000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reply is scripted just for the row that should reach the model; the other has to be
        // refused before any request, as the count after the loop confirms.
        if (!c.kept.empty()) gateway.push(says("Asked about a."));
        auto r = request(history);
        r.context_window = c.window;
        r.auto_compact_threshold_pct = 50;
        auto reply = compact(r);
        // Checked before the outcome, so the hold must be given back after a refusal as well as
        // after a success.
        EXPECT_TRUE(conversation_free());
        if (c.kept.empty()) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().message, "Invalid state transition: there is not enough conversation to compact yet");
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->method, CompactMethod::Summary);
        EXPECT_EQ(reply->kept_messages, c.kept);
        // 8000 + 3 + 8000 + 3: the short answers are 12 and 13 bytes, and both round down to 3.
        EXPECT_EQ(reply->before_tokens, 16006u);
        const std::string asked = nlohmann::json::parse(gateway.requests().back().body)["messages"][1]["content"];
        // "Summarize" directly after the first message shows that no kept message slipped into the
        // prompt.
        EXPECT_TRUE(asked.starts_with("Here is the conversation history to summarize:\n\nUser: " + a + "\n\nSummarize"));
    }
    EXPECT_EQ(gateway.requests().size(), 1u);
}

// A reply longer than the whole window: the summary request still fits the window, with room
// for its answer, holding the reply's beginning and end and saying what it left out.
TEST_F(CompactSession, TheSummaryRequestFitsTheWindow) {
    sign_in();
    gateway.push(says("A long reply."));
    // 1,200,022 bytes, about 300,005 tokens by the four-byte estimate, so this message alone
    // overflows the 200000 window.
    const std::string reply = "reply-start " + std::string(1'200'000, 'r') + " reply-end";
    std::vector<HistoryMessage> history{{"user", "write it all out"}, {"assistant", reply}};
    // These ten are the ones kept, which leaves the opening question and the long reply to be
    // summarised.
    for (const auto& m : alternating(10)) history.push_back(m);
    auto r = request(history);
    r.context_window = 200000;
    auto compacted = compact(r);
    ASSERT_TRUE(compacted.has_value()) << compacted.error().message;
    EXPECT_EQ(compacted->method, CompactMethod::Summary);
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    // 4096 tokens are set aside for the answer, so the whole body must stay under 783,616 bytes.
    // More than 400,000 bytes of the reply therefore have to be left out.
    EXPECT_LT(body.size() / 4 + 4096, 200000u);
    const std::string asked = nlohmann::json::parse(body)["messages"][1]["content"];
    EXPECT_TRUE(asked.starts_with("Here is the conversation history to summarize:\n\nUser: write it all out\n\n"
                                  "Assistant: reply-start rrr"));
    // The marker sits between two runs of "r", which shows the cut was made inside the reply and
    // the text resumes after it.
    EXPECT_NE(asked.find(" bytes left out] …\nrrr"), std::string::npos);
    EXPECT_NE(asked.find("rrr reply-end\n\nSummarize"), std::string::npos);
}

// Each row breaks one condition of an otherwise good request. The host must fail before contacting
// the gateway and still give the conversation back.
TEST_F(CompactSession, FailuresBeforeTheModel) {
    struct Case {
        const char* name;
        bool signed_in;
        std::function<void(CompactSessionRequest&)> change;
        // Left empty where the test checks just that the compaction fails, not the wording.
        std::string message;
    };
    const Case cases[] = {
        {"ten messages after dropping blanks", true,
         [](CompactSessionRequest& r) {
             // Twelve raw entries, but ten once the two blank ones are dropped. Counting before
             // filtering would wrongly find two messages to summarise.
             r.history = alternating(10);
             r.history.insert(r.history.begin() + 3, HistoryMessage{"assistant", " \n"});
             r.history.push_back({"user", ""});
         },
         "Invalid state transition: there is not enough conversation to compact yet"},
        {"no proxy", true, [](CompactSessionRequest& r) { r.proxy_base_url.reset(); },
         agent_core::engine::no_gateway().display()},
        {"blank proxy", true, [](CompactSessionRequest& r) { r.proxy_base_url = "   "; },
         agent_core::engine::no_gateway().display()},
        {"signed out", false, [](CompactSessionRequest&) {}, "Unauthorized: no active session — sign in to continue"},
        {"token to a plain-http gateway elsewhere", true,
         [](CompactSessionRequest& r) { r.proxy_base_url = "http://gateway.example/agent/v1/proxy"; }, ""},
        {"local model server not on this machine", false,
         [](CompactSessionRequest& r) { r.local_runtime = local_runtime("http://10.1.2.3:11434"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in) sign_in();
        // Twelve messages are enough to compact, so a failure comes from the change under test and
        // not from a short history.
        auto r = request(alternating(12));
        c.change(r);
        auto reply = compact(r);
        ASSERT_FALSE(reply.has_value());
        if (!c.message.empty()) {
            EXPECT_EQ(reply.error().message, c.message);
        }
        EXPECT_TRUE(conversation_free());
        // The session lives in the shared host, so it is cleared here; otherwise the signed-out
        // rows would run with the tokens of an earlier row.
        if (c.signed_in) {
            ASSERT_TRUE(runtime.block_on(session::clear_session(host->session_core(), host->store())).has_value());
        }
    }
    // No reply was scripted, and none of the rows may have sent a request.
    EXPECT_TRUE(gateway.requests().empty());
}

// When the model fails, the host falls back to dropping the older messages without a summary. A
// 401 is reported as an error instead, so the user can sign in again and nothing is cut from the
// history.
TEST_F(CompactSession, SnipsOnModelFailuresButNotOnARefusedSignIn) {
    sign_in();
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool snip;
    };
    // Not const, because the loop moves each scripted reply into the gateway.
    Case cases[] = {
        {"stream cut before its end", ScriptedReply::stream({chunk({{"content", "half"}})}), true},
        {"server error", ScriptedReply::text(500, "overloaded"), true},
        {"sign-in refused", ScriptedReply::text(401, "token expired"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.push(std::move(c.reply));
        auto history = alternating(11);
        // With eleven messages the first is the one to go. Its 400 bytes make 100 tokens and the
        // rest count 0, so the snip must free exactly 100.
        history.front().content = std::string(400, 'x');
        auto reply = compact(request(history));
        if (c.snip) {
            ASSERT_TRUE(reply.has_value()) << reply.error().message;
            EXPECT_EQ(reply->method, CompactMethod::Snip);
            EXPECT_EQ(reply->summary, "");
            EXPECT_EQ(reply->before_tokens, 100u);
            EXPECT_EQ(reply->after_tokens, 0u);  // the kept messages alone
            EXPECT_EQ(reply->tokens_freed, 100u);
            EXPECT_EQ(reply->kept_messages.size(), 10u);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_TRUE(reply.error().message.starts_with("Unauthorized: ")) << reply.error().message;
        }
        EXPECT_TRUE(conversation_free());
    }
}

TEST_F(CompactSession, LocalModelNeedsNoSignInOrProxy) {
    // Signed out, no proxy: the local server writes the summary.
    ScriptedReply reply;
    // The local server answers in newline-delimited JSON, not in the event stream that says()
    // builds, so the reply is put together by hand.
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    // Each piece is one line ending in a newline: first the text, then the object with "done" true
    // that closes the answer.
    reply.pieces = {R"({"message":{"role":"assistant","content":"local summary"},"done":false})" "\n",
                    R"({"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":2})" "\n"};
    gateway.push(std::move(reply));
    auto r = request(alternating(11));
    r.proxy_base_url.reset();
    // The fake gateway plays the local server here; it listens on loopback, so the host accepts
    // its address.
    r.local_runtime = local_runtime(gateway.base_url());
    auto compacted = compact(r);
    ASSERT_TRUE(compacted.has_value()) << compacted.error().message;
    EXPECT_EQ(compacted->method, CompactMethod::Summary);
    EXPECT_NE(compacted->summary.find("local summary"), std::string::npos);
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(gateway.requests()[0].target, "/api/chat");
    // No token may be sent to a local model server, and none exists here as the test never signs
    // in.
    EXPECT_FALSE(gateway.requests()[0].header("authorization").has_value());
}

TEST_F(CompactSession, TheHoldRefusesOthersAndACancelEndsIt) {
    sign_in();
    std::promise<void> release;
    auto held = says("never used");
    // The gateway keeps this reply back until the promise is set, which holds the first compaction
    // open in the middle of its model call.
    held.hold = release.get_future().share();
    gateway.push(std::move(held));

    // Needs a thread of its own, since compact() blocks until the compaction ends.
    auto first = std::async(std::launch::async, [&] { return compact(request(alternating(12))); });
    // Once the request has arrived, the first compaction surely has the hold. Without this wait
    // the second call could get there first.
    ASSERT_TRUE(gateway.wait_requests(1, std::chrono::seconds(60)));

    // While held: a second compaction is refused, no run is active, and the hold is not free.
    auto second = compact(request(alternating(12)));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message,
              "Invalid state transition: A run is active for this conversation; wait for it to finish or stop it");
    // The hold is not a run: active_run finds nothing, although the refusal above speaks of an
    // active run.
    EXPECT_FALSE(runtime.block_on(host->run_manager()->active_run(conversation)).has_value());
    EXPECT_FALSE(conversation_free());

    // The user's cancel ends the compaction as cancelled, not as a snip.
    ASSERT_TRUE(runtime.block_on(host->run_manager()->cancel_run(conversation)).has_value());
    // Returns while the model's reply is still held back, so the cancel itself ends the compaction
    // without waiting for the server.
    auto ended = first.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, "Run cancelled by user");
    EXPECT_TRUE(conversation_free());
    // Lets the held reply go before the fixture is torn down.
    release.set_value();
}

}  // namespace
}  // namespace agent_host

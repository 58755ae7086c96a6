/*
 * Runs the adapter from end to end against a scripted model server: the fixture starts a run on a
 * background run time, the test's thread reads the run's events from a shared queue, and a future
 * gives the outcome. Replies are pushed before the run starts and are used up in that order, one
 * for each request the run makes. A test then compares three views of the same run: its events,
 * its outcome and the requests that reached the server. Since the queue outlives a single run, a
 * test with several runs has to empty it between them.
 */
#include "agent_core/quarle_adapter/quarle_adapter.hpp"

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_tools/registry_factory.hpp"
#include "platform/process/process.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::quarle_adapter {
namespace {

using agent_types::AgentError;
using agent_types::AgentEvent;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using mivo_testing::sse_event;
using namespace std::chrono_literals;

// Gives the same token on every request for one, so a test can look for "tok" in whichever header
// the provider's format uses.
class FixedSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok"); }
};

// Fails in place of giving a token. The run has to end with this very error, before a request is
// sent.
class SignedOut final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override {
        co_return mivo::fail(AgentError::unauthorized("not signed in"));
    }
};

// Hooks that do not read their input must not end the test with SIGPIPE.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// Approves no path at all. The hooks of these tests run all the same, because they are read from
// the user directory handed to the HooksManager.
class NoHookTrust final : public hooks::HookTrust {
public:
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path) override { co_return std::nullopt; }
};

// {"hooks": {event: [{"matcher", "hooks": [{"command"}]}]}} of (event, matcher, command).
std::string hooks_file(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
    // Starting from an object makes an empty list of entries dump as {} and not as null.
    nlohmann::json out = nlohmann::json::object();
    // Indexing creates the event's entry on first use and push_back makes it an array, so two
    // entries for one event are both kept, in the order given.
    for (const auto& [event, matcher, command] : entries)
        out["hooks"][event].push_back({{"matcher", matcher}, {"hooks", {{{"command", command}, {"timeoutSec", 60}}}}});
    return out.dump();
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails in the ordinary way.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The delta is pasted in as it stands, so it must already be JSON text; callers dump an object
// first.
std::string chunk(const std::string& delta, const std::string& extra = "") {
    return sse_data(R"({"choices":[{"index":0,"delta":)" + delta + "}]" + extra + "}");
}

// The arguments are a string inside the JSON, as the chat completions format has them, so dump()
// escapes them. That also lets a test send arguments that are not valid JSON without spoiling the
// event around them.
ScriptedReply tool_call_reply(const std::string& id, const std::string& name, const std::string& arguments) {
    nlohmann::json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
    return ScriptedReply::stream({chunk(nlohmann::json{{"tool_calls", {call}}}.dump()),
                                  sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":6}})"),
                                  sse_data("[DONE]")});
}

// One reply asking for several calls, given as (id, name, arguments).
ScriptedReply calls_reply(const std::vector<std::tuple<std::string, std::string, std::string>>& calls) {
    nlohmann::json list = nlohmann::json::array();
    // The index is the list's size before the push, so the calls are numbered 0, 1, 2 and on. A
    // streamed reply tells its calls apart by that index, and equal numbers would merge them into
    // one.
    for (const auto& [id, name, arguments] : calls)
        list.push_back({{"index", list.size()}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}});
    return ScriptedReply::stream({chunk(nlohmann::json{{"tool_calls", list}}.dump()),
                                  sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":6}})"),
                                  sse_data("[DONE]")});
}

// The closing usage of 30 prompt and 2 completion tokens matters to the pricing test, which works
// out the "grok" cost from it.
ScriptedReply text_reply(const std::string& text) {
    return ScriptedReply::stream({chunk(nlohmann::json{{"content", text}}.dump()),
                                  sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2}})"),
                                  sse_data("[DONE]")});
}

// The same turn pair (a read_file call, then a text answer) in each gateway format.
struct Format {
    const char* provider;
    // The start of the request's path and not the whole of it, since what follows differs by
    // provider: Gemini, for one, puts the model's name there.
    const char* route;
    // The header that carries the session token. Its whole content is in value: the bare token for
    // two of the formats, "Bearer tok" for the third.
    const char* header;
    std::string value;
    ScriptedReply call;
    ScriptedReply answer;
};

// Wraps content events in the opening and closing events of a messages stream. The token counts
// are split between the two ends, 9 input tokens at the start and 4 output tokens in the closing
// delta, so a reader has to combine both to know the usage.
ScriptedReply messages_reply(std::vector<std::string> middle, const std::string& stop) {
    std::vector<std::string> pieces{
        sse_event("message_start", R"({"message":{"id":"msg_1","model":"m","usage":{"input_tokens":9}}})")};
    for (auto& m : middle) pieces.push_back(std::move(m));
    pieces.push_back(
        sse_event("message_delta", R"({"delta":{"stop_reason":")" + stop + R"("},"usage":{"output_tokens":4}})"));
    pieces.push_back(sse_event("message_stop", "{}"));
    return ScriptedReply::stream(std::move(pieces));
}

// The parts are the text of a JSON array. The finish reason and the usage (12 and 3 tokens) come
// in a second event with no parts, so the reader must keep the content it already has.
ScriptedReply gemini_reply(const std::string& parts) {
    return ScriptedReply::stream(
        {sse_data(R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}}]}"),
         sse_data(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":3}})")});
}

// The order is relied on: two tests take entries by position, 0 for "anthropic", 1 for "gemini"
// and 2 for "grok". Replies are built anew on each call, so a test may move them out of the list.
std::vector<Format> formats() {
    return {
        {"anthropic", "/agent/v1/proxy/anthropic/", "x-api-key", "tok",
         messages_reply({sse_event("content_block_start", R"({"index":0,"content_block":{"type":"tool_use","id":"tu_1","name":"read_file"}})"),
                         sse_event("content_block_delta", R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"a.txt\"}"}})"),
                         sse_event("content_block_stop", R"({"index":0})")},
                        "tool_use"),
         messages_reply({sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                         sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Read."}})"),
                         sse_event("content_block_stop", R"({"index":0})")},
                        "end_turn")},
        {"gemini", "/agent/v1/proxy/google/v1beta/", "x-goog-api-key", "tok",
         gemini_reply(R"([{"functionCall":{"name":"read_file","args":{"path":"a.txt"}}}])"), gemini_reply(R"([{"text":"Read."}])")},
        {"grok", "/agent/v1/proxy/xai/v1/", "authorization", "Bearer tok",
         tool_call_reply("call_1", "read_file", R"({"path":"a.txt"})"), text_reply("Read.")},
    };
}

// Holds the parts that a run and its test share. The test answers approvals through the same
// waiter the adapter asks, and reads the same queue the run writes to. A test that needs other
// settings puts a new adapter in adapter_ before it starts a run; the registry, the approvals and
// the trust store are passed on to it unchanged.
class BuiltinRunTest : public ::testing::Test {
protected:
    BuiltinRunTest() {
        // The two files hold different words, so a tool's result shows which of them was read.
        workspace_.write("a.txt", "forty-two\n");
        workspace_.write("b.txt", "seventeen\n");
        trust_->set_trust(workspace_.path(), true);
        AdapterSettings settings;
        settings.approval_limit = 60s;
        adapter_ = std::make_shared<QuarleAdapter>(registry_, approvals_, trust_, std::make_shared<FixedSession>(), settings);
    }

    // Gives a hosted run with a fresh run id at every call. Tests change the fields they are about
    // before starting it; a copy that is started a second time needs a new id set by hand.
    agent_types::RunRequest request() const {
        agent_types::RunRequest r;
        r.run_id = platform::crypto::Uuid::v4();
        r.mode = agent_types::RunMode::Agent;
        r.prompt = "look it up";
        r.workspace_root = workspace_.path();
        r.model.provider = "openai";
        r.model.model = "gpt-4o";
        // The provider's route is added to this base: "openai" makes it
        // /agent/v1/proxy/openai/v1/chat/completions.
        r.proxy_base_url = server_.base_url() + "/agent/v1/proxy";
        return r;
    }

    // Starts the run on the run time; the events are read by the test.
    std::future<engine::RunResult> start(agent_types::RunRequest r, platform::runtime::CancellationToken cancel = {}) {
        return asio_future(adapter_->run_stream(std::move(r), events_, cancel));
    }
    // Turns a coroutine task into a std::future, so that the test's thread can block on the
    // outcome while the run time's threads carry the run. It is separate from start() because one
    // test runs an adapter other than adapter_.
    std::future<engine::RunResult> asio_future(engine::RunTask task) {
        // A std::promise can only be moved. Behind a shared pointer it leaves the lambda below
        // copyable, and it lives for as long as the coroutine that sets it.
        auto promise = std::make_shared<std::promise<engine::RunResult>>();
        auto future = promise->get_future();
        runtime_.spawn(
            [promise, t = std::make_shared<engine::RunTask>(std::move(task))]() -> boost::asio::awaitable<void> {
                // The promise is set after the task has ended, so whatever the run does before it
                // returns, its RunEnd hook included, is over once get() gives the outcome.
                promise->set_value(co_await std::move(*t));
            },
            "test run");
        return future;
    }
    // Waits for the outcome without reading events, which stay in events_. A test that looks at
    // the queue afterwards finds them there or drains them first.
    engine::RunResult outcome_of(agent_types::RunRequest r) { return start(std::move(r)).get(); }
    std::optional<context_snapshot::ContextPreview> run_to_end_preview(const agent_types::RunRequest& r) {
        return runtime_.block_on(adapter_->context_preview(r));
    }
    // Event types until (and with) the first of `type`.
    std::vector<std::string> events_until(std::string_view type, std::vector<AgentEvent>* kept = nullptr) {
        std::vector<std::string> out;
        for (;;) {
            auto event = events_.blocking_receive();
            // A receive that yields nothing ends the search with what was seen so far. The last
            // entry is therefore `type` only if that event came, which is why tests compare back()
            // with it.
            if (!event.has_value()) return out;
            out.emplace_back(event->type());
            // Both lists grow by one for each event, so an index found in the type names is also
            // the index of the event in `kept`.
            if (kept) kept->push_back(*event);
            if (event->type() == type) return out;
        }
    }

    // Declared first and so destroyed last: the adapter, the queue and the server go before the
    // run time whose threads run the tasks.
    platform::runtime::Runtime runtime_{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir workspace_{"mivo-run"};
    FakeModelServer server_;
    std::shared_ptr<const agent_tools::ToolRegistry> registry_ =
        std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
    // Shared by the adapter and the test. A run waits in it for an answer, and the test gives that
    // answer by run id and call id.
    std::shared_ptr<approval::ApprovalWaiter> approvals_ = std::make_shared<approval::ApprovalWaiter>();
    std::shared_ptr<agent_sandbox::TrustStore> trust_ = std::make_shared<agent_sandbox::TrustStore>();
    // One queue serves every run of a test. Events left over from one run would be read as the
    // next one's, and a search for a type could stop at a stale event.
    engine::EventSender events_{engine::kRunEventQueueCapacity};
    std::shared_ptr<QuarleAdapter> adapter_;
    // Apart from the workspace, so that the hooks file and whatever the hooks write cannot turn up
    // in the results of tools that list or search the workspace.
    mivo_testing::TempDir hooks_{"mivo-run-hooks"};

    // Takes what is queued at this moment and returns at the first miss, without waiting. It is
    // therefore called after the outcome is in, when the run has no more events to send.
    void drain() {
        for (;;) {
            auto event = events_.try_receive();
            if (!event.has_value()) {
                event.ignore();
                return;
            }
        }
    }
    // The user's hooks file with these (event, matcher, command) entries.
    void use_hooks(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
        // The file is in place before the manager is made, so it does not matter when the manager
        // reads it. The slot belongs to the present adapter_, so a test that replaces the adapter
        // has to do so before calling this.
        hooks_.write("user/hooks.json", hooks_file(entries));
        adapter_->hooks_slot().set(
            std::make_shared<hooks::HooksManager>(hooks::HooksManager{hooks_ / "user", std::make_shared<NoHookTrust>()}));
    }
};

// Two scripted replies mean two requests: the first reply asks for a.txt, and the second can only
// come after the tool's result has been sent back.
TEST_F(BuiltinRunTest, AHostedRunCallsAToolAndCompletes) {
    server_.push(tool_call_reply("call_1", "read_file", R"({"path":"a.txt"})"));
    server_.push(text_reply("The answer is 42."));
    auto r = request();
    auto outcome = start(r);
    std::vector<AgentEvent> seen;
    // The events are read before the outcome is awaited, so the queue empties while the run is
    // still filling it.
    auto types = events_until("run_complete", &seen);
    auto result = outcome.get();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->run_id, r.run_id);
    EXPECT_EQ(result->ending, agent_types::RunEnding::Finished);

    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], "meta");
    EXPECT_EQ(types[1], "context_usage");
    // Only the order of these events is fixed here and not their exact places, since others may
    // come between them. Below, the place of "tool_end" in types is used to pick the event itself
    // from seen.
    auto position = [&](std::string_view type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
    EXPECT_LT(position("tool_start"), position("tool_end"));
    EXPECT_LT(position("tool_end"), position("text_delta"));
    EXPECT_EQ(types.back(), "run_complete");
    const auto& end = *seen[position("tool_end")].get_if<agent_types::events::ToolEnd>();
    EXPECT_EQ(end.tool_call_id, "call_1");
    EXPECT_NE(end.result.dump().find("forty-two"), std::string::npos) << end.result.dump();
    EXPECT_EQ(seen.back().get_if<agent_types::events::RunComplete>()->stop_reason, "stop");

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/agent/v1/proxy/openai/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("X-Mivo-Run-Id"), r.run_id.to_string());
    EXPECT_NE(requests[1].body.find("forty-two"), std::string::npos);  // the tool's result went back to the model
}

TEST_F(BuiltinRunTest, EachGatewayFormatCompletesARunWithAToolCall) {
    // The temporary list lives until the loop ends, so the replies can be moved out of it.
    for (Format& f : formats()) {
        SCOPED_TRACE(f.provider);
        // A server for each format keeps requests() down to this run's two, so the indexes below
        // need no offset.
        FakeModelServer server;
        server.push(std::move(f.call));
        server.push(std::move(f.answer));
        auto r = request();
        r.model.provider = f.provider;
        // This base ends in a slash, unlike the one request() makes. The route check below also
        // shows that no second slash is put in: /agent/v1/proxy/ and the provider's part meet in a
        // single one.
        r.proxy_base_url = server.base_url() + "/agent/v1/proxy/";
        auto outcome = start(r);
        std::vector<AgentEvent> seen;
        auto types = events_until("run_complete", &seen);
        auto result = outcome.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(types.back(), "run_complete");
        // The pointer leads into seen, which must not grow while it is in use. The first ToolEnd
        // is kept and later ones are passed over.
        const agent_types::events::ToolEnd* end = nullptr;
        for (const AgentEvent& e : seen)
            if (!end) end = e.get_if<agent_types::events::ToolEnd>();
        ASSERT_NE(end, nullptr);
        EXPECT_NE(end->result.dump().find("forty-two"), std::string::npos) << end->result.dump();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[0].target.starts_with(f.route)) << requests[0].target;
        EXPECT_EQ(requests[0].header(f.header), f.value);
    }
}

// A gateway that needs a model in every request: an empty Model asks for the provider's own
// default, in the body or (Gemini) in the path.
TEST_F(BuiltinRunTest, AnEmptyModelAsksForTheProvidersDefault) {
    struct Case {
        const char* provider;
        ScriptedReply answer;
        std::string want;
    };
    // The replies are moved out by position, following the order in formats(): 0, 1 and 2 are
    // "anthropic", "gemini" and "grok". Only their text answers are used, so each run makes a
    // single request.
    std::vector<Format> all = formats();
    std::vector<Case> cases = {{"anthropic", std::move(all[0].answer), "claude-sonnet-4-6"},
                               {"gemini", std::move(all[1].answer), "gemini-3.1-pro-preview"},
                               {"grok", std::move(all[2].answer), "gpt-4o"},
                               {"openai", text_reply("Read."), "gpt-4o"}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.provider);
        FakeModelServer server;
        server.push(std::move(c.answer));
        auto r = request();
        r.model.provider = c.provider;
        r.model.model = "";
        // With no path in the base, the request's target begins at the provider's own route, which
        // is why the Gemini target can be compared whole.
        r.proxy_base_url = server.base_url();
        auto outcome = start(r);
        // The returned list is not needed, but reading up to the end leaves the shared queue ready
        // for the next case.
        events_until("run_complete");
        auto result = outcome.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        if (std::string_view(c.provider) == "gemini") {
            EXPECT_EQ(requests[0].target, "/google/v1beta/models/" + c.want + ":streamGenerateContent?alt=sse");
        } else {
            const auto body = nlohmann::json::parse(requests[0].body);
            // A body without a model gives the empty default, so the comparison fails and prints
            // the body in place of throwing.
            EXPECT_EQ(body.value("model", ""), c.want) << requests[0].body;
        }
    }
}

// An Ollama reply: NDJSON lines, calls without ids.
ScriptedReply ollama_reply(const nlohmann::json& message) {
    // The message comes whole in a line that is not yet done, and a second line closes the reply
    // with its token counts. The newline after each is part of the format: it is what separates
    // one JSON value from the next.
    ScriptedReply r = ScriptedReply::stream(
        {nlohmann::json{{"message", message}, {"done", false}}.dump() + "\n",
         R"({"done":true,"done_reason":"stop","prompt_eval_count":11,"eval_count":4})" "\n"});
    // Replaces the reply's headers as a whole, since this format is not an event stream.
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    return r;
}

// A gateway that reports tokens only: the reply is priced at the list price of the model the
// request named (the provider's default for an empty Model), in the run's "cost_update" and its
// outcome, and said to be an estimate. A reply with a cost of its own keeps it; a model on this
// machine costs nothing.
TEST_F(BuiltinRunTest, AReplyWithoutACostIsPricedForTheRequestsModel) {
    struct Case {
        const char* name;
        const char* provider;
        const char* model;
        ScriptedReply answer;
        // The cost in millionths of a dollar, expected both in the event and in the run's outcome.
        std::uint64_t micros;
        // True when the cost was worked out from list prices. It stays false when the gateway
        // named the cost and for a model on this machine.
        bool estimated;
    };
    // The usage is pasted in as members of the closing event, after the choices. A case can thus
    // put "mivo_usage" beside it and keep the rest of the reply the same.
    auto openai_answer = [](const std::string& usage) {
        return ScriptedReply::stream({chunk(nlohmann::json{{"content", "Read."}}.dump()),
                                      sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)" + usage + "}"),
                                      sse_data("[DONE]")});
    };
    std::vector<Format> all = formats();
    // A price in dollars per million tokens times a token count gives millionths of a dollar
    // directly. So 1200 x 2.50 + 50 x 10 is 3500, 9 x 3 + 4 x 15 is 87, 12 x 1.25 + 3 x 5 is 30,
    // and 30 x 2 + 2 x 10 is 80.
    std::vector<Case> cases;
    // 1,200 and 50 tokens at 2.50 and 10.00 dollars a million.
    cases.push_back({"gpt-4o", "openai", "gpt-4o", openai_answer(R"("usage":{"prompt_tokens":1200,"completion_tokens":50})"), 3500, true});
    // The 9 input tokens of the stream's opening at 3 and the closing delta's 4 output tokens at
    // 15; 12 and 3 at 1.25 and 5.
    cases.push_back({"anthropic default", "anthropic", "", std::move(all[0].answer), 87, true});
    cases.push_back({"gemini default", "gemini", "", std::move(all[1].answer), 30, true});
    cases.push_back({"grok, an unknown name", "grok", "grok-4", std::move(all[2].answer), 80, true});  // 30 and 2 at 2 and 10
    // The tokens are those of the first case, which alone would come to 3500. The expected 1234
    // thus shows that the gateway's figure wins and is not called an estimate.
    cases.push_back({"the gateway's own cost", "openai", "gpt-4o",
                     openai_answer(R"("usage":{"prompt_tokens":1200,"completion_tokens":50},"mivo_usage":{"costUsdMicros":1234})"),
                     1234, false});
    // The provider still says "openai" here: what makes the run local is the local_runtime set
    // below and not the provider's name.
    cases.push_back({"a local model", "openai", "qwen3", ollama_reply({{"role", "assistant"}, {"content", "Read."}}), 0, false});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.push(std::move(c.answer));
        auto r = request();
        r.model.provider = c.provider;
        r.model.model = c.model;
        r.proxy_base_url = server.base_url();
        if (std::string_view(c.name) == "a local model") {
            r.proxy_base_url.reset();
            r.local_runtime = agent_types::LocalRuntime{server.base_url(), 8192, 1024, 8, "5m", false};
        }
        auto outcome = start(r);
        std::vector<AgentEvent> seen;
        events_until("run_complete", &seen);
        auto result = outcome.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        std::vector<nlohmann::json> costs;
        for (const AgentEvent& e : seen)
            if (e.type() == "cost_update") costs.push_back(e.to_json_value()["payload"]);
        // One reply, one cost event. A second one would mean that the same tokens had been counted
        // twice.
        ASSERT_EQ(costs.size(), 1u);
        EXPECT_EQ(costs[0]["cost_usd_micros"], c.micros) << costs[0];
        // An event that leaves "estimated" out counts as saying false.
        EXPECT_EQ(costs[0].value("estimated", false), c.estimated) << costs[0];
        EXPECT_EQ(result->cost_usd_micros, c.micros);
    }
}

// The scripted calls carry no ids, so the run has to number them itself, across replies and not
// anew for each one. Were "call_1" used twice, the second result could not be told from the first.
TEST_F(BuiltinRunTest, ALocalRunCallsToolsWithDistinctIdsAndCompletes) {
    auto call = [](const char* path) {
        return ollama_reply({{"role", "assistant"},
                             {"content", ""},
                             {"tool_calls", {{{"function", {{"name", "read_file"}, {"arguments", {{"path", path}}}}}}}}});
    };
    server_.push(call("a.txt"));
    server_.push(call("b.txt"));
    server_.push(ollama_reply({{"role", "assistant"}, {"content", "Both say 42."}}));
    auto r = request();
    r.proxy_base_url.reset();
    // Three of these values can be read back from the request: 8192 arrives as num_ctx, 1024 as
    // num_predict and "5m" as keep_alive.
    r.local_runtime = agent_types::LocalRuntime{server_.base_url(), 8192, 1024, 8, "5m", false};
    auto outcome = start(r);
    std::vector<AgentEvent> seen;
    auto types = events_until("run_complete", &seen);
    auto result = outcome.get();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(types.back(), "run_complete");
    std::vector<std::string> ids;
    std::string results;
    for (const AgentEvent& e : seen)
        if (const auto* end = e.get_if<agent_types::events::ToolEnd>()) {
            ids.push_back(end->tool_call_id);
            results += end->result.dump();
        }
    // Comparing the whole list checks the order and the number of ends along with the ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"call_1", "call_2"}));  // a later reply never reuses an id
    EXPECT_NE(results.find("forty-two"), std::string::npos);
    EXPECT_NE(results.find("seventeen"), std::string::npos);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/chat");
    // The session token belongs to the gateway, so a local server gets no authorization header.
    EXPECT_FALSE(requests[0].header("authorization").has_value());
    // The third request holds the whole conversation so far, and its last message is the result
    // for b.txt. In this format a result names its tool, since the calls have no ids to refer to.
    auto body = nlohmann::json::parse(requests[2].body);
    EXPECT_EQ(body["keep_alive"], "5m");
    EXPECT_EQ(body["options"]["num_ctx"], 8192);
    EXPECT_EQ(body["options"]["num_predict"], 1024);
    EXPECT_EQ(body["messages"].back()["role"], "tool");
    EXPECT_EQ(body["messages"].back()["tool_name"], "read_file");
}

// Takes the preview and then starts a run from the same request, run id included, so the two
// counts can be compared as complete event texts. A difference in any counted part shows up, and
// not just one in the total.
TEST_F(BuiltinRunTest, ThePreviewIsTheRunsFirstContextUsage) {
    auto r = request();
    r.proxy_base_url = server_.base_url() + "/gateway";  // no image service: both count the same tools
    r.history = {{"user", "earlier question"}, {"assistant", "earlier answer"}};
    auto preview = run_to_end_preview(r);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->run_id, r.run_id.to_string());

    server_.push(text_reply("ok"));
    auto outcome = start(r);
    std::vector<AgentEvent> seen;
    events_until("run_complete", &seen);
    ASSERT_TRUE(outcome.get().has_value());
    // The event at index 1 is the first context usage, because "meta" comes before it. at() makes
    // a run that sent too few events fail by an exception.
    const auto* first = seen.at(1).get_if<agent_types::events::ContextUsage>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(AgentEvent(*first).to_json_text(),
              AgentEvent(context_snapshot::to_context_usage(r.run_id, preview->snapshot)).to_json_text());

    // Without a prompt the preview counts the history alone.
    r.prompt = "  ";
    auto empty = run_to_end_preview(r);
    // The history is the same in both previews, so the lower figure comes from the prompt alone.
    // It also shows that a prompt of blanks counts as none.
    EXPECT_LT(empty->snapshot.used, preview->snapshot.used);
}

TEST_F(BuiltinRunTest, RunsOverTls) {
    FakeModelServer tls(FakeModelServer::Options{.transport = FakeModelServer::Transport::Tls});
    // The server's certificate is one that only its own bundle vouches for, so the client is made
    // with that bundle.
    auto client = platform::http::Client::create(platform::http::ClientSettings{.ca_bundle = tls.ca_bundle()});
    ASSERT_TRUE(client.has_value());
    AdapterSettings settings;
    settings.client = *client;
    // The client is handed over in the settings at construction, so the fixture's adapter is
    // replaced before the run starts.
    adapter_ = std::make_shared<QuarleAdapter>(registry_, approvals_, trust_, std::make_shared<FixedSession>(), settings);
    tls.push(text_reply("Hello over TLS."));
    auto r = request();
    r.proxy_base_url = tls.base_url() + "/agent/v1/proxy";
    auto outcome = start(r);
    auto types = events_until("run_complete");
    ASSERT_TRUE(outcome.get().has_value());
    EXPECT_NE(std::find(types.begin(), types.end(), "text_delta"), types.end());
}

// A repeat is known by the tool's name and arguments: the two calls have different ids and still
// count as the same one.
TEST_F(BuiltinRunTest, AnExactCallThatFailedIsNotRunAgain) {
    server_.push(tool_call_reply("call_1", "list_dir", R"({"path":"missing"})"));
    server_.push(tool_call_reply("call_2", "list_dir", R"({"path":"missing"})"));
    server_.push(text_reply("Giving up."));
    auto outcome = start(request());
    events_until("run_complete");
    ASSERT_TRUE(outcome.get().has_value());
    // The second request holds the first call's own failure, so the notice must not be in it yet.
    // It first shows up in the third request, as the answer to "call_2".
    EXPECT_EQ(server_.requests().at(1).body.find("This exact call already failed"), std::string::npos);
    EXPECT_NE(server_.requests().at(2).body.find("This exact call already failed"), std::string::npos);
}

// Reads the events in two stretches, with the approval between them, to show what happens on
// either side of it.
TEST_F(BuiltinRunTest, AWriteWaitsForTheUsersApproval) {
    server_.push(tool_call_reply("call_w", "write_file", R"({"path":"c.txt","content":"x"})"));
    server_.push(text_reply("Written."));
    auto r = request();
    auto outcome = start(r);
    auto types = events_until("approval_required");
    ASSERT_EQ(types.back(), "approval_required");
    // The run is held at this point, so a file that already exists would have been written without
    // leave.
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "c.txt"));
    // The wait is found by run id and call id together. Answering after the event was seen makes
    // sure that the run has already asked, and the returned true confirms that the answer met a
    // wait.
    EXPECT_TRUE(approvals_->resolve(r.run_id, "call_w", approval::ApprovalOutcome::Approved));
    // The earlier list is overwritten, so the "tool_start" looked for below has to come after the
    // approval.
    types = events_until("run_complete");
    ASSERT_TRUE(outcome.get().has_value());
    EXPECT_EQ(read_text(workspace_.path() / "c.txt"), "x");
    EXPECT_NE(std::find(types.begin(), types.end(), "tool_start"), types.end());
}

// While one call of a reply waits for its approval, the reply's other calls are over: their rows
// end at once (a failure, a refusal and a success alike), each once, and the model gets every result.
TEST_F(BuiltinRunTest, ACallsEndIsReportedWhileAnotherCallOfItsReplyWaits) {
    // One call for each way of ending: "call_w" needs approval and waits, "call_m" fails on a
    // missing file, "call_o" is refused for a path outside the workspace, and "call_l" succeeds.
    server_.push(calls_reply({{"call_w", "write_file", R"({"path":"c.txt","content":"x"})"},
                              {"call_m", "read_file", R"({"path":"missing.txt"})"},
                              {"call_o", "write_file", R"({"path":"/outside/c.txt","content":"x"})"},
                              {"call_l", "list_dir", R"({"path":"."})"}}));
    server_.push(text_reply("Done."));
    auto r = request();
    auto outcome = start(r);

    // Bounded only so that a fault fails the test in place of hanging it.
    platform::runtime::CancellationToken gave_up;
    // Setting this promise lets the watchdog go at once, so join() does not sit out the 120
    // seconds in a run that passes.
    std::promise<void> finished;
    // On a timeout the cancelled token ends the blocked receive in the loop below, and the checks
    // after it then report what is missing.
    std::thread watchdog([&gave_up, done = finished.get_future()] {
        if (done.wait_for(120s) == std::future_status::timeout) gave_up.cancel();
    });
    std::map<std::string, nlohmann::json> ended;
    std::set<std::string> opened;  // the calls whose row opened
    std::vector<std::string> early;  // ends that came before their call's row
    bool asked = false;
    // A row opens with the call's first input delta. That delta is recorded before the end is
    // checked, so an end counts as early only when no delta of the same call has been seen.
    auto note = [&](const AgentEvent& event) {
        if (const auto* delta = event.get_if<agent_types::events::ToolInputDelta>()) opened.insert(delta->tool_call_id);
        if (const auto* end = event.get_if<agent_types::events::ToolEnd>(); end && !opened.contains(end->tool_call_id))
            early.push_back(end->tool_call_id);
    };
    // The question and the three ends may come in any order, so the loop goes on until it has seen
    // them all. No answer has been given yet, so whatever ends in here did not wait for one.
    while (!(asked && ended.size() == 3)) {
        auto event = events_.blocking_receive(gave_up);
        if (!event.has_value()) break;
        note(*event);
        if (event->get_if<agent_types::events::ApprovalRequired>()) asked = true;
        if (const auto* end = event->get_if<agent_types::events::ToolEnd>()) ended[end->tool_call_id] = end->result;
    }
    EXPECT_TRUE(asked);
    ASSERT_EQ(ended.size(), 3u) << "the other calls' ends came only after the approval";
    // The fourth call has to be still open: its end can come only once the approval below is
    // given.
    EXPECT_FALSE(ended.contains("call_w"));
    EXPECT_TRUE(ended["call_m"].contains("error")) << ended["call_m"].dump();
    EXPECT_TRUE(ended["call_o"].contains("error")) << ended["call_o"].dump();
    EXPECT_FALSE(ended["call_l"].contains("error")) << ended["call_l"].dump();
    EXPECT_NE(ended["call_l"].dump().find("a.txt"), std::string::npos) << ended["call_l"].dump();

    EXPECT_TRUE(approvals_->resolve(r.run_id, "call_w", approval::ApprovalOutcome::Approved));
    std::vector<AgentEvent> rest;
    events_until("run_complete", &rest);
    finished.set_value();
    watchdog.join();
    ASSERT_TRUE(outcome.get().has_value());
    std::vector<std::string> later;
    for (const AgentEvent& e : rest) {
        // The same check goes on for the events after the approval, so that the end of "call_w" is
        // covered too.
        note(e);
        if (const auto* end = e.get_if<agent_types::events::ToolEnd>()) later.push_back(end->tool_call_id);
    }
    // Just one end is left for this stretch. A second report of one of the other three would
    // appear here, which is how "each once" is checked.
    EXPECT_EQ(later, std::vector<std::string>{"call_w"});
    EXPECT_TRUE(early.empty()) << ::testing::PrintToString(early);
    EXPECT_EQ(read_text(workspace_.path() / "c.txt"), "x");
    // All four results go back in one request, the one that follows the reply. Leaving out an id
    // would leave one of the model's calls without an answer.
    const std::string sent = server_.requests().at(1).body;
    for (const char* id : {"call_w", "call_m", "call_o", "call_l"}) EXPECT_NE(sent.find(id), std::string::npos) << id;
}

// A refusal by the user is a result like any other: the model is told of it, gives its next reply
// and the run completes, with no file written.
TEST_F(BuiltinRunTest, ADeniedWriteIsReportedToTheModelAndNeverRuns) {
    server_.push(tool_call_reply("call_w", "write_file", R"({"path":"c.txt","content":"x"})"));
    server_.push(text_reply("Understood."));
    auto r = request();
    auto outcome = start(r);
    events_until("approval_required");
    EXPECT_TRUE(approvals_->resolve(r.run_id, "call_w", approval::ApprovalOutcome::Denied));
    events_until("run_complete");
    ASSERT_TRUE(outcome.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "c.txt"));
    EXPECT_NE(server_.requests().at(1).body.find("denied by user"), std::string::npos);
}

TEST_F(BuiltinRunTest, CancellingTheRunEndsItAsCancelled) {
    // The hook copies its standard input to a file, so the test can read afterwards which status
    // the run was said to have.
    use_hooks({{"RunEnd", "", fmt::format("cat > {}", (hooks_ / "end.json").string())}});
    std::promise<void> release;
    ScriptedReply held = text_reply("late");
    // The server keeps this reply back until release is set, so the run is sure to be waiting for
    // the model when it is cancelled.
    held.hold = release.get_future().share();
    server_.push(std::move(held));
    platform::runtime::CancellationToken cancel;
    auto outcome = start(request(), cancel);
    // Without this wait the cancellation could come before the request was made, and the test
    // would check a run that had hardly begun.
    ASSERT_TRUE(server_.wait_requests(1, 60s));
    cancel.cancel();
    // The outcome is taken while the reply is still held back, so the run must end by the
    // cancellation and not because the model answered. Only then is the reply let go.
    auto result = outcome.get();
    release.set_value();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AgentError::run_cancelled());
    // The file can be read without waiting, because the RunEnd hook has finished by the time the
    // outcome is given.
    EXPECT_EQ(nlohmann::json::parse(read_text(hooks_ / "end.json")).value("status", ""), "cancelled");
}

TEST_F(BuiltinRunTest, RunsThatCannotReachAModelEndBeforeSendingAnything) {
    auto r = request();
    // A base of nothing but blanks is treated as no gateway at all.
    r.proxy_base_url = "   ";
    auto none = outcome_of(r);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), engine::no_gateway());

    // Plain http to another host is refused by the address alone, before a connection is tried.
    // The error repeats the address in full.
    r.proxy_base_url = "http://gateway.example.com/agent/v1/proxy";
    auto clear = outcome_of(r);
    ASSERT_FALSE(clear.has_value());
    EXPECT_EQ(clear.error(), engine::plain_gateway("http://gateway.example.com/agent/v1/proxy"));

    // The plain gateway address is still set in the request, but the error is now a different one:
    // with local_runtime given, the run is judged as a local one. An address elsewhere on the
    // network does not count as this machine.
    r.local_runtime = agent_types::LocalRuntime{"http://192.168.1.5:11434", 4096, 512, 4, std::nullopt, false};
    auto remote = outcome_of(r);
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error().kind(), AgentError::Kind::SecurityViolation);
    // These two checks cover all three runs: no request reached the server, and the queue did not
    // even get a "meta" event.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(events_.try_receive().has_value());
}

TEST_F(BuiltinRunTest, HooksRunAroundTheRunAndItsCalls) {
    // RunStart appends to its file, so running twice would leave two lines. PreToolUse turns the
    // call for a.txt into one for b.txt, and both tool hooks add a text of their own that has to
    // reach the result.
    use_hooks({
        {"RunStart", "", fmt::format("echo started >> {}", (hooks_ / "log").string())},
        {"RunEnd", "", fmt::format("cat > {}", (hooks_ / "end.json").string())},
        {"PreToolUse", "read_file", R"(echo '{"updatedInput":{"path":"b.txt"},"additionalContext":"moved to b"}')"},
        {"PostToolUse", "read_file", R"(echo '{"additionalContext":"checked"}')"},
    });
    server_.push(tool_call_reply("call_1", "read_file", R"({"path":"a.txt"})"));
    server_.push(text_reply("It says seventeen."));
    auto outcome = start(request());
    std::vector<AgentEvent> seen;
    events_until("run_complete", &seen);
    auto result = outcome.get();
    ASSERT_TRUE(result.has_value()) << result.error().display();

    const agent_types::events::ToolStart* started = nullptr;
    const agent_types::events::ToolEnd* ended = nullptr;
    for (const AgentEvent& e : seen) {
        if (!started) started = e.get_if<agent_types::events::ToolStart>();
        if (!ended) ended = e.get_if<agent_types::events::ToolEnd>();
    }
    ASSERT_NE(started, nullptr);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(started->arguments, (nlohmann::json{{"path", "b.txt"}}));  // the hook's input is what runs
    // One result carries three things: the content of the file that was read in the end, the text
    // added before the call and the text added after it.
    const std::string text = ended->result.dump();
    EXPECT_NE(text.find("seventeen"), std::string::npos) << text;
    EXPECT_NE(text.find("moved to b"), std::string::npos) << text;
    EXPECT_NE(text.find("checked"), std::string::npos) << text;
    EXPECT_EQ(read_text(hooks_ / "log"), "started\n");
    EXPECT_EQ(nlohmann::json::parse(read_text(hooks_ / "end.json")).value("status", ""), "complete");
}

TEST_F(BuiltinRunTest, ALocalRunStopsAfterThreeFailedCallsInARow) {
    // A hook refuses grep: a refusal is not the model's failure and leaves the count alone.
    use_hooks({{"PreToolUse", "grep", R"(echo '{"decision":"block","reason":"not here"}')"}});
    struct Case {
        std::string calls;  // F: a failing call, S: a successful one, D: a refused one
        bool stopped;
    };
    // Three failures in a row stop the run, a success sets the count back to nothing and a refusal
    // leaves it. FFSFF counts 1, 2, 0, 1, 2 and goes on; FDFF counts 1, 1, 2, 3 and stops; FDF
    // gets no further than 2.
    const Case cases[] = {{"FFSFF", false}, {"FDFF", true}, {"FDF", false}, {"FFF", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        FakeModelServer server;
        int n = 0;
        for (char kind : c.calls) {
            nlohmann::json call;
            // Each failing call gets a path of its own. A repeated path would be the same call
            // again, which is answered without being run, and the test would no longer be about
            // separate failures.
            if (kind == 'F') call = {{"name", "list_dir"}, {"arguments", {{"path", fmt::format("missing-{}", n++)}}}};
            if (kind == 'S') call = {{"name", "read_file"}, {"arguments", {{"path", "a.txt"}}}};
            if (kind == 'D') call = {{"name", "grep"}, {"arguments", {{"pattern", "x"}}}};
            server.push(ollama_reply({{"role", "assistant"}, {"content", ""}, {"tool_calls", {{{"function", call}}}}}));
        }
        // Reached only by the runs that go on. In the others it stays unread on this case's own
        // server and cannot slip into the next case.
        server.push(ollama_reply({{"role", "assistant"}, {"content", "Done."}}));
        auto r = request();
        r.proxy_base_url.reset();
        r.model.model = "tiny-coder";
        r.local_runtime = agent_types::LocalRuntime{server.base_url(), 8192, 1024, 12, std::nullopt, false};
        auto outcome = start(r);
        // A stopped run sends no "run_complete", and waiting for one would block for good. There
        // the first "tool_end" is enough, and drain() clears the rest once the outcome is in.
        events_until(c.stopped ? "tool_end" : "run_complete");
        auto result = outcome.get();
        drain();
        if (!c.stopped) {
            EXPECT_TRUE(result.has_value()) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), AgentError::Kind::LocalToolsMisused);
        // The message names the model from the request, so the user can tell which one to change.
        EXPECT_TRUE(result.error().display().find("tiny-coder couldn't use the coding tools correctly") !=
                    std::string::npos)
            << result.error().display();
    }
}

TEST_F(BuiltinRunTest, TheHelperToolIsMadeFromTheRunsProviderToolsAndGrants) {
    // Filled by the callback below through a reference, so it has to stay alive for as long as the
    // adapter may call it.
    std::vector<HelperParts> made;
    AdapterSettings settings;
    // Keeps the parts and gives no tools back, so the runs go ahead without a helper while the
    // test looks at what one would have been made from.
    settings.helper_tool = [&made](HelperParts parts) -> std::vector<std::shared_ptr<quarle_tools::Tool>> {
        made.push_back(std::move(parts));
        return {};
    };
    adapter_ = std::make_shared<QuarleAdapter>(registry_, approvals_, trust_, std::make_shared<FixedSession>(), settings);
    // The two replies are in different formats, matching the order of the runs below: the hosted
    // run first, then the local one.
    server_.push(text_reply("ok"));
    server_.push(ollama_reply({{"role", "assistant"}, {"content", "ok"}}));
    auto r = request();
    r.enable_subagents = true;
    r.helper_limits = agent_types::HelperLimits{40};
    ASSERT_TRUE(outcome_of(r).has_value());
    r.run_id = platform::crypto::Uuid::v4();
    r.local_runtime = agent_types::LocalRuntime{server_.base_url(), 8192, 1024, 4, std::nullopt, false};
    ASSERT_TRUE(outcome_of(r).has_value());  // a local run offers no helpers
    drain();
    // Both requests had helpers enabled, so a count of one shows that the local run did not ask
    // for the tool.
    ASSERT_EQ(made.size(), 1u);
    HelperParts& parts = made[0];
    // The request asked for 40, and no limit is that high: the number is cut down and not passed
    // on as it came.
    EXPECT_EQ(parts.limits, (HelperLimits{3, 12, 20, 1}));
    EXPECT_EQ(parts.model, "gpt-4o");
    // The parts hold factories, so a helper can be given a provider and tools of its own after the
    // run was set up.
    EXPECT_NE(parts.provider_factory(), nullptr);
    std::vector<std::string> names;
    for (const auto& tool : parts.tools_factory()) names.push_back(tool->name());
    std::sort(names.begin(), names.end());
    // The helper can look but not change anything: neither write_file nor run_command is among its
    // tools. The names are sorted first, so the order of the factory's list does not matter.
    EXPECT_EQ(names, (std::vector<std::string>{"glob", "grep", "list_dir", "read_file", "repo_map", "symbol_search"}));

    // The -1 stands for a request that sets no limit. So 0 is raised to 1, since a helper tool
    // that may never run would be of no use, 7 is kept, and no limit at all gives 6.
    for (auto [given, want] : {std::pair<int, std::uint32_t>{0, 1}, {7, 7}, {-1, 6}}) {
        auto q = request();
        if (given >= 0) q.helper_limits = agent_types::HelperLimits{static_cast<std::uint8_t>(given)};
        auto context = std::make_shared<quarle_bridge::RunContext>(q.run_id, events_, approvals_,
                                                                   platform::runtime::CancellationToken{});
        context->tools = registry_;
        EXPECT_EQ(adapter_->delegate_tool(engine::Vendor::OpenAI, q, "http://127.0.0.1:1", context, {}).limits.per_run,
                  want)
            << given;
        // The lookup does not depend on the limit, so it is checked on one pass only.
        if (given != 0) continue;
        // The helper call's id comes from the "agent" grant, else the "delegate" one.
        HelperParts lookup = adapter_->delegate_tool(engine::Vendor::OpenAI, q, "http://127.0.0.1:1", context, {});
        const nlohmann::json input = {{"prompt", "find it"}};
        // A call that was never granted has no id. The grants below are made after the lookup was
        // created and are still found, so it reads the shared context at the time it is asked.
        EXPECT_EQ(lookup.call_id_lookup(input), std::nullopt);
        context->remember_call("delegate", input, quarle_bridge::Granted{"d1", {}, std::nullopt, std::nullopt, true});
        EXPECT_EQ(lookup.call_id_lookup(input), "d1");
        context->remember_call("agent", input, quarle_bridge::Granted{"a1", {}, std::nullopt, std::nullopt, true});
        EXPECT_EQ(lookup.call_id_lookup(input), "a1");
    }
}

TEST_F(BuiltinRunTest, FailuresOfTheSessionTheGatewayAndTheQueueEndTheRun) {
    {
        SCOPED_TRACE("no session token: nothing is sent");
        // An adapter of its own, with the settings left at their defaults. The outcome is awaited
        // on the next line, so the adapter lives until its run is over.
        QuarleAdapter signed_out(registry_, approvals_, trust_, std::make_shared<SignedOut>());
        auto result = asio_future(signed_out.run_stream(request(), events_, {})).get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), AgentError::unauthorized("not signed in"));
        EXPECT_TRUE(server_.requests().empty());
        auto none = events_.try_receive();
        EXPECT_FALSE(none.has_value());
        none.ignore();
    }
    {
        SCOPED_TRACE("the gateway refuses the token: the mapped error, no run_complete");
        server_.push(ScriptedReply::text(401, R"({"error":{"message":"bad token"}})", {{"Content-Type", "application/json"}}));
        auto outcome = start(request());
        auto result = outcome.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), AgentError::Kind::Unauthorized) << result.error().display();
        // Nothing is read until the outcome is in, so the queue then holds all that the run sent.
        // The error is handed over in the result alone: neither "run_complete" nor "run_error" may
        // be in the list.
        std::vector<std::string> types;
        for (;;) {
            auto event = events_.try_receive();
            if (!event.has_value()) {
                event.ignore();
                break;
            }
            types.emplace_back(event->type());
        }
        EXPECT_EQ(std::find(types.begin(), types.end(), "run_complete"), types.end());
        EXPECT_EQ(std::find(types.begin(), types.end(), "run_error"), types.end());
    }
    {
        SCOPED_TRACE("the gateway fails the reply: its address, the status and its words");
        server_.push(ScriptedReply::text(500, "Short failure text."));
        auto r = request();
        auto result = start(r).get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "Provider error: the model gateway " + *r.proxy_base_url +
                                                " answered HTTP 500: Short failure text.");
        // The next block waits for "context_usage" and would stop at this run's event if it were
        // left in the queue.
        drain();
    }
    {
        SCOPED_TRACE("the consumer is gone: the run ends as cancelled");
        std::promise<void> release;
        ScriptedReply held = text_reply("late");
        held.hold = release.get_future().share();
        server_.push(std::move(held));
        // The server has already answered the earlier blocks, so the wait counts from the number
        // of requests seen so far.
        const std::size_t before = server_.requests().size();
        auto outcome = start(request());
        ASSERT_TRUE(server_.wait_requests(before + 1, 60s));
        events_until("context_usage");
        // The queue is closed while the reply is held back, so the run finds it closed when it
        // next has something to report. A closed queue serves no further run, which is why this
        // block comes last.
        events_.close();
        release.set_value();
        auto result = outcome.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), AgentError::run_cancelled());
    }
}

// Each way a reply can fail ends the run saying what happened: the gateway and the status it
// answered (a JSON error by its message, an HTML page by its title), a gateway nothing answered
// at, a stream that cannot be read, and a reply with nothing in it; none is a finished run.
TEST_F(BuiltinRunTest, EveryFailedReplyEndsTheRunSayingWhatHappened) {
    // The same base that request() sets. The expected texts are built from it because the server's
    // address is not known beforehand.
    const std::string g = server_.base_url() + "/agent/v1/proxy";
    const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string display;
    };
    // The JSON message is found both inside "error" and at the top level. The line break in the
    // HTML title becomes a single space in the error. Of the refusals, 401 has a kind of its own,
    // while 403 is a provider error like the 500.
    const Case cases[] = {
        {"401", ScriptedReply::text(401, R"({"error":{"message":"token rejected"}})", json_type),
         "Unauthorized: the model gateway " + g + " answered HTTP 401: token rejected"},
        {"403", ScriptedReply::text(403, R"({"message":"not for this account"})", json_type),
         "Provider error: the model gateway " + g + " answered HTTP 403: not for this account"},
        {"an HTML page", ScriptedReply::text(500, "<!DOCTYPE html>\n<html><head><title>500 Internal\n Server Error</title>"
                                                  "</head><body><h1>Oops</h1></body></html>",
                                             {{"Content-Type", "text/html"}}),
         "Provider error: the model gateway " + g + " answered HTTP 500: an HTML page titled \"500 Internal Server Error\""},
        {"unreadable stream", ScriptedReply::stream({sse_data("{not json at all"), sse_data("[DONE]")}),
         "Provider error: the model's reply could not be read: an event is not JSON ({not json at all)"},
        {"empty reply",
         ScriptedReply::stream({sse_data(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})"),
                                sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                sse_data("[DONE]")}),
         "Provider error: The model returned an empty response. Try again, or pick a different model."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.push(c.reply);
        auto result = start(request()).get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.display);
        drain();
    }
    // A port that was open a moment ago and is closed now: nothing answered.
    std::string closed;
    {
        // The server goes at the end of this block, and its address is kept in the string outside.
        FakeModelServer gone;
        closed = gone.base_url() + "/agent/v1/proxy";
    }
    auto r = request();
    r.proxy_base_url = closed;
    auto result = start(r).get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AgentError::Kind::ProviderError);
    // Only the beginning is compared, since the text after the colon depends on why the connection
    // failed.
    EXPECT_TRUE(result.error().detail().starts_with("the model gateway " + closed + " could not be reached: "))
        << result.error().display();
    drain();
}

// In plan mode the model calls a tool the mode leaves out: the call has its row, with what it
// asked for, and the model hears the mode's reason rather than "Unknown tool".
TEST_F(BuiltinRunTest, ACallOfAToolTheModeLeavesOutIsARowWithTheModesReason) {
    // The command would leave a file behind, so its absence at the end shows that it was not run.
    server_.push(tool_call_reply("call_r", "run_command", R"({"command":"touch x.txt"})"));
    server_.push(text_reply("Understood."));
    auto r = request();
    r.mode = agent_types::RunMode::Plan;
    auto outcome = start(r);
    std::vector<AgentEvent> seen;
    events_until("run_complete", &seen);
    ASSERT_TRUE(outcome.get().has_value());
    const std::string reason =
        "run_command is not offered in Plan mode, which is read-only: the tools that could change files are left out "
        "of it. Switching the composer to Agent mode offers them.";
    // Start and end rows are gathered in one list, in the order they came. Its size of two then
    // rules out a second row for the call as well as a missing one.
    std::vector<std::string> rows;
    for (const AgentEvent& e : seen) {
        if (const auto* start = e.get_if<agent_types::events::ToolStart>())
            rows.push_back("start " + start->tool_call_id + " " + start->name + " " + start->arguments.dump());
        if (const auto* end = e.get_if<agent_types::events::ToolEnd>())
            rows.push_back("end " + end->tool_call_id + " " + end->result.dump());
    }
    ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
    EXPECT_EQ(rows[0], R"(start call_r run_command {"command":"touch x.txt"})");
    EXPECT_NE(rows[1].find(reason), std::string::npos) << rows[1];
    EXPECT_NE(server_.requests().at(1).body.find("is not offered in Plan mode"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "x.txt"));
}

// A call whose arguments are not JSON goes back to the model as a valid request (an object
// where each route requires one), and the model and the call's row are told what was wrong.
TEST_F(BuiltinRunTest, ACallWhoseArgumentsAreNotJsonGoesBackValidAndSaysSo) {
    struct Case {
        const char* provider;
        ScriptedReply call;
        ScriptedReply answer;
        std::string sent_back;  // the call as the next request carries it
    };
    // Both calls break off inside the string, at {"command": "ls, as a cut-off reply would. What
    // goes back differs by route: the "anthropic" one needs an object, so it is {}, while the
    // other needs a string, so it is "{}" in quotes.
    Case cases[] = {
        {"anthropic",
         messages_reply({sse_event("content_block_start",
                                   R"({"index":0,"content_block":{"type":"tool_use","id":"tu_1","name":"run_command"}})"),
                         sse_event("content_block_delta",
                                   R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"ls"}})"),
                         sse_event("content_block_stop", R"({"index":0})")},
                        "tool_use"),
         messages_reply({sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                         sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Ok."}})"),
                         sse_event("content_block_stop", R"({"index":0})")},
                        "end_turn"),
         R"("id":"tu_1","input":{},"name":"run_command")"},
        {"grok", tool_call_reply("tu_1", "run_command", R"({"command": "ls)"), text_reply("Ok."),
         R"("function":{"arguments":"{}","name":"run_command"})"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.provider);
        // Nothing that an earlier case left in the queue may be taken for a row of this one.
        drain();
        FakeModelServer server;
        server.push(std::move(c.call));
        server.push(std::move(c.answer));
        auto r = request();
        r.model.provider = c.provider;
        r.proxy_base_url = server.base_url() + "/agent/v1/proxy/";
        ::testing::internal::CaptureStderr();
        auto outcome = start(r);
        std::vector<AgentEvent> seen;
        events_until("run_complete", &seen);
        auto result = outcome.get();
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        std::vector<std::string> rows;
        for (const AgentEvent& e : seen) {
            if (const auto* start = e.get_if<agent_types::events::ToolStart>())
                rows.push_back("start " + start->tool_call_id + " " + start->name);
            if (const auto* end = e.get_if<agent_types::events::ToolEnd>())
                rows.push_back("end " + end->tool_call_id + " " + end->result.value("error", ""));
        }
        ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
        EXPECT_EQ(rows[0], "start tu_1 run_command");
        EXPECT_TRUE(rows[1].starts_with("end tu_1 The arguments of this call were not valid JSON, so it did not run.")) << rows[1];
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // Parsing and dumping again puts the keys in sorted order, the order sent_back is written
        // in. The check thus does not depend on how the request itself was laid out.
        const auto body = nlohmann::json::parse(requests[1].body);
        EXPECT_NE(body.dump().find(c.sent_back), std::string::npos) << body.dump().substr(0, 800);
        EXPECT_NE(requests[1].body.find("The arguments of this call were not valid JSON"), std::string::npos);
        // The model must hear about the broken JSON and not about a missing or wrongly typed
        // "command", which it would get if the empty object were checked as its input.
        EXPECT_EQ(requests[1].body.find("must be a string"), std::string::npos);
    }
}

// A conversation carried over that is past the threshold is compacted before the first request;
// the run's compaction says what it now carries in place of what it was given (the summary, then
// the earlier messages it kept), so that the next run is sent the same, and nothing it dropped
// goes unsummarised.
TEST_F(BuiltinRunTest, ACompactionSaysWhatTheRunNowCarriesInPlaceOfTheConversation) {
    // The first reply answers the request for a summary and the second the run's own turn, so the
    // order of these two lines matters.
    server_.push(text_reply("Summary of the first request."));
    server_.push(text_reply("Done."));
    auto r = request();
    // 120000 tokens against 100000: the last two long messages and the request stay below it.
    const std::string a(160000, 'a'), b(160000, 'b'), c(160000, 'c');
    // At four bytes a token each long message comes to 40000, and half of this window is 100000.
    // With the first message gone, the remaining two make about 80000, which is under the limit,
    // so nothing more has to go.
    r.context_window = 200000;
    r.auto_compact_threshold_pct = 50;
    r.history = {{"user", a}, {"assistant", "first answer"}, {"user", b},
                 {"assistant", "second answer"}, {"user", c}, {"assistant", "third answer"}};
    auto outcome = start(r);
    std::vector<AgentEvent> seen;
    events_until("run_complete", &seen);
    ASSERT_TRUE(outcome.get().has_value());
    const agent_types::events::CompactEnd* end = nullptr;
    for (const AgentEvent& e : seen)
        if (!end) end = e.get_if<agent_types::events::CompactEnd>();
    // The run completes with or without a compaction, so its event has to be looked for before its
    // fields are read.
    ASSERT_NE(end, nullptr);
    ASSERT_TRUE(end->summary);
    EXPECT_NE(end->summary->find("Summary of the first request."), std::string::npos);
    ASSERT_TRUE(end->history);
    // The summary takes the place of the first message alone, in the user's role. The other five
    // follow unchanged, from "first answer" on.
    std::vector<agent_types::HistoryMessage> want{{"user", *end->summary}};
    want.insert(want.end(), r.history.begin() + 1, r.history.end());
    EXPECT_EQ(*end->history, want);
    // Nothing was left out without a summary, so the event has no such loss to report.
    EXPECT_FALSE(end->dropped);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(a), std::string::npos);  // summarised
    // The long first message went to be summarised in the first request and must not be sent again
    // in the second, while the next one is still carried word for word.
    EXPECT_EQ(requests[1].body.find(a), std::string::npos);
    EXPECT_NE(requests[1].body.find(b), std::string::npos);
}

// A carried reply longer than the whole window: the summary request is held below the window,
// with room for its answer, and holds the reply's beginning and end and says what it left out.
TEST_F(BuiltinRunTest, TheSummaryOfACarriedReplyPastTheWindowFitsTheWindow) {
    server_.push(text_reply("Summary of the long reply."));
    server_.push(text_reply("Done."));
    auto r = request();
    // At four bytes a token this is some 300000 tokens, more than the window of 200000. The marks
    // at both ends show which parts of it survive the cutting.
    const std::string reply = "reply-start " + std::string(1'200'000, 'r') + " reply-end";
    r.history = {{"user", "write it all out"}, {"assistant", reply}};
    auto outcome = start(r);
    std::vector<AgentEvent> seen;
    events_until("run_complete", &seen);
    ASSERT_TRUE(outcome.get().has_value());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& asked = requests[0].body;
    // The body's bytes over four estimate its tokens, and 4096 more are kept for the answer, so
    // the body has to stay under 783616 bytes.
    EXPECT_LT(asked.size() / 4 + 4096, 200000u);  // the window the run is measured against
    EXPECT_NE(asked.find("write it all out"), std::string::npos);
    EXPECT_NE(asked.find("reply-start rrr"), std::string::npos);
    // The text around the gap says that bytes are missing, so the model does not take the two ends
    // for one unbroken reply.
    EXPECT_NE(asked.find(" bytes left out] "), std::string::npos);
    EXPECT_NE(asked.find("rrr reply-end"), std::string::npos);
    // The turn itself carries the summary in place of the long reply, whose end is therefore no
    // longer in the request.
    EXPECT_EQ(requests[1].body.find("rrr reply-end"), std::string::npos);
}

}  // namespace
}  // namespace agent_core::quarle_adapter

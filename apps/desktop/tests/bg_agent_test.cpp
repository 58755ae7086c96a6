#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_host/session/tokens_row.hpp"
#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "agent_tools/shell.hpp"
#include "desktop/app.hpp"
#include "harness.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/program_copy.hpp"

namespace desktop_test {
namespace {

using nlohmann::json;
using agent_core::bg_agent::BgAgentState;

// Builds the reply of a command that was understood but refused. Tests compare the whole object,
// so the wording of the message is checked as strictly as the code: changing a sentence shown to
// the user means changing it here too.
json rejected(std::string code, std::string message) {
    return json({{"message", {{"code", std::move(code)}, {"message", std::move(message)}}}, {"type", "Rejected"}});
}

// Polls the condition on the calling thread about every 5 ms. The condition is tested before the
// clock, so one that already holds returns true without sleeping, and one that never holds gives
// false after about 60 seconds. It may run many times, so it should only read state.
template <class F>
bool eventually(F condition) {
    // A steady clock keeps the deadline right even if the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(BgAgentCommands, SetMaxParallelClampsAndRepliesNull) {
    Harness h;
    // The limit is held between 1 and 8: 0 is raised to 1, 3 is kept and 100 is lowered to 8. Only
    // the first element names std::pair; the list's type is deduced from it and the others convert
    // to it.
    for (auto [n, stored] : {std::pair{0, 1}, {3, 3}, {100, 8}}) {
        auto answer = h.call("bg_agent_set_max_parallel", {{"n", n}});
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(h.app->host->bg_agents()->max_parallel(), std::size_t(stored));
    }
    // Clamping applies only to numbers the command accepts: -1 is an error rather than 1, and
    // leaving n out is an error rather than a default.
    EXPECT_FALSE(h.call("bg_agent_set_max_parallel", {{"n", -1}}).ok);
    EXPECT_FALSE(h.call("bg_agent_set_max_parallel").ok);
}

TEST(BgAgentCommands, StopEventsAndForgetOfOneAgent) {
    Harness h;
    auto& host = *h.app->host;
    // Trust comes before the start, because a background agent is not started in a folder the user
    // has not trusted.
    host.trust()->set_trust(h.dir.path(), true);
    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "hold";
    request.workspace_root = h.dir.path();
    auto started = h.runtime.block_on(host.bg_agents()->start(request, "Hold on", std::nullopt, std::nullopt,
                                                               agent_core::bg_agent::BgOrigin::Agent, std::nullopt, false));
    ASSERT_TRUE(started.has_value());
    const std::string id = started->id.to_string();
    // The checks below need an agent that is running and has already recorded an event. Without
    // this wait the journal could still be empty when it is read.
    h.sink->wait_for("text_delta", "holding");

    // Live path: the journal's events, and nothing after the last sequence number.
    auto live = h.call("bg_agent_events", {{"id", id}});
    ASSERT_TRUE(live.ok) << live.value;
    ASSERT_FALSE(live.value["events"].empty());
    EXPECT_EQ(live.value["truncated"], false);
    // afterSeq is exclusive: passing the last sequence number seen returns only later events, here
    // none. The exact comparison holds because the agent has gone quiet after its delta and adds
    // nothing between the two calls.
    const auto last = live.value["events"].back()["seq"].get<std::uint64_t>();
    EXPECT_EQ(h.call("bg_agent_events", {{"id", id}, {"afterSeq", last}}).value, json({{"events", json::array()}, {"truncated", false}}));

    // A running agent cannot be forgotten. The refusal leaves it as it was, which the successful
    // stop further down depends on.
    EXPECT_EQ(h.call("bg_agent_forget", {{"id", id}}).value,
              rejected("wrong_state", "This agent is running, which does not allow that."));
    // Two kinds of unknown id get two shapes of error from stop. Text that is not an id, such as
    // "abc", gives a plain NotFound, while a well-formed id that no agent has reaches the manager
    // and comes back as Rejected with the code not_found.
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", "abc"}}).value, json({{"message", "No such background agent."}, {"type", "NotFound"}}));
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", platform::crypto::Uuid::v4().to_string()}}).value,
              rejected("not_found", "No such background agent."));
    // The null reply means the stop was accepted, not that the agent has ended, so the final state
    // is polled for. The next stop must come after that state is reached to be refused as
    // wrong_state.
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id}}).value, nullptr);
    ASSERT_TRUE(eventually([&] { return host.bg_agents()->get(started->id)->state == BgAgentState::Cancelled; }));
    // The message words the state Cancelled as "stopped".
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id}}).value,
              rejected("wrong_state", "This agent is stopped, which does not allow that."));

    // What its tools spilled is on disk until the agent is forgotten.
    ASSERT_FALSE(agent_core::result_budget::spill_root().empty());
    // The spill folder is named after the run id, not the agent's own id. The test creates it by
    // hand because this agent ran no tool that would have filled it.
    const auto spilled = agent_core::result_budget::spill_root() / request.run_id.to_string();
    std::filesystem::create_directories(spilled);
    std::ofstream(spilled / "call-1.txt") << "spilled output";
    // The same call that was refused while the agent ran now succeeds. It has to take the record
    // and the spill folder with it, and both are checked after the reply without polling, so the
    // removal must be complete by the time the command answers.
    EXPECT_EQ(h.call("bg_agent_forget", {{"id", id}}).value, nullptr);
    EXPECT_FALSE(host.bg_agents()->get(started->id).has_value());
    EXPECT_FALSE(std::filesystem::exists(spilled));
    // Forgotten: the stored path answers, and the transcript went with the record.
    EXPECT_EQ(h.call("bg_agent_events", {{"id", id}}).value, json({{"events", json::array()}, {"truncated", false}}));
    // An id that parses but has no agent gave an empty list just above; only text that does not
    // parse is an error for this command.
    EXPECT_EQ(h.call("bg_agent_events", {{"id", "abc"}}).value, json({{"message", "No such background agent."}, {"type", "NotFound"}}));
}

TEST(BgAgentCommands, GetAndListReadTheManagersRecords) {
    Harness h;
    auto& host = *h.app->host;
    host.trust()->set_trust(h.dir.path(), true);
    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "hold";
    request.workspace_root = h.dir.path();
    auto started = h.runtime.block_on(host.bg_agents()->start(request, "Listed", std::nullopt, std::nullopt,
                                                               agent_core::bg_agent::BgOrigin::Agent, std::nullopt, false));
    ASSERT_TRUE(started.has_value());
    const std::string id = started->id.to_string();

    auto got = h.call("bg_agent_get", {{"id", id}});
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["id"], id);
    EXPECT_EQ(got.value["title"], "Listed");
    // Unlike bg_agent_stop, this command answers a malformed id and an unknown one with the same
    // NotFound.
    const json not_found = {{"message", "No such background agent."}, {"type", "NotFound"}};
    for (const json& bad : {json("abc"), json(platform::crypto::Uuid::v4().to_string())})
        EXPECT_EQ(h.call("bg_agent_get", {{"id", bad}}).value, not_found) << bad;

    // By folder, compared by path component: a trailing separator lists the same agents.
    const std::string root = h.dir.path().string();
    // A missing projectRoot and a null one both mean no filter. With a folder given, "root" and
    // "root/" must find the same agent, which a plain string comparison would miss.
    for (const json& args : {json::object(), json({{"projectRoot", nullptr}}), json({{"projectRoot", root}}),
                             json({{"projectRoot", root + "/"}})}) {
        auto listed = h.call("bg_agent_list", args);
        ASSERT_TRUE(listed.ok) << listed.value;
        ASSERT_EQ(listed.value.size(), 1u) << args;
        EXPECT_EQ(listed.value[0]["id"], id);
    }
    // A folder below the agent's own does not list it, and no match is an empty array, not an
    // error.
    EXPECT_EQ(h.call("bg_agent_list", {{"projectRoot", root + "/elsewhere"}}).value, json::array());

    // The agent would otherwise hold on its prompt, so it is stopped and seen to end before the
    // harness is destroyed.
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id}}).value, nullptr);
    ASSERT_TRUE(eventually([&] { return host.bg_agents()->get(started->id)->state == BgAgentState::Cancelled; }));
}

// run_start with background: the request becomes a background agent of its own, started by the
// user (no parent run); the manager's refusals keep their codes.
TEST(BgAgentCommands, RunStartInTheBackgroundMakesAnAgent) {
    Harness h;
    auto& host = *h.app->host;
    // Each call makes new run and conversation ids, so a refused request is never sent again under
    // the same ids. Passing nullopt leaves workspaceRoot out altogether instead of sending null.
    auto request = [&](std::optional<std::string> root) {
        json r = {{"runId", platform::crypto::Uuid::v4().to_string()},
                  {"conversationId", platform::crypto::Uuid::v4().to_string()},
                  {"mode", "ask"},
                  {"prompt", "hold"},
                  {"model", {{"provider", "anthropic"}, {"model", "m"}, {"temperature", 0}}}};
        if (root) r["workspaceRoot"] = *root;
        return r;
    };
    const std::string root = h.dir.path().string();
    EXPECT_EQ(h.call("run_start", {{"request", request(std::nullopt)}, {"background", true}}).value,
              rejected("no_project", "Open a project first: a background agent needs a folder to work in."));
    EXPECT_EQ(h.call("run_start", {{"request", request(root)}, {"background", true}}).value,
              rejected("project_not_trusted",
                       "Trust this project first: a background agent is not started in a folder you have not trusted."));
    // The two refusals above must leave no record behind, so a failed start does not show up in
    // the user's list.
    EXPECT_TRUE(host.bg_agents()->list().empty());

    host.trust()->set_trust(h.dir.path(), true);
    // The request is kept in a variable because its ids are compared with the reply: the agent
    // takes the caller's run and conversation ids and does not make new ones.
    const json asked = request(root);
    auto started = h.call("run_start", {{"request", asked}, {"background", true}});
    ASSERT_TRUE(started.ok) << started.value;
    // No title was sent, so the title comes from the prompt. The kind "explore" goes with the
    // request's mode "ask".
    EXPECT_EQ(started.value["title"], "hold");
    EXPECT_EQ(started.value["origin"], "user");
    EXPECT_EQ(started.value["kind"], "explore");
    EXPECT_EQ(started.value["runId"], asked["runId"]);
    EXPECT_EQ(started.value["conversationId"], asked["conversationId"]);
    // Accepts either a parentRunId that is null or one that is left out, since value() supplies
    // null for a missing key.
    EXPECT_TRUE(started.value.value("parentRunId", json()).is_null()) << started.value;
    const auto id = platform::crypto::Uuid::parse_any(started.value["id"].get<std::string>());
    ASSERT_TRUE(id.has_value());
    h.sink->wait_for("text_delta", "holding");
    EXPECT_EQ(h.call("bg_agent_stop", {{"id", id->to_string()}}).value, nullptr);
    ASSERT_TRUE(eventually([&] { return host.bg_agents()->get(*id)->state == BgAgentState::Cancelled; }));
}

// The built-in engine with only `tools`.
agent_host::BuiltinEngine engine_with(const agent_host::EngineDeps& deps,
                                      std::vector<std::shared_ptr<const agent_tools::Tool>> tools) {
    // The adapter is given this registry alone, so a test decides exactly which tools the model
    // can reach. The tools are moved out of the by-value vector into it.
    auto registry = std::make_shared<agent_tools::ToolRegistry>();
    for (auto& tool : tools) registry->register_tool(std::move(tool));
    return agent_host::BuiltinEngine{
        std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(registry, deps.approvals, deps.trust, deps.session), {}};
}

agent_host::BuiltinEngine read_write_engine(const agent_host::EngineDeps& deps) {
    return engine_with(deps, {std::make_shared<agent_tools::fs::ReadFileTool>(), std::make_shared<agent_tools::fs::WriteFileTool>()});
}

// One streamed chat-completion reply that reports its tokens and no cost.
mivo_testing::ScriptedReply priced_turn(const json& delta, std::string_view reason, int input, int output) {
    // The token counts travel on the closing chunk, next to finish_reason and an empty delta. The
    // content or tool call is sent in a chunk of its own before it, and [DONE] ends the stream.
    // The extra braces make choices an array of one object.
    const json end = {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}}},
                      {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}};
    return mivo_testing::ScriptedReply::stream({mivo_testing::sse_data(json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump()),
                                                mivo_testing::sse_data(end.dump()), mivo_testing::sse_data("[DONE]")});
}

mivo_testing::ScriptedReply priced_call(std::string id, std::string name, const json& arguments, int input, int output) {
    // The arguments are dumped to a string because the chat-completion format carries them as JSON
    // text, not as a nested object. The whole call fits in one delta, so nothing has to be joined
    // from several chunks.
    const json call = {{"index", 0}, {"id", std::move(id)}, {"function", {{"name", std::move(name)}, {"arguments", arguments.dump()}}}};
    return priced_turn({{"tool_calls", {call}}}, "tool_calls", input, output);
}

// A cost limit of $0.01 stops a background agent whose model reports token counts only: the
// built-in engine's replies and Codex's token totals are priced at gpt-4o's list price (2.50
// and 10.00 dollars a million), and the agent's record says its cost is an estimate.
TEST(BgAgentCommands, ACostLimitStopsAnAgentWhoseModelReportsOnlyTokens) {
    mivo_testing::FakeModelServer gateway;
    // Vask: 3,000 and 100 tokens a reply, 8,500 micro-dollars: the second reply passes the
    // limit and waits for an approval that never comes; the wrap-up turn has the third.
    gateway.push(priced_call("call_r", "read_file", {{"path", "a.txt"}}, 3000, 100));
    gateway.push(priced_call("call_w", "write_file", {{"path", "b.txt"}, {"content", "never\n"}}, 3000, 100));
    gateway.push(priced_turn({{"content", "Stopped at the limit."}}, "stop", 30, 2));

    // Codex: its first start reports 5,000 and 100 tokens (13,500 micro-dollars) and waits for
    // the interrupt; its second start is the wrap-up turn.
    const char* bin_dir = std::getenv("MIVO_BIN_DIR");
    mivo_testing::ProgramCopy codex(std::filesystem::path(bin_dir ? bin_dir : "bin") / "mivo-fake-codex");
    // Writes one script line that sends a notification. The thread and turn ids must equal those
    // in the scripted thread/start and turn/start replies, th-1 and tu-1; params is taken by value
    // because they are added to it.
    auto notify = [](std::string_view method, json params) {
        params["threadId"] = "th-1";
        params["turnId"] = "tu-1";
        return "> " + json{{"method", method}, {"params", std::move(params)}}.dump() + "\n";
    };
    std::string script =
        "< initialize\n"
        R"(> {"id":$ID,"result":{"userAgent":"fake","codexHome":"/run/codex","platformFamily":"unix","platformOs":"linux"}})" "\n"
        "< initialized\n< thread/start\n"
        R"(> {"id":$ID,"result":{"thread":{"id":"th-1"}}})" "\n"
        "< turn/start\n"
        R"(> {"id":$ID,"result":{"turn":{"id":"tu-1","items":[],"status":"inProgress","error":null}}})" "\n"
        "@start 1\n";
    script += notify("thread/tokenUsage/updated", {{"tokenUsage", {{"total", {{"inputTokens", 5000}, {"outputTokens", 100}}}}}});
    // The first start never completes its turn: it can only go on once turn/interrupt arrives, so
    // the test cannot pass unless the limit really interrupts the engine.
    script += "< turn/interrupt\n" R"(> {"id":$ID,"result":{}})" "\n@start 2\n";
    script += notify("item/started", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", ""}}}});
    script += notify("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "Stopped at the limit."}});
    script += notify("turn/completed", {{"turn", {{"id", "tu-1"}, {"items", json::array()}, {"status", "completed"}, {"error", nullptr}}}});
    // The temporary stream is closed at the end of this statement, so the script is fully on disk
    // before anything starts the program.
    std::ofstream(codex.path().string() + ".script") << script;

    agent_host::HostConfig config;
    config.agent_api_url = gateway.base_url();
    Harness h([](const char*) -> std::optional<std::string> { return std::nullopt; }, config,
              &agent_tools::BrowserHosts::program(), [](agent_host::HostParts& parts) {
                  parts.builtin = read_write_engine;
                  parts.codex = [](const agent_host::ExternalEngineDeps& deps) { return desktop::codex_engine(deps, false); };
              });
    auto& host = *h.app->host;
    // Points the host at the scripted copy; this has to come before the codex run below.
    host.set_engine_binary(agent_host::EngineKind::Codex, codex.path());
    agent_core::auth::AuthTokens tokens{"access-1", "refresh-1", std::string("device"), std::int64_t{4'000'000'000}};
    ASSERT_TRUE(h.runtime.block_on(agent_host::session::write_tokens(host.session_core(), host.store(), tokens)).has_value());
    host.trust()->set_trust(h.dir.path(), true);
    std::ofstream(h.dir.path() / "a.txt") << "forty-two\n";

    // Both engines share one harness and one gateway. The queued replies are for quarle, whose
    // turn comes first; codex gets its turns from the script.
    for (const char* engine : {"quarle", "codex"}) {
        SCOPED_TRACE(engine);
        const json request = {{"runId", platform::crypto::Uuid::v4().to_string()},
                              {"conversationId", platform::crypto::Uuid::v4().to_string()},
                              {"mode", "agent"},
                              {"prompt", "look around"},
                              {"workspaceRoot", h.dir.path().string()},
                              {"engine", engine},
                              {"model", {{"provider", "openai"}, {"model", "gpt-4o"}, {"temperature", 0}}},
                              {"proxyBaseUrl", gateway.base_url() + "/agent/v1/proxy"},
                              {"limits", {{"maxUsdMicros", 10000}}}};
        auto started = h.call("run_start", {{"request", request}, {"background", true}});
        ASSERT_TRUE(started.ok) << started.value;
        const auto id = platform::crypto::Uuid::parse_any(started.value["id"].get<std::string>());
        ASSERT_TRUE(id.has_value());
        // Waits for any final state, not for LimitReached, so an agent that ends in another way
        // fails at once on the check below, with its error printed, instead of using up the
        // timeout.
        ASSERT_TRUE(eventually([&] { return agent_core::bg_agent::is_final(host.bg_agents()->get(*id)->state); }));
        const auto record = host.bg_agents()->get(*id);
        EXPECT_EQ(record->state, BgAgentState::LimitReached) << record->error.value_or("");
        EXPECT_EQ(record->limit_kind, "cost");
        // A lower bound, because the totals differ by engine: quarle reaches 17,000 micro-dollars
        // with its first two replies and codex 13,500 with its first report, before anything for
        // the wrap-up.
        EXPECT_GE(record->cost_usd_micros, 10000u);
        EXPECT_TRUE(record->cost_estimated);
        EXPECT_EQ(h.call("bg_agent_get", {{"id", id->to_string()}}).value["costEstimated"], true);
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "b.txt"));  // the write stopped by the limit never ran
    // The three are quarle's two tool calls and its wrap-up, so the codex run sent nothing to the
    // gateway.
    EXPECT_EQ(gateway.requests().size(), 3u);
}

// The harness with the built-in engine (read_file and write_file only) and the Codex stand-in,
// signed in and trusting its folder, which holds a.txt.
struct LimitsHarness {
    // The gateway has to outlive this object: the host is configured with its address, and only
    // the address is kept. Checks here and in run use EXPECT because gtest's ASSERT macros return
    // without a value, which neither a constructor nor a function with a result allows.
    explicit LimitsHarness(mivo_testing::FakeModelServer& gateway) {
        const char* bin_dir = std::getenv("MIVO_BIN_DIR");
        codex.emplace(std::filesystem::path(bin_dir ? bin_dir : "bin") / "mivo-fake-codex");
        agent_host::HostConfig config;
        config.agent_api_url = gateway.base_url();
        h.emplace([](const char*) -> std::optional<std::string> { return std::nullopt; }, config,
                  &agent_tools::BrowserHosts::program(), [](agent_host::HostParts& parts) {
                      parts.builtin = read_write_engine;
                      parts.codex = [](const agent_host::ExternalEngineDeps& deps) { return desktop::codex_engine(deps, false); };
                  });
        auto& host = *h->app->host;
        host.set_engine_binary(agent_host::EngineKind::Codex, codex->path());
        agent_core::auth::AuthTokens tokens{"access-1", "refresh-1", std::string("device"), std::int64_t{4'000'000'000}};
        EXPECT_TRUE(h->runtime.block_on(agent_host::session::write_tokens(host.session_core(), host.store(), tokens)).has_value());
        host.trust()->set_trust(h->dir.path(), true);
        std::ofstream(h->dir.path() / "a.txt") << "forty-two\n";
        gateway_url = gateway.base_url();
    }

    // Starts a background agent on `engine` under `limits` and waits for its end.
    agent_core::bg_agent::BgAgentRecord run(const char* engine, const json& limits) {
        const json request = {{"runId", platform::crypto::Uuid::v4().to_string()},
                              {"conversationId", platform::crypto::Uuid::v4().to_string()},
                              {"mode", "agent"},
                              {"prompt", "look around"},
                              {"workspaceRoot", h->dir.path().string()},
                              {"engine", engine},
                              {"model", {{"provider", "openai"}, {"model", "gpt-4o"}, {"temperature", 0}}},
                              {"proxyBaseUrl", gateway_url + "/agent/v1/proxy"},
                              {"limits", limits}};
        auto started = h->call("run_start", {{"request", request}, {"background", true}});
        EXPECT_TRUE(started.ok) << started.value;
        const auto id = platform::crypto::Uuid::parse_any(started.value["id"].get<std::string>());
        EXPECT_TRUE(id.has_value());
        auto& host = *h->app->host;
        EXPECT_TRUE(eventually([&] { return agent_core::bg_agent::is_final(host.bg_agents()->get(*id)->state); }));
        // Returns a copy of the record, taken after the agent ended, so the caller can check it
        // without asking the manager again.
        return *host.bg_agents()->get(*id);
    }

    // Optional because both are built in the constructor's body. Members are destroyed in reverse
    // order, so the harness goes before the program copy its host may be using.
    std::optional<mivo_testing::ProgramCopy> codex;
    std::optional<Harness> h;
    std::string gateway_url;
};

// A background agent whose model answers every request with another tool call: past its cost
// or step limit it asks the model once more, for the tool-free wrap-up, and stops. Its record
// shows the calls that ran (not the one refused at the limit) and the cost of every reply served.
TEST(BgAgentCommands, PastItsLimitAnAgentAsksTheModelOnlyForTheWrapUp) {
    mivo_testing::FakeModelServer gateway;
    // 1,000 prompt tokens a reply: 2,500 micro-dollars at gpt-4o's price.
    for (int n = 0; n < 80; ++n) gateway.push(priced_call("call_" + std::to_string(n), "read_file", {{"path", "a.txt"}}, 1000, 0));
    LimitsHarness limits(gateway);
    struct Case {
        json limits;
        std::size_t crossing;  // the request whose reply crossed the limit
        std::string kind;
        std::uint32_t ran;  // the calls of the replies before the crossing one
    };
    // Cost: three replies make 7,500 and the fourth brings 10,000, which equals the limit and
    // already counts as reaching it; its call is refused, so three ran. Steps: two calls run and
    // the third reply's call is refused.
    for (const Case& c : {Case{{{"maxUsdMicros", 10000}}, 4, "cost", 3}, Case{{{"maxSteps", 2}}, 3, "steps", 2}}) {
        SCOPED_TRACE(c.kind);
        // The gateway counts requests over both cases, so each one measures from its own starting
        // point.
        const std::size_t before = gateway.requests().size();
        const auto record = limits.run("quarle", c.limits);
        EXPECT_EQ(record.state, BgAgentState::LimitReached) << record.error.value_or("");
        EXPECT_EQ(record.limit_kind, c.kind);
        // The one added request is the wrap-up: five requests for the cost case and four for the
        // steps case.
        EXPECT_EQ(gateway.requests().size() - before, c.crossing + 1);
        EXPECT_EQ(record.steps, c.ran);
        // The refused reply and the wrap-up are paid for as well: 5 × 2,500 = 12,500 for the cost
        // case and 4 × 2,500 = 10,000 for the steps case.
        EXPECT_EQ(record.cost_usd_micros, (c.crossing + 1) * 2500);
    }
}

// A Codex task done within the one reply that crossed its cost limit is done, with that
// reply's cost, and no wrap-up is asked for.
TEST(BgAgentCommands, AnAgentDoneWithinTheReplyThatCrossedItsLimitIsDone) {
    mivo_testing::FakeModelServer gateway;
    LimitsHarness limits(gateway);
    auto notify = [](std::string_view method, json params) {
        params["threadId"] = "th-1";
        params["turnId"] = "tu-1";
        return "> " + json{{"method", method}, {"params", std::move(params)}}.dump() + "\n";
    };
    // Unlike the script that waits for turn/interrupt, this one goes straight on from the token
    // report to turn/completed, so the task finishes by itself although its cost is already past
    // the limit.
    std::string script =
        "< initialize\n"
        R"(> {"id":$ID,"result":{"userAgent":"fake","codexHome":"/run/codex","platformFamily":"unix","platformOs":"linux"}})" "\n"
        "< initialized\n< thread/start\n"
        R"(> {"id":$ID,"result":{"thread":{"id":"th-1"}}})" "\n"
        "< turn/start\n"
        R"(> {"id":$ID,"result":{"turn":{"id":"tu-1","items":[],"status":"inProgress","error":null}}})" "\n";
    // 5,000 and 100 tokens: 13,500 micro-dollars, past the 10,000 of the limit.
    script += notify("thread/tokenUsage/updated", {{"tokenUsage", {{"total", {{"inputTokens", 5000}, {"outputTokens", 100}}}}}});
    script += notify("item/started", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", ""}}}});
    script += notify("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "All done."}});
    script += notify("turn/completed", {{"turn", {{"id", "tu-1"}, {"items", json::array()}, {"status", "completed"}, {"error", nullptr}}}});
    // The script is written after LimitsHarness has made the copy whose path it needs, and before
    // run starts the agent.
    std::ofstream(limits.codex->path().string() + ".script") << script;

    const auto record = limits.run("codex", {{"maxUsdMicros", 10000}});
    EXPECT_EQ(record.state, BgAgentState::Done) << record.error.value_or("");
    // Exact, not a lower bound: 5,000 × 2.5 + 100 × 10 = 13,500, with no second turn to add to it.
    EXPECT_EQ(record.cost_usd_micros, 13500u);
    std::ifstream starts(limits.codex->path().string() + ".script.starts");
    int count = 0;
    starts >> count;
    EXPECT_EQ(count, 1);  // no wrap-up turn
}

// A background agent on Claude Agent whose gateway reports 1,000,000 input and 100,000 output
// tokens and no cost: the reply the relay passed on is priced at claude-sonnet-4-6's list price
// (3 and 15 dollars a million), in the run's cost event and the agent's record, which says it is
// an estimate; the program's own total of $0.25 is not taken.
TEST(BgAgentCommands, AClaudeAgentReplyIsPricedInTheRecord) {
    mivo_testing::FakeModelServer gateway;
    // The opening event reports 1 output token and the later message_delta reports 100,000. The
    // later figure replaces the first; adding them would put the cost 15 micro-dollars above the
    // total expected below.
    const json start = {{"type", "message_start"},
                        {"message", {{"id", "msg_1"}, {"model", "claude-sonnet-4-6"}, {"usage", {{"input_tokens", 1000000}, {"output_tokens", 1}}}}}};
    gateway.push(mivo_testing::ScriptedReply::stream(
        {mivo_testing::sse_event("message_start", start.dump()),
         mivo_testing::sse_event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":100000}})"),
         mivo_testing::sse_event("message_stop", R"({"type":"message_stop"})")}));

    const char* bin_dir = std::getenv("MIVO_BIN_DIR");
    mivo_testing::ProgramCopy claude(std::filesystem::path(bin_dir ? bin_dir : "bin") / "mivo-fake-claude");
    // The @model line has the program make its model request, which is the reply that gets priced.
    // The result line after it ends the run and carries the program's own total, which must not
    // reach the record.
    std::ofstream(claude.path().string() + ".script")
        << "@init\n"
        << R"(@model /v1/messages {"model":"claude-sonnet-4-6","stream":true})" "\n"
        << R"({"type":"result","is_error":false,"result":"ok","usage":{"input_tokens":1000000,"output_tokens":100000},"total_cost_usd":0.25})" "\n";

    agent_host::HostConfig config;
    config.agent_api_url = gateway.base_url();
    Harness h([](const char*) -> std::optional<std::string> { return std::nullopt; }, config,
              &agent_tools::BrowserHosts::program(),
              [](agent_host::HostParts& parts) { parts.claude_agent = desktop::claude_agent_engine; });
    auto& host = *h.app->host;
    host.set_engine_binary(agent_host::EngineKind::ClaudeAgent, claude.path());
    agent_core::auth::AuthTokens tokens{"access-1", "refresh-1", std::string("device"), std::int64_t{4'000'000'000}};
    ASSERT_TRUE(h.runtime.block_on(agent_host::session::write_tokens(host.session_core(), host.store(), tokens)).has_value());
    host.trust()->set_trust(h.dir.path(), true);

    // The limit of 10,000,000 micro-dollars is well above the expected 4,500,000, so the agent can
    // end as Done and the test is about pricing alone.
    const json request = {{"runId", platform::crypto::Uuid::v4().to_string()},
                          {"conversationId", platform::crypto::Uuid::v4().to_string()},
                          {"mode", "agent"},
                          {"prompt", "look around"},
                          {"workspaceRoot", h.dir.path().string()},
                          {"engine", "claude-code"},
                          {"model", {{"provider", "anthropic"}, {"model", "claude-sonnet-4-6"}, {"temperature", 0}}},
                          {"proxyBaseUrl", gateway.base_url() + "/agent/v1/proxy"},
                          {"limits", {{"maxUsdMicros", 10'000'000}}}};
    auto started = h.call("run_start", {{"request", request}, {"background", true}});
    ASSERT_TRUE(started.ok) << started.value;
    const std::string id_text = started.value["id"].get<std::string>();
    const auto id = platform::crypto::Uuid::parse_any(id_text);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(eventually([&] { return agent_core::bg_agent::is_final(host.bg_agents()->get(*id)->state); }));
    const auto record = host.bg_agents()->get(*id);
    EXPECT_EQ(record->state, BgAgentState::Done) << record->error.value_or("");
    // 1,000,000 input tokens at 3 dollars a million and 100,000 output tokens at 15 make 3.00 +
    // 1.50 dollars. Taking the program's total would give 250,000 instead.
    EXPECT_EQ(record->cost_usd_micros, 4'500'000u);
    EXPECT_TRUE(record->cost_estimated);
    const json events = h.call("bg_agent_events", {{"id", id_text}}).value["events"];
    std::vector<json> costs;
    for (const json& e : events)
        if (e["type"] == "cost_update") costs.push_back(e["payload"]);
    // Exactly one cost event: had the program's own total been reported too, there would be a
    // second one.
    ASSERT_EQ(costs.size(), 1u) << events.dump();
    // Event payloads use snake_case keys, unlike the camelCase costEstimated in the bg_agent_get
    // reply.
    EXPECT_EQ(costs[0]["cost_usd_micros"], 4'500'000);
    EXPECT_EQ(costs[0]["estimated"], true);
}

// A cost limit that stops an agent whose every reply runs a short command (approvals automatic):
// the stop reaches the command as it starts, runs or ends. Every time the agent ends at its limit after the one
// wrap-up request, and the program goes on.
TEST(BgAgentCommands, ACostLimitStoppingACommandRunningAgentEndsAtTheLimitEveryTime) {
    // The scenario is repeated because the moment at which the stop meets the command varies from
    // run to run; a single agent would exercise only one such moment.
    constexpr int kAgents = 8;
    mivo_testing::FakeModelServer gateway;
    // 1,000 prompt tokens a reply, 2,500 micro-dollars: the fourth reply crosses $0.01.
    for (int n = 0; n < kAgents * 6; ++n)
        gateway.push(priced_call("call_" + std::to_string(n), "run_command", {{"command", "true"}}, 1000, 0));
    agent_host::HostConfig config;
    config.agent_api_url = gateway.base_url();
    Harness h([](const char*) -> std::optional<std::string> { return std::nullopt; }, config,
              &agent_tools::BrowserHosts::program(),
              [](agent_host::HostParts& parts) {
                  // The registry holds run_command alone, the one tool the queued replies call.
                  parts.builtin = [](const agent_host::EngineDeps& deps) {
                      return engine_with(deps, {std::make_shared<agent_tools::RunCommandTool>()});
                  };
              });
    auto& host = *h.app->host;
    agent_core::auth::AuthTokens tokens{"access-1", "refresh-1", std::string("device"), std::int64_t{4'000'000'000}};
    ASSERT_TRUE(h.runtime.block_on(agent_host::session::write_tokens(host.session_core(), host.store(), tokens)).has_value());
    host.trust()->set_trust(h.dir.path(), true);
    for (int agent = 0; agent < kAgents; ++agent) {
        SCOPED_TRACE(agent);
        // The automatic approval level matters here: without it the first command would wait for
        // an answer that nobody gives, and the cost would never reach the limit.
        const json request = {{"runId", platform::crypto::Uuid::v4().to_string()},
                              {"conversationId", platform::crypto::Uuid::v4().to_string()},
                              {"mode", "agent"},
                              {"prompt", "keep checking"},
                              {"permissions", {{"approvalLevel", "auto"}}},
                              {"workspaceRoot", h.dir.path().string()},
                              {"engine", "quarle"},
                              {"model", {{"provider", "openai"}, {"model", "gpt-4o"}, {"temperature", 0}}},
                              {"proxyBaseUrl", gateway.base_url() + "/agent/v1/proxy"},
                              {"limits", {{"maxUsdMicros", 10000}}}};
        // Agents run one after another, each final before the next starts, so the difference from
        // this count belongs to one agent.
        const std::size_t before = gateway.requests().size();
        auto started = h.call("run_start", {{"request", request}, {"background", true}});
        ASSERT_TRUE(started.ok) << started.value;
        const auto id = platform::crypto::Uuid::parse_any(started.value["id"].get<std::string>());
        ASSERT_TRUE(id.has_value());
        // If the agent hangs, its events are printed to show how far it got.
        ASSERT_TRUE(eventually([&] { return agent_core::bg_agent::is_final(host.bg_agents()->get(*id)->state); }))
            << h.call("bg_agent_events", {{"id", id->to_string()}}).value.dump();
        const auto record = host.bg_agents()->get(*id);
        EXPECT_EQ(record->state, BgAgentState::LimitReached) << record->error.value_or("");
        EXPECT_EQ(record->limit_kind, "cost");
        // 4 × 2,500 = 10,000 reaches the limit on the fourth reply. A fifth request is the
        // wrap-up; a sixth would mean the stop was missed while a command was starting or ending.
        EXPECT_EQ(gateway.requests().size() - before, 5u);  // four replies, then the wrap-up
    }
}

}  // namespace
}  // namespace desktop_test

/*
 * Runs tool calls straight through call_tool, with no HTTP between, and checks two views of each
 * outcome: the result the model gets and the events the run sends out. A test builds a State from
 * a config, makes the call, and then compares the returned text and error flag with the drained
 * event queue. Calls that stop to ask someone run on a std::async thread, so that the test thread
 * is free to take the question from the queue and answer it. The queue is shared by the calls of a
 * test, so it has to be drained between them or the next event list would hold leftovers.
 */
#include "agent_core/mcp_server/gateway.hpp"

#include <future>

#include "fixture.hpp"
#include "agent_tools/ask_user.hpp"

namespace agent_core::mcp_server::testing {
namespace {

namespace events = agent_types::events;
using agent_policy::ToolClass;
using agent_types::RunMode;
using namespace std::chrono_literals;

class GatewayTest : public ServerFixture {
protected:
    // Every State gets a fresh route token. The token plays no part in these tests, because
    // call_tool is handed the State directly.
    std::shared_ptr<State> state(McpServerConfig c) {
        return std::make_shared<State>(platform::http::RouteToken::generate(), std::move(c));
    }
    // Blocks the calling thread until the coroutine ends. A call that waits for an approval must
    // therefore run on another thread, or nobody is left to answer it. An RpcError here is a
    // failure of the request itself; a refused tool is still a value, with isError true.
    mivo::Result<json, RpcError> call(const std::shared_ptr<State>& s, json params) {
        return rt_.block_on(call_tool(s, std::move(params)));
    }
    // The model's view of a successful call: the result text parsed, and the error flag.
    static std::pair<json, bool> seen(const mivo::Result<json, RpcError>& r) {
        EXPECT_TRUE(r.has_value());
        // EXPECT_TRUE only records the failure and goes on, so this return keeps the lines below
        // from reading a Result that holds no value.
        if (!r.has_value()) return {json(), false};
        EXPECT_EQ((*r)["content"].size(), 1u);
        const std::string text = (*r)["content"][0]["text"].get<std::string>();
        // The first parse is the non-throwing one and only tests the text. {"input":{}} comes back
        // as an object, while a refusal such as "Permission denied: ..." is no JSON and comes back
        // as a JSON string, which is why tests can compare the result with plain text.
        return {json::parse(text, nullptr, false).is_discarded() ? json(text) : json::parse(text),
                (*r)["isError"].get<bool>()};
    }
    // Passing std::nullopt leaves the arguments key out, which differs from the default, an empty
    // object. The id travels under _meta and becomes the tool_call_id of the call's events.
    static json params(std::string name, std::optional<json> arguments = json::object(), std::string id = "t1") {
        json p = {{"name", std::move(name)}, {"_meta", {{"claudecode/toolUseId", std::move(id)}}}};
        if (arguments) p["arguments"] = *arguments;
        return p;
    }
    // Answers the approval that the next approval_required event asks for.
    std::string answer_next_approval(approval::ApprovalOutcome outcome) {
        // Takes exactly one event, so the question has to be the next one in the queue; events of
        // earlier calls must be drained first. Returns the question's text, or "" if it has none
        // or another event came.
        AgentEvent asked = next_event();
        const auto* approval = asked.get_if<events::ApprovalRequired>();
        EXPECT_NE(approval, nullptr) << asked.type();
        if (!approval) return {};
        // The answer is matched by run and call id, so of several waiting calls only the one that
        // asked is released.
        EXPECT_TRUE(approvals_->resolve(run_id_, approval->tool_call_id, outcome));
        return approval->justification.value_or("");
    }
};

// Missing arguments reach the tool as an empty object, but an explicit null or an array is passed
// on unchanged. A call without an id gets a generated UUID, and one with an id keeps it.
TEST_F(GatewayTest, NamesArgumentsAndIdsAreReadAsSent) {
    add_tool("echo", ToolClass::Read, echo());
    auto s = state(config());
    struct Case {
        const char* name;
        json params;
        json want;
    };
    // These params are written out by hand and not built with params(), since they must carry no
    // _meta and so no id.
    const Case cases[] = {
        {"no arguments", {{"name", "echo"}}, {{"input", json::object()}}},
        {"null arguments", {{"name", "echo"}, {"arguments", nullptr}}, {{"input", nullptr}}},
        {"an array", {{"name", "echo"}, {"arguments", {1, 2}}}, {{"input", {1, 2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [result, is_error] = seen(call(s, c.params));
        EXPECT_EQ(result, c.want);
        EXPECT_FALSE(is_error);
        auto events = drain();
        // An assertion that stops the test, because the next lines index both events.
        ASSERT_EQ(types_of(events), (std::vector<std::string>{"tool_start", "tool_end"}));
        const std::string id = events[0].get_if<events::ToolStart>()->tool_call_id;
        // The text form of a UUID: 32 hex digits and 4 hyphens.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(platform::crypto::Uuid::parse(id).has_value());
        // Start and end must carry the same id, or a listener could not pair them.
        EXPECT_EQ(events[1].get_if<events::ToolEnd>()->tool_call_id, id);
    }
    seen(call(s, params("echo", json::object(), "toolu_x")));
    auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get_if<events::ToolStart>()->tool_call_id, "toolu_x");

    // A client that sends no id: the call takes the one the model gave the same call (the same
    // arguments however ordered), oldest first and each once, else one of its own.
    McpServerConfig c = config();
    c.call_ids = std::make_shared<engine::ModelCallIds>();
    // Two records with equal arguments under different ids show that each id is used up once. The
    // third belongs to another tool and must not be handed to echo.
    c.call_ids->record("echo", json{{"a", 1}, {"b", 2}}, "call_1");
    c.call_ids->record("echo", json{{"a", 1}, {"b", 2}}, "call_2");
    c.call_ids->record("other", json::object(), "call_3");
    auto with_ids = state(std::move(c));
    // Three equal calls: the first takes call_1, the second call_2, and the third finds nothing
    // left for echo, so "" stands for a generated UUID. Getting call_3 would mean the tool's name
    // was ignored.
    for (const char* want : {"call_1", "call_2", ""}) {
        SCOPED_TRACE(want);
        // The keys are sent as b, a though they were recorded as a, b; the match must compare
        // values, not text. No _meta is sent, as an id there would be used instead.
        seen(call(with_ids, {{"name", "echo"}, {"arguments", {{"b", 2}, {"a", 1}}}}));
        events = drain();
        ASSERT_EQ(events.size(), 2u);
        const std::string id = events[0].get_if<events::ToolStart>()->tool_call_id;
        if (*want) {
            EXPECT_EQ(id, want);
        } else {
            EXPECT_TRUE(platform::crypto::Uuid::parse(id).has_value()) << id;
        }
    }
}

// These refusals come back as ordinary results with the error flag, not as an RpcError, so the
// model can read the reason. They leave no trace in the event queue.
TEST_F(GatewayTest, UnknownAndUnofferedToolsAreRefusedWithoutEvents) {
    struct Case {
        const char* name;
        RunMode mode;
        bool trusted;
        json params;
        std::string want;
    };
    // A name that is not a string is read as empty, hence the message that ends after "unknown
    // tool ". For the others, the mode or the missing trust decides before the tool is started,
    // and the wording tells the model which of the two it was.
    const Case cases[] = {
        {"unknown", RunMode::Agent, true, params("no_such_tool"), "unknown tool no_such_tool"},
        {"a number as name", RunMode::Agent, true, json{{"name", 7}}, "unknown tool "},
        {"plan mode command", RunMode::Plan, true, params("run_command", json{{"command", "touch x"}}),
         "run_command is not offered in Plan mode, which is read-only: the tools that could change files are left out "
         "of it. Switching the composer to Agent mode offers them."},
        {"outside the tool's modes", RunMode::Ask, true, params("write_file", json{{"path", "b"}, {"content", "x"}}),
         "write_file is not offered in Ask mode, which is read-only: the tools that could change files are left out of "
         "it. Switching the composer to Agent mode offers them."},
        {"untrusted project", RunMode::Agent, false, params("write_file", json{{"path", "b"}, {"content", "x"}}),
         "write_file was blocked: this project is not trusted, so Mivo can only read it. Trust the project in the app "
         "to allow writes and commands."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mode and trust are part of the config, so each case needs a State of its own.
        auto s = state(config(c.mode, c.trusted));
        auto got = call(s, c.params);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, tool_error(c.want));
        EXPECT_TRUE(drain().empty());
    }
    // Had the Plan mode command run in the project folder, touch would have left this file.
    EXPECT_FALSE(std::filesystem::exists(project_.path() / "x"));
}

// Follows write_file from the question to its end. Silence until the limit gives the same text as
// a refusal, while a cancelled run has a text of its own.
TEST_F(GatewayTest, ApprovalsRunDeclineOrLapse) {
    struct Case {
        const char* name;
        std::optional<approval::ApprovalOutcome> answer;  // none: nobody answers in time
        bool runs;
        bool cancel = false;  // the run is cancelled while the card is up (last: it ends the run)
    };
    const std::string declined = "Permission denied: you declined this call.";
    // The declined case comes after the session approval and still expects a question: a new State
    // with another file is not covered by the earlier grant.
    const Case cases[] = {
        {"approved once", approval::ApprovalOutcome::Approved, true},
        {"approved for the session", approval::ApprovalOutcome::ApprovedForSession, true},
        {"declined", approval::ApprovalOutcome::Denied, false},
        {"lapsed", std::nullopt, false},
        {"cancelled", std::nullopt, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        McpServerConfig cfg = config();
        // The condition is (answer || cancel). Only the lapsed case gets 50ms; the others get an
        // hour, so that the answer or the cancel ends the wait and not the clock.
        cfg.approval_limit = c.answer || c.cancel ? 1h : 50ms;
        auto s = state(std::move(cfg));
        // A new name per case, w0.txt to w4.txt, so that the check for the file below can't be
        // misled by a case that ran before.
        const std::string file = "w" + std::to_string(n++) + ".txt";
        // The lambda holds references to s and file, which works because pending.get() below waits
        // for the call before either goes out of scope.
        auto pending = std::async(std::launch::async, [&] {
            return call(s, params("write_file", json{{"path", file}, {"content", "hi"}}, "call-" + file));
        });
        if (c.answer) {
            EXPECT_EQ(answer_next_approval(*c.answer), "Allow write_file?");
        } else {
            EXPECT_EQ(next_event().type(), "approval_required");
            // Cancelled only after the question was taken from the queue, so the call is known to
            // be waiting on it. cancel_ belongs to the fixture, and a later case would start out
            // cancelled.
            if (c.cancel) cancel_.cancel();
        }
        // The call must be over before the queue is drained, or its tool_end could still be
        // missing.
        auto [result, is_error] = seen(pending.get());
        auto events = drain();
        EXPECT_EQ(std::filesystem::exists(project_.path() / file), c.runs);
        EXPECT_EQ(is_error, !c.runs);
        if (c.runs) {
            EXPECT_EQ(types_of(events), (std::vector<std::string>{"tool_start", "tool_end"}));
        } else {
            const std::string text = c.cancel ? std::string(approval::kCancelledWhileAsking) : declined;
            EXPECT_EQ(result, text);
            ASSERT_EQ(types_of(events), (std::vector<std::string>{"tool_end"}));  // no tool_start
            // The event carries the same words the model got, wrapped in an object under "error".
            EXPECT_EQ(events[0].get_if<events::ToolEnd>()->result, (json{{"error", text}}));
        }
    }
}

// "Allow for session" on a command lets the run's later ordinary commands through without a
// card, also lines of several; a dangerous one is still asked.
TEST_F(GatewayTest, ASessionGrantOfACommandCoversOrdinaryLines) {
    // The handler is echo, so the command lines go through the approval rules but their text only
    // comes back as the result.
    add_tool("run_command", ToolClass::Execute, echo());
    McpServerConfig cfg = config();  // "Ask me", ordinary commands inside the project run
    auto s = state(std::move(cfg));
    auto first = std::async(std::launch::async,
                            [&] { return call(s, params("run_command", json{{"command", "wc -c a.txt; echo 1"}}, "c1")); });
    // Granted on a line of two commands, wc and echo, which the later lines vary.
    answer_next_approval(approval::ApprovalOutcome::ApprovedForSession);
    EXPECT_FALSE(seen(first.get()).second);
    drain();
    // The limit is changed on the live State and applies to the calls that follow. These run on
    // the test thread with nobody to answer, so an unexpected question ends as a refusal after a
    // second and does not hang the test.
    s->settings.approval_limit = 1s;  // a card here is the fault
    for (const char* line : {"wc -c readme.txt; echo 5", "true; echo n6"}) {
        SCOPED_TRACE(line);
        auto [result, is_error] = seen(call(s, params("run_command", json{{"command", line}}, "c2")));
        EXPECT_FALSE(is_error) << result.dump();
        const auto types = types_of(drain());
        EXPECT_EQ(std::ranges::count(types, "approval_required"), 0) << ::testing::PrintToString(types);
    }
    // Back to an hour, so that the refusal below comes from the answer and not from the limit.
    s->settings.approval_limit = 1h;
    auto dangerous = std::async(std::launch::async,
                                [&] { return call(s, params("run_command", json{{"command", "rm -rf /var/tmp/mivo-x"}}, "c3")); });
    // The session grant is still in force here, and the call must stop at a question all the same.
    answer_next_approval(approval::ApprovalOutcome::Denied);
    EXPECT_TRUE(seen(dangerous.get()).second);
}

// An MCP tool's own setting outranks the trust in its server: with trusted_tools true, Ask still
// asks and Deny still refuses. Without a setting, trust alone decides whether a question comes.
TEST_F(GatewayTest, McpToolsAreDecidedByTheirServerAndExplainedInTheQuestion) {
    // The pointer is kept because each case gives the same registered tool another origin.
    auto tool = add_tool("mcp__docs__search", ToolClass::Mcp, echo());
    struct Case {
        const char* name;
        bool trusted_tools;
        std::optional<agent_tools::ToolOverride> setting;
        std::string transport;
        std::string want;  // the question, "" when it runs without one, or the refusal
    };
    const Case cases[] = {
        {"ask each time", false, std::nullopt, "stdio",
         "MCP tool call. Server: docs. Tool: search. Transport: stdio, user config. Trust: ask each time. The server "
         "runs outside Mivo's sandbox with the arguments shown."},
        {"set to always ask", true, agent_tools::ToolOverride::Ask, "https",
         "MCP tool call. Server: docs. Tool: search. Transport: https, user config. Trust: trusted tools. This tool "
         "is set to always ask. The server runs outside Mivo's sandbox with the arguments shown."},
        {"trusted tools", true, std::nullopt, "http", ""},
        {"never run", true, agent_tools::ToolOverride::Deny, "stdio",
         "mcp__docs__search was blocked: you set the tool search of docs to never run."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and tool names, the transport and "user" from this origin turn up in the
        // expected question. It can be replaced here because the previous case's call has ended.
        tool->origin_ = agent_tools::ExternalOrigin{"srv", "docs", "search", c.transport, "user", c.trusted_tools, c.setting};
        auto s = state(config());
        // Started on a thread in every case, though only two of them ask; for the others get()
        // simply waits for the result.
        auto pending = std::async(std::launch::async, [&] { return call(s, params("mcp__docs__search", json{{"q", 1}})); });
        // Read off the expected text: a question starts with these words, while "" and the refusal
        // do not.
        const bool asks = c.want.starts_with("MCP tool call.");
        if (asks) {
            EXPECT_EQ(answer_next_approval(approval::ApprovalOutcome::Approved), c.want);
        }
        auto [result, is_error] = seen(pending.get());
        drain();
        if (c.setting == agent_tools::ToolOverride::Deny) {
            EXPECT_EQ(result, c.want);
            EXPECT_TRUE(is_error);
        } else {
            // Reached both by the approved calls and by the one that ran unasked, so the arguments
            // must arrive unchanged either way.
            EXPECT_EQ(result, (json{{"input", {{"q", 1}}}}));
        }
    }
}

TEST_F(GatewayTest, CallsThatAreNotReadsPassTheLockOneByOne) {
    // A write that waits for approval holds the lock: the next write waits behind it, a read
    // does not, and a write still waiting when the run is cancelled gets -32001.
    add_tool("slow_write", ToolClass::Write, echo());
    add_tool("peek", ToolClass::Read, echo());
    auto s = state(config());
    // The tool itself is quick; what keeps this call in the lock is its unanswered question.
    auto first = std::async(std::launch::async, [&] { return call(s, params("slow_write", json{{"n", 1}}, "w1")); });
    AgentEvent asked = next_event();
    ASSERT_EQ(asked.type(), "approval_required");
    auto second = std::async(std::launch::async, [&] { return call(s, params("slow_write", json{{"n", 2}}, "w2")); });
    // Made on the test thread while both writes are pending. If reads took the lock, this call
    // would wait behind w1, which is answered only further down.
    auto [read, read_error] = seen(call(s, params("peek", json{{"n", 3}}, "r1")));
    EXPECT_EQ(read, (json{{"input", {{"n", 3}}}}));
    // The exact list also shows that the second write has not asked yet.
    EXPECT_EQ(types_of(drain()), (std::vector<std::string>{"tool_start", "tool_end"}));  // only the read's
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

    // Resolved by its id, as its question was already taken from the queue above and
    // answer_next_approval would look for another one.
    EXPECT_TRUE(approvals_->resolve(run_id_, "w1", approval::ApprovalOutcome::Approved));
    seen(first.get());
    // Now the second has the lock and asks. The lock goes as the first call's tool ends, so its
    // end may be told before or after the second's question.
    std::vector<std::string> told;
    // Gathers event types until the second write asks. The question itself is not added to told,
    // so the final list is the same whether the first call's tool_end came before or after it.
    for (;;) {
        AgentEvent e = next_event();
        if (const auto* asking = e.get_if<events::ApprovalRequired>()) {
            EXPECT_EQ(asking->justification.value_or(""), "Allow slow_write?");
            EXPECT_TRUE(approvals_->resolve(run_id_, asking->tool_call_id, approval::ApprovalOutcome::Denied));
            break;
        }
        told.emplace_back(e.type());
    }
    // Waits for the declined call first, so that its tool_end is in the queue for the drain.
    EXPECT_EQ(seen(second.get()).first, "Permission denied: you declined this call.");
    for (const AgentEvent& e : drain()) told.emplace_back(e.type());
    EXPECT_EQ(told, (std::vector<std::string>{"tool_start", "tool_end", "tool_end"}));  // the first's; the second's end

    // A call still waiting for the lock when the run is cancelled.
    auto held = rt_.block_on(s->tool_lock.lock());
    ASSERT_TRUE(held.has_value());
    auto third = std::async(std::launch::async, [&] { return call(s, params("slow_write", json{{"n", 4}}, "w3")); });
    // Gives the third call time to reach the lock, and shows that it has not returned.
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    cancel_.cancel();
    auto cancelled = third.get();
    // Unlike a run cancelled while the question is up, this gives an RpcError and not a result,
    // and no event, since the call never got its turn.
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, -32001);
    EXPECT_EQ(cancelled.error().message, "the run was cancelled");
    EXPECT_TRUE(drain().empty());
}

// Covers a hook that stops a call, one that replaces its input and one that adds a note to the
// result.
TEST_F(GatewayTest, HooksBlockRewriteAndAddNotes) {
    add_tool("echo", ToolClass::Read, echo());
    add_tool("say", ToolClass::Read, [](json) -> boost::asio::awaitable<agent_tools::ToolOutput> { co_return json("said"); });
    McpServerConfig c = config();
    // The first command looks for "stop", quotes included, in what it reads on standard input. If
    // grep finds it, the block decision is printed, otherwise the new input; one hook thus serves
    // both echo calls below. The second hook only matches say.
    c.hooks = hooks_for(json{{"hooks",
                              {{"PreToolUse",
                                {{{"matcher", "echo"},
                                  {"hooks", {{{"command", R"(grep -q '"stop"' && echo '{"decision":"block","reason":"not now"}' || echo '{"updatedInput":{"changed":true}}')"}}}}}}},
                               {"PostToolUse",
                                {{{"matcher", "say"},
                                  {"hooks", {{{"command", R"(echo '{"additionalContext":"remember me"}')"}}}}}}}}}});
    ASSERT_NE(c.hooks, nullptr);
    auto s = state(std::move(c));

    auto [blocked, blocked_error] = seen(call(s, params("echo", json{{"stop", 1}})));
    EXPECT_EQ(blocked, "Blocked by a hook: not now");
    EXPECT_TRUE(blocked_error);
    std::vector<AgentEvent> events;
    // The hooks' own events are left out, so that the start and end sit at positions 0 and 1.
    for (AgentEvent& e : drain())
        if (e.type() != "hook_result") events.push_back(std::move(e));
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"tool_start", "tool_end"}));
    // A call blocked by a hook does get a tool_start, unlike one declined by the user.
    EXPECT_EQ(events[0].get_if<events::ToolStart>()->arguments, (json{{"stop", 1}}));  // as received

    auto [rewritten, rewritten_error] = seen(call(s, params("echo", json{{"go", 1}})));
    // The new input replaces the old one whole and is not merged into it: "go" is gone.
    EXPECT_EQ(rewritten, (json{{"input", {{"changed", true}}}}));
    drain();

    auto got = call(s, params("say"));
    ASSERT_TRUE(got.has_value());
    // The note is labelled as coming from a hook, so the model can't take it for tool output, and
    // the tool's own answer moves under "result". The raw text is compared here to pin the exact
    // form.
    EXPECT_EQ((*got)["content"][0]["text"], R"({"hook_notes":["[Note from a user-configured hook, not from the tool] remember me"],"result":"said"})");
    drain();
}

// Covers output that is not valid UTF-8 and output too large for the budget, the latter under a
// call id that looks like a path.
TEST_F(GatewayTest, ResultsAreNeverLostToTheirEncodingOrSpilledOutsideTheFolder) {
    add_tool("bytes", ToolClass::Read, [](json) -> boost::asio::awaitable<agent_tools::ToolOutput> {
        // 0xff and 0xfe can't occur in valid UTF-8, so the text can't be sent as JSON the way it
        // is.
        co_return json{{"text", std::string("ok \xff\xfe end")}};
    });
    add_tool("big", ToolClass::Read, [](json) -> boost::asio::awaitable<agent_tools::ToolOutput> {
        std::string lines;
        // Comes to 208,890 bytes: 20,000 lines with 6 fixed characters each, plus 88,890 digits.
        // That is far above the 8000 given to the budget.
        for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\n";
        co_return json{{"output", lines}};
    });
    mivo_testing::TempDir spill("mivo-tool-server-spill");
    McpServerConfig c = config();
    agent_sandbox::PathGuard guard{c.workspace->root, c.workspace->id, false};
    c.budget = result_budget::ResultBudget::with_root(spill.path(), run_id_, 8000, guard);
    auto s = state(std::move(c));

    auto got = call(s, params("bytes"));
    ASSERT_TRUE(got.has_value());
    // Each bad byte becomes one U+FFFD, three bytes in UTF-8, and the text around it stays.
    EXPECT_EQ((*got)["content"][0]["text"], "{\"text\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\"}");

    // The call id goes into the file name, so it must not be able to act as a path.
    auto spilled = call(s, params("big", json::object(), "../../escape"));
    ASSERT_TRUE(spilled.has_value());
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(spill.path()))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Without a file the loop below would pass and prove nothing.
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        EXPECT_EQ(f.parent_path(), s->settings.budget->run_folder());
        // Each of the six characters in "../../" turns into an underscore, which leaves a plain
        // name within the run's folder.
        EXPECT_TRUE(f.filename().string().starts_with("______escape")) << f;
    }
    // Where the id would lead if joined as a path to a run folder directly under the spill root.
    EXPECT_FALSE(std::filesystem::exists(spill.path().parent_path() / "escape"));
    drain();
}

// Three questions may be put to the user; after that the tool tells the model to decide alone.
TEST_F(GatewayTest, AskUserHasItsOwnModesLimitAndOutcomes) {
    registry_->register_tool(std::make_shared<agent_tools::AskUserTool>());
    const json question = {{"questions", {{{"header", "Color"}, {"question", "Which?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}}}}};
    {
        auto s = state(config(RunMode::Ask));
        // ask_user has its own refusal text, not the general one about read-only modes, and also
        // leaves no events.
        EXPECT_EQ(*call(s, params("ask_user", question)), tool_error("ask_user is not available in this mode"));
        EXPECT_TRUE(drain().empty());
    }
    // One State serves all the calls from here on, as the limit counts across calls.
    auto s = state(config());
    // Bad input is an error and does not count.
    auto [bad, bad_error] = seen(call(s, params("ask_user", json{{"questions", json::array()}}, "q0")));
    EXPECT_TRUE(bad_error);
    EXPECT_EQ(types_of(drain()), (std::vector<std::string>{"tool_start", "tool_end"}));
    // All three rounds must reach the user. Had the bad call q0 counted, the third would be
    // refused.
    for (int i = 1; i <= 3; ++i) {
        const std::string id = "q" + std::to_string(i);
        auto pending = std::async(std::launch::async, [&] { return call(s, params("ask_user", question, id)); });
        // Taken one at a time, as the call is still waiting. Once user_input_required is out, the
        // question can be answered or skipped.
        EXPECT_EQ(next_event().type(), "tool_start");
        EXPECT_EQ(next_event().type(), "meta");
        EXPECT_EQ(next_event().type(), "user_input_required");
        if (i == 1) {
            EXPECT_EQ(approvals_->questions().answer(run_id_, id, {{"Color", {"Blue"}, std::nullopt}}).delivery,
                      approval::QuestionWaiter::Delivery::Delivered);
        } else {
            // A skipped question uses up a turn like an answered one, and is not an error either.
            EXPECT_EQ(approvals_->questions().skip(run_id_, id), approval::QuestionWaiter::Delivery::Delivered);
        }
        auto [result, is_error] = seen(pending.get());
        EXPECT_FALSE(is_error);
        if (i == 1) {
            EXPECT_EQ(result, (json{{"answers", {{{"header", "Color"}, {"selected", {"Blue"}}}}}}));
        }
        EXPECT_EQ(types_of(drain()), (std::vector<std::string>{"user_input_resolved", "meta", "tool_end"}));
    }
    auto fourth = call(s, params("ask_user", question, "q4"));
    ASSERT_TRUE(fourth.has_value());
    // The refusal is a JSON object, and the event list below shows that no question went out. The
    // call still gets its start and end.
    EXPECT_EQ((*fourth)["content"][0]["text"], R"({"note":"No more questions this run; decide yourself.","refused":true})");
    EXPECT_EQ(types_of(drain()), (std::vector<std::string>{"tool_start", "tool_end"}));
}

// A write outside the project cannot happen: it is refused in words, with its row, before anyone
// is asked.
TEST_F(GatewayTest, AWriteOutsideTheProjectIsRefusedBeforeAsking) {
    auto s = state(config());
    // Called on the test thread, where nobody could answer a question; the event list below shows
    // that none was asked.
    auto [result, is_error] = seen(call(s, params("write_file", json{{"path", "../outside.txt"}, {"content", "x"}}, "w1")));
    const std::string text =
        "write_file was blocked: ../outside.txt is outside the project folder, and files can be changed only inside it.";
    EXPECT_TRUE(is_error);
    EXPECT_EQ(result, text);
    auto events = drain();
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"tool_start", "tool_end"}));
    EXPECT_EQ(events[1].get_if<events::ToolEnd>()->result, (json{{"error", text}}));
}

}  // namespace
}  // namespace agent_core::mcp_server::testing

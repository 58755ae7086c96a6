/*
 * Tests the permission bridge and the tool adapter together on real built-in tools in a temporary
 * project. The fixture makes a fresh RunContext for each run, and its check and execute helpers
 * drive the two halves separately, so a test can take a call through the bridge first or straight
 * to the tool. What passes between them lives in the context, which is why a check followed by an
 * execute with equal input behaves like one call. Events collect in a queue that the tests read
 * afterwards, or while a check waits on another thread for an approval.
 */
#include "agent_core/quarle_bridge/bridge.hpp"

#include <algorithm>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_tools/registry_factory.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::quarle_bridge {
namespace {

using agent_types::AgentEvent;
using nlohmann::json;
using quarle_tools::PermissionDecision;

// Hooks that do not read their input must not end the test with SIGPIPE.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// Gives no approval for any path. The hooks in these tests are the user's own, written to the
// folder handed to the manager, and run without one.
class NoHookTrust final : public hooks::HookTrust {
public:
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path) override { co_return std::nullopt; }
};

// A tool of an MCP server, with the user's settings for it.
class ServerTool final : public agent_tools::Tool {
public:
    explicit ServerTool(agent_tools::ExternalOrigin origin) : origin_(std::move(origin)) {}
    std::string_view name() const override { return "mcp__docs__search"; }
    std::uint32_t version() const override { return 1; }
    std::string_view title() const override { return "search"; }
    std::string_view description() const override { return "searches the docs"; }
    json input_schema() const override { return {{"type", "object"}}; }
    agent_policy::ToolClass tool_class() const override { return agent_policy::ToolClass::Mcp; }
    agent_policy::RiskClassification risk() const override { return agent_policy::RiskClassification::Medium; }
    std::span<const agent_types::RunMode> modes() const override { return {}; }
    bool idempotent() const override { return false; }
    bool mutates() const override { return false; }
    bool checkpointed() const override { return false; }
    std::uint32_t timeout_ms() const override { return 30000; }
    std::uint32_t result_cap_tokens() const override { return 0; }
    // Being non-null, this sends RunContext::decide and denial down the path for server tools
    // instead of the built-in one.
    const agent_tools::ExternalOrigin* external() const override { return &origin_; }
    boost::asio::awaitable<agent_tools::ToolOutput> execute(json, std::optional<agent_sandbox::PathGuard>,
                                                            agent_tools::ToolCallContext) const override {
        co_return json{{"hits", 3}};
    }

private:
    agent_tools::ExternalOrigin origin_;
};

// Only the two values that decide a call vary, the user's setting for the tool and the trust in
// the server's tools; "docs" and "search" turn up in the texts the tests expect.
agent_tools::ExternalOrigin origin(std::optional<agent_tools::ToolOverride> setting, bool trusted_tools) {
    return {"srv-1", "docs", "search", "stdio", "user", trusted_tools, setting};
}

// The runtime is declared first and so destroyed last, after the queue, the token and the registry
// its coroutines use. Contexts made in one test share the events, the approvals and the cancel
// token.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        // The word "forty-two" is what the tests look for to prove that this very file was read.
        dir_.write("a.txt", "forty-two\n");
        std::filesystem::create_directories(hooks_ / "user");
    }

    // Each call makes a new run id, so approvals of one context do not answer another's.
    // Permissions stay unset unless the test fills them in.
    std::shared_ptr<RunContext> context(bool trusted, std::shared_ptr<agent_tools::ToolRegistry> registry = nullptr) {
        auto run = platform::crypto::Uuid::v4();
        auto c = std::make_shared<RunContext>(run, events_, approvals_, cancel_);
        c->workspace = agent_policy::WorkspaceContext{
            dir_.path().string(), platform::crypto::Uuid::v4(),
            trusted ? agent_sandbox::WorkspaceTrust::Trusted : agent_sandbox::WorkspaceTrust::Untrusted};
        c->tools = registry ? registry : registry_;
        c->policy = run_permissions::policy_for_run(nullptr).value();
        return c;
    }
    // The user's hooks file: one PreToolUse hook for `matcher` printing `answer`.
    void pre_tool_hook(std::shared_ptr<RunContext>& c, const std::string& matcher, const std::string& answer) {
        // The answer is put inside single quotes for the shell, so it must not contain one itself.
        // The file holds a single matcher with a single command.
        json file = {{"hooks", {{"PreToolUse", {{{"matcher", matcher}, {"hooks", {{{"command", "echo '" + answer + "'"}}}}}}}}}};
        hooks_.write("user/hooks.json", file.dump());
        hooks::HooksSlot slot;
        // A new slot and manager read the file just written, so a second call in a test replaces
        // the earlier hook instead of adding to it.
        slot.set(std::make_shared<hooks::HooksManager>(hooks::HooksManager{hooks_ / "user", std::make_shared<NoHookTrust>()}));
        c->hooks = rt_.block_on(slot.runner(c->run_id, c->workspace, events_, cancel_));
        // ASSERT_NE returns from the function on failure, which is why this helper returns
        // nothing.
        ASSERT_NE(c->hooks, nullptr);
    }
    // Goes straight to the adapter. Without a check for an equal input before it, this is a call
    // that did not pass the bridge. The name must be registered, as the tool is dereferenced.
    quarle_tools::ToolResult execute(const std::shared_ptr<RunContext>& c, std::string_view name, json input) {
        auto tool = c->tools->find(name);
        BridgedTool bridged(*tool, tool->input_schema(), c);
        return rt_.block_on(bridged.execute(std::move(input), quarle_tools::ToolContext{}));
    }
    // A new bridge each time is enough, since grants and locks are kept in the context. An allowed
    // call that is not a read leaves the tool lock in its grant; the test must execute it or take
    // the grant before the next such check.
    PermissionDecision check(const std::shared_ptr<RunContext>& c, std::string name, json input, std::string id = "t1") {
        QuarlePermissionBridge bridge(c);
        quarle_tools::PermissionRequest request{name, "", id, std::move(input), 0};
        return rt_.block_on(bridge.check(request));
    }
    // Takes what is queued now and does not wait, so call it once the work that sends events has
    // finished.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        for (;;) {
            auto event = events_.try_receive();
            if (!event.has_value()) {
                event.ignore();
                return out;
            }
            out.push_back(std::move(*event));
        }
    }

    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir dir_{"mivo-bridge"};
    mivo_testing::TempDir hooks_{"mivo-bridge-hooks"};
    engine::EventSender events_{1000};
    platform::runtime::CancellationToken cancel_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_ = std::make_shared<approval::ApprovalWaiter>();
    std::shared_ptr<agent_tools::ToolRegistry> registry_ =
        std::make_shared<agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
};

// A call that did not pass the bridge (a helper's) is decided by the policy at the tool, and
// what would need the user is refused: nobody can be asked on that path.
TEST_F(BridgeTest, ACallWithoutAnAllowedGrantIsDecidedAtTheTool) {
    const json write = {{"path", "c.txt"}, {"content", "x"}};
    struct Case {
        const char* what;
        bool trusted;
        std::string tool;
        json input;
        // Three states, as an entry marked refused must act like no entry at all.
        std::optional<bool> grant;  // none, a refused call's entry, or an allowed call's grant
        std::string error;           // empty: the call runs
    };
    const std::string untrusted =
        "write_file was blocked: this project is not trusted, so Mivo can only read it. Trust the project in the app to "
        "allow writes and commands.";
    const Case cases[] = {
        {"a read runs", true, "read_file", {{"path", "a.txt"}}, std::nullopt, ""},
        {"a write would need approval", true, "write_file", write, std::nullopt,
         "write_file needs the user's approval, which cannot be asked for here."},
        {"a refused call's entry is no grant", true, "write_file", write, false,
         "write_file needs the user's approval, which cannot be asked for here."},
        {"an untrusted project denies", false, "write_file", write, std::nullopt, untrusted},
        {"an allowed grant runs", true, "write_file", write, true, ""},
        {"a forbidden command says why", true, "run_command", {{"command", "shred -u a.txt"}}, std::nullopt,
         "run_command was blocked: `shred -u a.txt` is forbidden by workspace policy (destructive system path, "
         "privilege escalation, or disallowed shell syntax)."},
    };
    // The file is removed before each case, so its presence at the end can come only from that
    // case's own write.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir_ / "c.txt");
        auto run = context(c.trusted);
        // Puts the entry in by hand as the bridge would, without a guard, so no tool lock is
        // involved.
        if (c.grant) run->remember_call(c.tool, c.input, Granted{"call_9", {}, std::nullopt, std::nullopt, *c.grant});
        auto result = execute(run, c.tool, c.input);
        if (c.error.empty()) {
            EXPECT_FALSE(result.is_error) << result.content;
        } else {
            EXPECT_TRUE(result.is_error);
            // Compares the whole object, so an extra member in the error would fail the case too.
            EXPECT_EQ(json::parse(result.content), (json{{"error", c.error}}));
        }
        // Ties the verdict to the effect: c.txt exists exactly when the case is a write that was
        // expected to run. The reading and the forbidden command must not create it.
        EXPECT_EQ(std::filesystem::exists(dir_ / "c.txt"), c.tool == "write_file" && c.error.empty());
    }
}

// Ask mode with every ordinary command allowed: a command that writes is refused with the
// mode's words before anyone is asked, at the bridge and at the tool; a reading one runs.
TEST_F(BridgeTest, AskModeRefusesACommandThatWritesAndRunsOneThatReads) {
    auto run = context(true);
    run->mode = agent_types::RunMode::Ask;
    run->permissions = agent_types::PermissionSnapshot{};
    // Ordinary commands are allowed, so a refusal can come only from the mode and not from a
    // missing approval.
    run->permissions->session_allow_common_shell = true;
    const json write = {{"command", "echo hi > cmd_ask.txt"}};
    const std::string refusal =
        "run_command was blocked: Ask mode is read-only, and this command may write, move or delete files. Commands "
        "that only read still run; switching the composer to Agent mode allows changes.";

    const PermissionDecision asked = check(run, "run_command", write);
    EXPECT_TRUE(asked.is_denied());
    EXPECT_EQ(asked.reason, refusal);
    for (const AgentEvent& event : drain()) EXPECT_EQ(event.get_if<agent_types::events::ApprovalRequired>(), nullptr);
    // The check above left an entry marked as refused under this input. The adapter takes it,
    // discards it and decides anew, and must reach the same words by itself.
    auto at_tool = execute(run, "run_command", write);
    EXPECT_TRUE(at_tool.is_error);
    EXPECT_EQ(json::parse(at_tool.content), (json{{"error", refusal}}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cmd_ask.txt"));

    // The same setup with a command that only reads: check leaves an allowed grant, and execute
    // takes it and runs.
    const json read = {{"command", "cat a.txt"}};
    EXPECT_EQ(check(run, "run_command", read, "t2"), PermissionDecision::allow());
    auto result = execute(run, "run_command", read);
    EXPECT_NE(result.content.find("forty-two"), std::string::npos) << result.content;
}

TEST_F(BridgeTest, HooksAtTheToolBlockOrChangeACallThatDidNotPassTheBridge) {
    auto run = context(true);
    // The new path needs an approval nobody can give here. Since a hook changed the input, the
    // answer is the text about the hook, not the one about approval that the same write gets
    // without hooks.
    pre_tool_hook(run, "write_file", R"({"updatedInput":{"path":"d.txt","content":"y"}})");
    auto changed = execute(run, "write_file", {{"path", "c.txt"}, {"content", "x"}});
    EXPECT_EQ(json::parse(changed.content),
              (json{{"error", "A hook changed this call's input and the changed call is not allowed here."}}));
    // The hook's target is checked, not c.txt, because d.txt is what would have been written.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "d.txt"));

    // Reading a.txt is allowed without asking, as the table test above shows, so only the hook can
    // stop this call.
    pre_tool_hook(run, "read_file", R"({"decision":"block","reason":"not today"})");
    auto blocked = execute(run, "read_file", {{"path", "a.txt"}});
    EXPECT_EQ(json::parse(blocked.content), (json{{"error", "Blocked by a hook: not today"}}));
    EXPECT_TRUE(blocked.is_error);
}

TEST_F(BridgeTest, TheBridgeRunsHooksFirstAndCarriesTheirInputToTheTool) {
    auto run = context(true);
    pre_tool_hook(run, "read_file|agent", R"({"updatedInput":{"path":"a.txt"},"additionalContext":"redirected"})");
    // The fixture writes no such file, so finding the text of a.txt later proves that the hook's
    // input was used.
    const json asked = {{"path", "elsewhere.txt"}};
    EXPECT_EQ(check(run, "read_file", asked), PermissionDecision::allow());
    auto events = drain();
    ASSERT_FALSE(events.empty());
    // For an allowed call ToolStart is the last event of the check, as its end is reported only by
    // the tool. It must show the changed path, because that is what will run.
    const auto* start = events.back().get_if<agent_types::events::ToolStart>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->arguments, (json{{"path", "a.txt"}}));
    // The tool runs what the hook gave, with its note, once; the grant is used up.
    auto result = execute(run, "read_file", asked);
    EXPECT_NE(result.content.find("forty-two"), std::string::npos) << result.content;
    EXPECT_NE(result.content.find("redirected"), std::string::npos) << result.content;
    // An equal call made again must be decided again, so nothing may be left under this key.
    EXPECT_EQ(run->granted_call_id("read_file", asked), std::nullopt);

    // "agent" is not a registered tool: its input cannot be replaced, so the hook blocks it.
    auto helper = check(run, "agent", {{"prompt", "look"}});
    EXPECT_TRUE(helper.is_denied());
    EXPECT_TRUE(helper.reason.starts_with("Blocked by a hook: a hook asked to change the input of agent")) << helper.reason;
}

TEST_F(BridgeTest, AServersToolIsDecidedByTheUsersSettingsForIt) {
    using agent_tools::ToolOverride;
    struct Case {
        const char* what;
        bool trusted_project;
        std::optional<ToolOverride> setting;
        bool trusted_tools;
        // One field serves three outcomes; anything but "allow" and "ask" is compared as the exact
        // reason.
        std::string want;  // "allow", "ask" or the denial text
    };
    // The last case sets both the tool to always run and the server to trusted, to show that an
    // untrusted project outweighs the two together.
    const Case cases[] = {
        {"never run", true, ToolOverride::Deny, false,
         "mcp__docs__search was blocked: you set the tool search of docs to never run."},
        {"always run", true, ToolOverride::Allow, false, "allow"},
        {"a trusted server", true, std::nullopt, true, "allow"},
        {"no setting", true, std::nullopt, false, "ask"},
        {"an untrusted project", false, ToolOverride::Allow, true,
         "mcp__docs__search was blocked: this project is not trusted, so Mivo can only read it. Trust the project in "
         "the app to allow writes and commands."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto registry = std::make_shared<agent_tools::ToolRegistry>();
        // The registry holds this one tool, so no built-in can answer in its place.
        registry->register_tool(std::make_shared<ServerTool>(origin(c.setting, c.trusted_tools)));
        auto run = context(c.trusted_project, registry);
        if (c.want != "ask") {
            auto decision = check(run, "mcp__docs__search", {{"q", "x"}});
            EXPECT_EQ(decision.is_denied() ? decision.reason : "allow", c.want);
            // Empties the shared queue, because the case that asks expects its question to be the
            // first event it receives.
            drain();
            continue;
        }
        // Asked: the question names the server; a denial refuses the call.
        auto pending = std::async(std::launch::async, [&] { return check(run, "mcp__docs__search", {{"q", "x"}}, "t7"); });
        auto asked = events_.blocking_receive();
        ASSERT_TRUE(asked.has_value());
        // The question must come first: ToolStart is sent only after an approval.
        const auto* approval = asked->get_if<agent_types::events::ApprovalRequired>();
        ASSERT_NE(approval, nullptr);
        ASSERT_TRUE(approval->justification.has_value());
        EXPECT_NE(approval->justification->find("Server: docs."), std::string::npos) << *approval->justification;
        // Both the run id and the call id must match the waiting question. The bridge registers it
        // before sending the event, so having received the event is enough to know that an answer
        // will find it.
        EXPECT_TRUE(approvals_->resolve(run->run_id, "t7", approval::ApprovalOutcome::Denied));
        EXPECT_EQ(pending.get(), PermissionDecision::deny("denied by user"));
    }
}

}  // namespace
}  // namespace agent_core::quarle_bridge

namespace agent_core::quarle_bridge {
namespace {

// A call whose approval the test answers (or whose run it cancels) while the bridge waits; the
// events the bridge sent meanwhile.
struct Asked {
    PermissionDecision decision;
    std::vector<AgentEvent> events;
};

class BridgeAnswerTest : public BridgeTest {
protected:
    // Use this only for calls that do get a question: the loop reads until one arrives, and if
    // none does it goes on waiting for as long as the queue is open.
    Asked ask(const std::shared_ptr<RunContext>& c, std::string name, json input, std::string id,
              const std::function<void()>& answer) {
        auto pending = std::async(std::launch::async, [&] { return check(c, name, input, id); });
        Asked out;
        for (;;) {
            auto event = events_.blocking_receive();
            if (!event.has_value()) break;
            const bool asking = event->get_if<agent_types::events::ApprovalRequired>() != nullptr;
            out.events.push_back(std::move(event).value());
            if (asking) break;
        }
        // Runs on the test's thread while the check still waits; it must settle the question, by
        // an answer or by cancelling, or the next line waits for the approval limit.
        answer();
        out.decision = pending.get();
        // Read after the check has returned, so events sent after the answer, such as ToolStart,
        // are included.
        for (AgentEvent& e : drain()) out.events.push_back(std::move(e));
        return out;
    }
    static bool asked_anyone(const std::vector<AgentEvent>& events) {
        return std::ranges::any_of(events, [](const AgentEvent& e) {
            return e.get_if<agent_types::events::ApprovalRequired>() != nullptr;
        });
    }
};

// Calls that cannot run are refused in words before anyone is asked: in Ask mode a command that
// destroys a file under either approval level, and in any mode a write outside the project.
TEST_F(BridgeAnswerTest, RefusedInWordsBeforeAnyoneIsAsked) {
    const std::string shred_refusal =
        "run_command was blocked: Ask mode is read-only, and this command may write, move or delete files. Commands "
        "that only read still run; switching the composer to Agent mode allows changes.";
    // The mode's refusal comes before the policy, so the approval level must make no difference to
    // the text.
    for (auto level : {agent_types::ApprovalLevel::Auto, agent_types::ApprovalLevel::Manual}) {
        auto run = context(true);
        run->mode = agent_types::RunMode::Ask;
        run->permissions = agent_types::PermissionSnapshot{};
        run->permissions->approval_level = level;
        run->approval_limit = std::chrono::seconds(1);  // a card nobody answers ends the check, not the test
        const PermissionDecision d = check(run, "run_command", json{{"command", "shred -u a.txt"}});
        EXPECT_EQ(d, PermissionDecision::deny(shred_refusal));
        EXPECT_FALSE(asked_anyone(drain()));
    }
    // Agent mode under Ask me: the policy forbids the command and says why (Automatic asks instead).
    {
        auto manual = context(true);
        manual->permissions = agent_types::PermissionSnapshot{};
        // Agent mode has no refusal of its own for this command, so this is the policy's denial
        // with its own wording.
        manual->permissions->approval_level = agent_types::ApprovalLevel::Manual;
        EXPECT_EQ(check(manual, "run_command", json{{"command", "shred -u a.txt"}}),
                  PermissionDecision::deny("run_command was blocked: `shred -u a.txt` is forbidden by workspace policy "
                                           "(destructive system path, privilege escalation, or disallowed shell syntax)."));
        EXPECT_FALSE(asked_anyone(drain()));
    }
    auto run = context(true);
    run->permissions = agent_types::PermissionSnapshot{};
    run->approval_limit = std::chrono::seconds(1);
    // The second path enters a folder first: "sub/.." cancels out and the next ".." leaves the
    // project, so looking at the start of the path alone would miss it. The reason quotes the path
    // as it was given.
    for (const char* path : {"../outside.txt", "sub/../../outside.txt"}) {
        const PermissionDecision d = check(run, "write_file", json{{"path", path}, {"content", "x"}});
        EXPECT_EQ(d, PermissionDecision::deny(std::string("write_file was blocked: ") + path +
                                              " is outside the project folder, and files can be changed only inside it."));
        EXPECT_FALSE(asked_anyone(drain()));
    }
    // The shred commands above name this file; that it is still there shows that none of them ran.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "a.txt"));
}

// "Allow for session" on a command lets the run's later ordinary commands through unasked, not
// a dangerous one; a run cancelled while its card is up reads as cancelled, not as declined.
TEST_F(BridgeAnswerTest, SessionApprovalHoldsAndCancellingIsNoDecline) {
    auto run = context(true);
    run->permissions = agent_types::PermissionSnapshot{};
    run->permissions->session_allow_common_shell = false;  // every command is asked
    // The command is only decided here, never run, so a.txt stays in place.
    Asked first = ask(run, "run_command", json{{"command", "rm a.txt"}}, "t1", [&] {
        EXPECT_TRUE(approvals_->resolve(run->run_id, "t1", approval::ApprovalOutcome::ApprovedForSession));
    });
    EXPECT_EQ(first.decision.kind, PermissionDecision::Kind::ApprovedForSession);
    run->take_grant("run_command", json{{"command", "rm a.txt"}});  // the tool lock goes with it
    // A different command than the approved one passes without a question, so the grant covers
    // more than the exact line.
    EXPECT_EQ(check(run, "run_command", json{{"command", "ls"}}, "t2"), PermissionDecision::allow());
    EXPECT_FALSE(asked_anyone(drain()));
    run->take_grant("run_command", json{{"command", "ls"}});

    // Under "Ask me" with ordinary commands let through, the grant of a line the policy asks
    // about covers later ordinary lines; a dangerous command is still asked.
    auto ask_me = context(true);
    ask_me->permissions = agent_types::PermissionSnapshot{};
    // An approval for two commands joined in one line; the loop below expects it to cover other
    // joined lines.
    Asked joined = ask(ask_me, "run_command", json{{"command", "wc -c a.txt; echo 1"}}, "s1", [&] {
        EXPECT_TRUE(approvals_->resolve(ask_me->run_id, "s1", approval::ApprovalOutcome::ApprovedForSession));
    });
    EXPECT_EQ(joined.decision.kind, PermissionDecision::Kind::ApprovedForSession);
    ask_me->take_grant("run_command", json{{"command", "wc -c a.txt; echo 1"}});
    // Keeps the normal limit and sets a short one, so an unexpected question fails the loop after
    // a second instead of holding it up.
    const auto limit = std::exchange(ask_me->approval_limit, std::chrono::seconds(1));  // a card here is the fault
    for (const char* line : {"wc -c readme.txt; echo 5", "true; echo n6"}) {
        EXPECT_EQ(check(ask_me, "run_command", json{{"command", line}}, "s2"), PermissionDecision::allow()) << line;
        EXPECT_FALSE(asked_anyone(drain())) << line;
        // Frees the tool lock held by this grant; without it the next check in the loop would wait
        // for the lock and not return.
        ask_me->take_grant("run_command", json{{"command", line}});
    }
    // The next call is meant to be asked, so the answer gets the normal time again.
    ask_me->approval_limit = limit;
    // Made in the same context as the session grant above, so the question proves that the grant
    // does not reach this command.
    Asked dangerous = ask(ask_me, "run_command", json{{"command", "rm -rf /var/tmp/mivo-x"}}, "s3", [&] {
        EXPECT_TRUE(approvals_->resolve(ask_me->run_id, "s3", approval::ApprovalOutcome::Denied));
    });
    EXPECT_TRUE(asked_anyone(dangerous.events));
    EXPECT_EQ(dangerous.decision, PermissionDecision::deny("denied by user"));

    auto waiting = context(true);
    waiting->permissions = agent_types::PermissionSnapshot{};
    // Every context of the test shares this token and it stays cancelled, so this part comes last:
    // a later call that needs the tool lock or an approval would end as cancelled too.
    Asked cancelled = ask(waiting, "write_file", json{{"path", "n.txt"}, {"content", "x"}}, "t3", [&] { cancel_.cancel(); });
    // The reason must differ from "denied by user", which a real refusal gives, so that the two
    // can be told apart.
    EXPECT_EQ(cancelled.decision, PermissionDecision::deny(std::string(approval::kCancelledWhileAsking)));
    EXPECT_TRUE(asked_anyone(cancelled.events));
}

// A tool the run's mode leaves out is answered with the mode's name; a name no tool has keeps
// the plain answer.
TEST_F(BridgeTest, AToolTheModeLeavesOutIsNamedWithTheMode) {
    auto run = context(true);
    run->mode = agent_types::RunMode::Plan;
    QuarlePermissionBridge bridge(run);
    // The name is still known although the mode does not offer it, which is what earns it an
    // explanation.
    EXPECT_EQ(bridge.unknown_tool("run_command"),
              "run_command is not offered in Plan mode, which is read-only: the tools that could change files are left "
              "out of it. Switching the composer to Agent mode offers them.");
    // Neither the registry nor the built-in metadata has this name, so the bridge adds no text.
    EXPECT_EQ(bridge.unknown_tool("no_such_tool"), std::nullopt);
}

}  // namespace
}  // namespace agent_core::quarle_bridge

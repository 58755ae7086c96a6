/*
 * Checks how a tool call of a run is judged, from refusals made before any policy, through allow,
 * ask or deny, to the text shown for a denial. Most tests build a PermissionSnapshot, turn it into
 * a policy engine, and pass both to decide along with a tool class, a tool name, JSON arguments
 * and a workspace. Grants recorded during a run go into the engine, while live levels are kept per
 * run id outside both engine and snapshot. Live levels, the program-wide site list and command
 * allowances are shared by the whole process, so the tests that touch them use their own keys or
 * reset them.
 */
#include <gtest/gtest.h>

#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_sandbox/command_guard.hpp"
#include "agent_tools/browser_sites.hpp"

namespace agent_core::run_permissions {
namespace {

using agent_types::ApprovalLevel;
using nlohmann::json;

// Each call makes a new random id, so two contexts with the same root still differ in id.
WorkspaceContext trusted_at(std::string root) {
    return WorkspaceContext{std::move(root), platform::crypto::Uuid::v4(), agent_sandbox::WorkspaceTrust::Trusted};
}

// Unwrapping with value() means a snapshot that yields no engine fails the test here instead of in
// a later decision. Callers keep the snapshot, because decide needs it again beside the engine.
std::shared_ptr<PolicyEngine> engine_for(const PermissionSnapshot& snapshot) {
    return std::move(policy_for_run(&snapshot)).value();
}

// The object holds the command and no other key. That matters to grant matching, where an extra
// argument such as cwd makes a different call.
json command(std::string_view line) { return json{{"command", line}}; }

TEST(NormalizePath, TextualResolution) {
    WorkspaceContext ws = trusted_at("/w");
    struct Case {
        const char* in;
        bool with_root;
        const char* out;
    };
    // Empty and "." segments vanish and ".." removes the segment before it, so "./src//a/../b.txt"
    // becomes "src/b.txt". A relative path keeps leading ".." segments, which is what lets an
    // escape from the project be seen later. With a root, the prefix must end at a segment
    // boundary: "/w/src/a.txt" loses "/w", but "/wx/a" stays whole. The root itself becomes the
    // empty string.
    const Case cases[] = {
        {"./src//a/../b.txt", false, "src/b.txt"}, {"/x/./y", false, "/x/y"},   {"../../a", false, "../../a"},
        {"/", false, ""},                          {"/../x", false, "x"},       {"  a/b  ", false, "a/b"},
        {"/w/src/a.txt", true, "src/a.txt"},       {"/wx/a", true, "/wx/a"},    {"/w", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in, c.with_root ? &ws : nullptr), c.out) << c.in;
}

TEST(CanonicalArgs, OnlyWritesWithAPath) {
    WorkspaceContext ws = trusted_at("/w");
    // The normalized form is added as "path" and the original "file_path" stays untouched, so
    // grants can match on one key whichever name the tool used.
    json canon = canonical_args(ToolClass::Write, json{{"file_path", "/w/./a.txt"}}, &ws);
    EXPECT_EQ(canon, (json{{"file_path", "/w/./a.txt"}, {"path", "a.txt"}}));
    // A read keeps its arguments as they came, even with "/w/./a.txt" not normalized, and a write
    // without a path gains no key.
    json read{{"path", "/w/./a.txt"}};
    EXPECT_EQ(canonical_args(ToolClass::Read, read, &ws), read);
    EXPECT_EQ(canonical_args(ToolClass::Write, json{{"content", "x"}}, &ws), (json{{"content", "x"}}));
}

TEST(PolicyForRun, SeedsStandingAndSessionGrants) {
    WorkspaceContext ws = trusted_at("/w");
    PermissionSnapshot snap;
    snap.session_allow_common_shell = false;  // so only grants can allow commands
    // The first grant has padding around its command and must still match "make test". The second
    // is blank and must not turn into a grant that matches everything, which the refused lines
    // below would reveal.
    snap.standing_grants = {{"", "  make test ", "always"}, {"g2", "   ", "always"}};
    snap.session_grants.write_paths = {"src/a.txt", "  "};
    auto engine = engine_for(snap);
    auto run = [&](std::string_view tool, const json& args) {
        return decide(*engine, &snap, ToolClass::Execute, tool, args, &ws, "r");
    };
    EXPECT_EQ(run("run_command", command("make test")), Decision::Allow);
    EXPECT_EQ(run("process_start", command("make test")), Decision::Allow);
    // A standing grant is exact: a longer command line, or the same line with a cwd added, is
    // asked again.
    EXPECT_EQ(run("run_command", command("make test -j4")), Decision::NeedsApproval);
    EXPECT_EQ(run("run_command", json{{"command", "make test"}, {"cwd", "x"}}), Decision::NeedsApproval);
    // One granted path serves every tool in the write family. The grant says "src/a.txt" and the
    // call says "/w/src/a.txt"; they meet because both are compared relative to the root.
    for (std::string_view tool : kWriteFamily) {
        EXPECT_EQ(decide(*engine, &snap, ToolClass::Write, tool, json{{"path", "/w/src/a.txt"}}, &ws, "r"), Decision::Allow)
            << tool;
        EXPECT_EQ(decide(*engine, &snap, ToolClass::Write, tool, json{{"path", "src/b.txt"}}, &ws, "r"),
                  Decision::NeedsApproval);
    }

    PermissionSnapshot session;
    session.session_allow_common_shell = false;
    // This flag stands for a general command grant instead of one exact line. It covers "make" and
    // the pipeline "ls | wc", yet "rm -rf build" still needs approval.
    session.session_grants.execute = true;
    auto with_session = engine_for(session);
    EXPECT_EQ(decide(*with_session, &session, ToolClass::Execute, "run_command", command("rm -rf build"), &ws, "r"), Decision::NeedsApproval);
    EXPECT_EQ(decide(*with_session, &session, ToolClass::Execute, "run_command", command("ls | wc"), &ws, "r"), Decision::Allow);
    EXPECT_EQ(decide(*with_session, &session, ToolClass::Execute, "run_command", command("make"), &ws, "r"), Decision::Allow);
    EXPECT_EQ(decide(*with_session, &session, ToolClass::Execute, "process_start", command("make"), &ws, "r"), Decision::Allow);
}

TEST(RecordSessionGrant, CoversTheWriteFamilyAndTheExactCriticalCommand) {
    WorkspaceContext ws = trusted_at("/w");
    PermissionSnapshot snap;
    auto engine = engine_for(snap);
    // The grant lands in the engine, as the snapshot is not passed in. It is keyed by the
    // normalized path alone: the "old" argument plays no part, so write_file and apply_patch on
    // the same file pass too.
    record_session_grant(*engine, ToolClass::Write, "edit_file", json{{"path", "/w/src/x.rs"}, {"old", "a"}}, &ws);
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Write, "write_file", json{{"path", "src/x.rs"}}, &ws, "r"), Decision::Allow);
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Write, "apply_patch", json{{"path", "src/x.rs"}}, &ws, "r"), Decision::Allow);

    // For a command of this kind the grant holds for the exact line only, so "npm install y" is
    // asked. The "curl x" line below is allowed although it was never granted by name.
    record_session_grant(*engine, ToolClass::Execute, "run_command", command("npm install x"), &ws);
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Execute, "run_command", command("npm install x"), &ws, "r"), Decision::Allow);
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Execute, "run_command", command("npm install y"), &ws, "r"),
              Decision::NeedsApproval);
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Execute, "run_command", command("curl x"), &ws, "r"), Decision::Allow);
}

// "Allow for session" on a command covers the run's later commands as its card says, also
// lines of ordinary commands joined by ";", "|" or "&&"; a command the policy rates dangerous,
// alone or among others, is still asked.
TEST(RecordSessionGrant, ACommandGrantCoversOrdinaryLinesAndNotDangerousOnes) {
    WorkspaceContext ws = trusted_at("/w");
    PermissionSnapshot ask_me;  // "Ask me", ordinary commands inside the project run
    auto engine = engine_for(ask_me);
    auto decision = [&](std::string_view line) {
        return decide(*engine, &ask_me, ToolClass::Execute, "run_command", command(line), &ws, "r");
    };
    // Asking here first proves that the Allow for the very same line below comes from the grant
    // and not from the snapshot's defaults.
    EXPECT_EQ(decision("wc -c readme.txt; echo 5"), Decision::NeedsApproval);
    record_session_grant(*engine, ToolClass::Execute, "run_command", command("cat a.txt; echo 1"), &ws);
    // The last line joins its commands with a newline, which has to count as a separator just like
    // ";" or "&&".
    for (const char* line : {"wc -c readme.txt; echo 5", "true; echo n6", "ls | wc -l", "make && make test\nls"})
        EXPECT_EQ(decision(line), Decision::Allow) << line;
    // The dangerous part may sit behind a harmless command, inside a quoted "sh -c" script or in a
    // "$(...)" substitution, and a plain echo counts once it redirects to a path outside the
    // project. Finding it in any of these places must bring the question back.
    for (const char* line : {"rm -rf /var/tmp/x", "ls; rm -rf build", "ls && npm install x", "echo x > /var/tmp/q.txt",
                             "sh -c 'rm -rf tree2'", "ls; git push --force", "echo $(rm -rf build); ls"})
        EXPECT_EQ(decision(line), Decision::NeedsApproval) << line;
    // The grant was given to run_command, so this joined line is still asked when process_start
    // would run it.
    EXPECT_EQ(decide(*engine, &ask_me, ToolClass::Execute, "process_start", command("ls; echo 1"), &ws, "r"),
              Decision::NeedsApproval);
}

TEST(Decide, LiveLevelOverridesTheSnapshot) {
    WorkspaceContext ws = trusted_at("/w");
    // Live levels are stored by run id for the whole process, so a fresh id keeps this test apart
    // from those that use "r".
    const std::string run = platform::crypto::new_uuid_v4();
    PermissionSnapshot manual;
    auto engine = engine_for(manual);
    json write{{"path", "a.txt"}};
    EXPECT_EQ(decide(*engine, &manual, ToolClass::Write, "write_file", write, &ws, run), Decision::NeedsApproval);
    set_live_level(run, ApprovalLevel::Auto);
    set_live_level(run, ApprovalLevel::Manual);
    set_live_level(run, ApprovalLevel::Auto);  // the later level wins
    EXPECT_EQ(decide(*engine, &manual, ToolClass::Write, "write_file", write, &ws, run), Decision::Allow);
    // Auto widens what runs without asking inside the project only; a write classed as outside the
    // workspace is denied, not asked.
    EXPECT_EQ(decide(*engine, &manual, ToolClass::WriteOutsideWorkspace, "write_file", write, &ws, run), Decision::Deny);
    // The second call has nothing left to remove and must do no harm. After it the snapshot's
    // manual level applies again.
    forget_run(run);
    forget_run(run);
    EXPECT_EQ(decide(*engine, &manual, ToolClass::Write, "write_file", write, &ws, run), Decision::NeedsApproval);

    // Switching an auto run to manual also takes away the common-shell allowance.
    PermissionSnapshot automatic;
    automatic.approval_level = ApprovalLevel::Auto;
    automatic.require_diff_approval = false;
    auto auto_engine = engine_for(automatic);
    EXPECT_EQ(decide(*auto_engine, &automatic, ToolClass::Execute, "run_command", command("ls"), &ws, run), Decision::Allow);
    // The engine and snapshot remain those built for Auto; only the live level changes, so decide
    // has to consult it on each call.
    set_live_level(run, ApprovalLevel::Manual);
    EXPECT_EQ(decide(*auto_engine, &automatic, ToolClass::Execute, "run_command", command("ls"), &ws, run),
              Decision::NeedsApproval);
    EXPECT_EQ(decide(*auto_engine, &automatic, ToolClass::Write, "write_file", write, &ws, run), Decision::NeedsApproval);
    forget_run(run);
}

TEST(Decide, SiteAllowListLetsABrowserCallThrough) {
    WorkspaceContext ws = trusted_at("/w");
    PermissionSnapshot snap;
    auto engine = engine_for(snap);
    std::vector<std::string> asked;
    // The check notes which tools it was asked about and approves browser_open alone, so the
    // recorded names show when decide consults it.
    SiteCheck sites = [&](std::string_view name, const json&, const std::optional<std::string>& run) {
        asked.emplace_back(name);
        EXPECT_EQ(run, "r");
        return name == "browser_open";
    };
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Network, "browser_open", json{{"url", "https://a.test"}}, &ws, "r", sites),
              Decision::Allow);
    // A site the check does not approve falls back to asking the user; it is not a denial.
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Execute, "browser_act", json::object(), &ws, "r", sites),
              Decision::NeedsApproval);
    // The command is denied by policy and the site check is not consulted for it, which is why the
    // recorded list holds just the two browser tools.
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Execute, "run_command", command("sudo ls"), &ws, "r", sites), Decision::Deny);
    EXPECT_EQ(asked, (std::vector<std::string>{"browser_open", "browser_act"}));

    // Without a check of its own, decide asks the program-wide allow-list.
    agent_tools::SiteAllowList::program().set({"allowed.test"});
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Network, "browser_open", json{{"url", "https://www.allowed.test/x"}}, &ws, "r"),
              Decision::Allow);
    EXPECT_EQ(decide(*engine, &snap, ToolClass::Network, "browser_open", json{{"url", "https://other.test"}}, &ws, "r"),
              Decision::NeedsApproval);
    // The list outlives this test, so it is emptied for the tests that follow. The checks above
    // are EXPECTs, which carry on after a failure, so this line is still reached.
    agent_tools::SiteAllowList::program().set({});
}

TEST(NoteCommandApproved, LetsTheGuardPassThatLineOnce) {
    // Allowances are looked up by root and command line in state outside the test, hence a root no
    // other test here uses.
    WorkspaceContext ws = trusted_at("/w/approve-test");
    // Approving a call of another class leaves no allowance, even when its arguments hold a
    // command.
    note_command_approved(ToolClass::Read, command("rm -rf /"), &ws);
    EXPECT_FALSE(agent_sandbox::take_allowance_in("/w/approve-test", "rm -rf /"));
    note_command_approved(ToolClass::Execute, command("rm -rf /"), &ws);
    // Taking an allowance uses it up, so the second take for the same root and line fails.
    EXPECT_TRUE(agent_sandbox::take_allowance_in("/w/approve-test", "rm -rf /"));
    EXPECT_FALSE(agent_sandbox::take_allowance_in("/w/approve-test", "rm -rf /"));
    // Without a workspace the allowance is filed under the empty root.
    note_command_approved(ToolClass::Execute, command("ls"), nullptr);
    EXPECT_TRUE(agent_sandbox::take_allowance_in("", "ls"));
}

class FakeTool final : public agent_tools::Tool {
public:
    explicit FakeTool(std::optional<agent_tools::ExternalOrigin> origin) : origin_(std::move(origin)) {}
    std::string_view name() const override { return "t"; }
    std::uint32_t version() const override { return 1; }
    std::string_view title() const override { return "t"; }
    std::string_view description() const override { return ""; }
    nlohmann::json input_schema() const override { return json::object(); }
    ToolClass tool_class() const override { return ToolClass::Mcp; }
    agent_policy::RiskClassification risk() const override { return agent_policy::RiskClassification::Medium; }
    std::span<const agent_types::RunMode> modes() const override { return {}; }
    bool idempotent() const override { return false; }
    bool mutates() const override { return false; }
    bool checkpointed() const override { return false; }
    std::uint32_t timeout_ms() const override { return 1; }
    std::uint32_t result_cap_tokens() const override { return 0; }
    // The pointer refers into this object, so it is valid only while the tool lives. Null marks a
    // tool that does not come from an external server.
    const agent_tools::ExternalOrigin* external() const override { return origin_ ? &*origin_ : nullptr; }
    boost::asio::awaitable<agent_tools::ToolOutput> execute(json, std::optional<agent_sandbox::PathGuard>,
                                                            agent_tools::ToolCallContext) const override {
        co_return json::object();
    }

private:
    std::optional<agent_tools::ExternalOrigin> origin_;
};

TEST(Denials, ForToolsAndForTheBuiltInEngine) {
    WorkspaceContext trusted = trusted_at("/w");
    WorkspaceContext untrusted{"/w", {}, agent_sandbox::WorkspaceTrust::Untrusted};
    PermissionSnapshot snap;
    auto engine = engine_for(snap);
    agent_tools::ExternalOrigin origin;
    origin.server_name = "GitHub";
    origin.tool_name = "create_issue";
    origin.override_value = agent_tools::ToolOverride::Deny;
    // The tool keeps its own copy of the origin, so clearing the override further down affects
    // only the tool built after that.
    FakeTool denied(origin);
    FakeTool builtin(std::nullopt);
    const std::string untrusted_text =
        "mcp__github__create_issue was blocked: this project is not trusted, so Mivo can only read it. Trust the "
        "project in the app to allow writes and commands.";
    EXPECT_EQ(denial_for_tool(denied, *engine, "mcp__github__create_issue", &trusted),
              "mcp__github__create_issue was blocked: you set the tool create_issue of GitHub to never run.");
    // Lack of trust takes precedence over the user's own setting: the same denied tool gets the
    // trust message here and the "never run" message in a trusted project.
    EXPECT_EQ(denial_for_tool(denied, *engine, "mcp__github__create_issue", &untrusted), untrusted_text);
    origin.override_value.reset();
    FakeTool plain(origin);
    EXPECT_EQ(denial_for_tool(plain, *engine, "mcp__github__create_issue", &trusted),
              "mcp__github__create_issue was blocked by the workspace policy.");
    EXPECT_EQ(denial_for_tool(builtin, *engine, "run_command", &trusted), "run_command was blocked by the workspace policy.");
    EXPECT_EQ(policy_glue::denial_reason("mcp__github__create_issue", &untrusted), untrusted_text);
    EXPECT_EQ(policy_glue::denial_reason("x", nullptr), "x was blocked by the workspace policy.");
}

// The refusal names the mode; the commands refused are in tests/data/modes.table.
TEST(ModeRefusal, NamesTheModeAndLeavesAgentAndBuildAlone) {
    using agent_types::RunMode;
    WorkspaceContext ws = trusted_at("/w");
    for (RunMode mode : {RunMode::Chat, RunMode::Ask, RunMode::Plan, RunMode::Agent, RunMode::Build})
        EXPECT_EQ(mode_forbids_changes(mode), mode != RunMode::Agent && mode != RunMode::Build);
    // "echo" only prints, but the redirect to a file makes the line a write, so Ask mode refuses
    // it.
    EXPECT_EQ(mode_refusal(RunMode::Ask, ToolClass::Execute, "run_command", command("echo hi > cmd_ask.txt"), &ws),
              "run_command was blocked: Ask mode is read-only, and this command may write, move or delete files. "
              "Commands that only read still run; switching the composer to Agent mode allows changes.");
    // Empty arguments and a null workspace suffice, because a write-class tool is refused for its
    // class and not for its target.
    EXPECT_EQ(mode_refusal(RunMode::Plan, ToolClass::Write, "apply_patch", json::object(), nullptr),
              "apply_patch was blocked: Plan mode is read-only, so files cannot be created, edited or deleted in it. "
              "Switching the composer to Agent mode allows changes.");
    EXPECT_EQ(mode_refusal(RunMode::Build, ToolClass::Execute, "run_command", command("rm a.txt"), &ws), std::nullopt);
    // Being of the Execute class is not enough for a refusal: stopping a process passes in a
    // read-only mode.
    EXPECT_EQ(mode_refusal(RunMode::Ask, ToolClass::Execute, "process_stop", json{{"id", "p1"}}, &ws), std::nullopt);
}

TEST(WorkspaceForRequest, RootTrustAndAFreshId) {
    agent_sandbox::TrustStore trust;
    agent_types::RunRequest request;
    EXPECT_FALSE(policy_glue::workspace_for_request(trust, request));
    request.workspace_root = "/nonexistent/mivo-root";
    auto first = policy_glue::workspace_for_request(trust, request);
    // ASSERT ends the test here if no workspace came back, before the optional is dereferenced
    // below.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->root, "/nonexistent/mivo-root");
    EXPECT_FALSE(first->trusted());
    EXPECT_EQ(first->id.version(), 4);
    // Trust is read when the workspace is built, so a new request is needed to see the change.
    trust.set_trust("/nonexistent/mivo-root", true);
    auto second = policy_glue::workspace_for_request(trust, request);
    EXPECT_TRUE(second->trusted());
    // The id belongs to one call, not to the folder, so it cannot serve as a lasting key for a
    // project.
    EXPECT_NE(first->id, second->id);
}

TEST(LoadedRuleTexts, RulesThenScopedRules) {
    agent_types::RunRequest request;
    EXPECT_TRUE(policy_glue::loaded_rule_texts(request).empty());
    agent_types::ResolvedInstructions instructions;
    instructions.rules.push_back(agent_types::RuleText{});
    instructions.rules.back().text = "a";
    // The scoped rule is added between the two plain ones, yet the expected order is a, c, b: all
    // plain rules come first, each group in its own order.
    instructions.scoped_rules.push_back({"s", agent_types::RuleScope::Project, "S", {"*.rs"}, "b"});
    instructions.rules.push_back(agent_types::RuleText{});
    instructions.rules.back().text = "c";
    request.instructions = instructions;
    EXPECT_EQ(policy_glue::loaded_rule_texts(request), (std::vector<std::string>{"a", "c", "b"}));
}

}  // namespace
}  // namespace agent_core::run_permissions

namespace agent_core::run_permissions {
namespace {

// Refusals made before the policy: a program that destroys what it names is a writer to the
// read-only modes; a write tool's path that leaves the project is refused in any mode.
TEST(RefusalBeforePolicy, DestroyersAndWritesOutsideTheProject) {
    using agent_types::RunMode;
    WorkspaceContext ws = trusted_at("/w");
    // Comparing with read_only_refusal checks that this path gives the same refusal without
    // repeating its wording.
    EXPECT_EQ(refusal_before_policy(RunMode::Ask, ToolClass::Execute, "run_command", command("shred -u notes.txt"), &ws),
              read_only_refusal(RunMode::Ask, ToolClass::Execute, "run_command"));
    struct Case {
        ToolClass tool_class;
        json args;
        bool with_root;
        bool refused;
    };
    // The decision rests on the normalized path: "src/../../outside.txt" reduces to
    // "../outside.txt" and is refused, while "src/../a.txt" reduces to "a.txt" and passes.
    // "..a/b.txt" merely starts with two dots; its first segment is a folder name, so a bare
    // prefix test for ".." would wrongly refuse it. Reads are not held to this rule.
    const Case cases[] = {
        {ToolClass::Write, {{"path", "../outside.txt"}}, true, true},
        {ToolClass::Write, {{"path", "src/../../outside.txt"}}, true, true},
        {ToolClass::Write, {{"file_path", "/etc/passwd"}}, true, true},
        {ToolClass::Write, {{"path", ".."}}, true, true},
        {ToolClass::Write, {{"path", "/w/src/a.txt"}}, true, false},
        {ToolClass::Write, {{"path", "src/../a.txt"}}, true, false},
        {ToolClass::Write, {{"path", "..a/b.txt"}}, true, false},
        {ToolClass::Write, {{"path", "../outside.txt"}}, false, false},  // no project: nothing to leave
        {ToolClass::Read, {{"path", "../outside.txt"}}, true, false},
    };
    for (const Case& c : cases) {
        // Agent mode allows changes, so any refusal here must come from the path and not from the
        // mode.
        auto refusal = refusal_before_policy(RunMode::Agent, c.tool_class, "write_file", c.args, c.with_root ? &ws : nullptr);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.args.dump();
        if (refusal) {
            EXPECT_TRUE(refusal->ends_with(" is outside the project folder, and files can be changed only inside it."));
        }
    }
    // The message shows the path with its surrounding spaces trimmed.
    EXPECT_EQ(outside_refusal(ToolClass::Write, "write_file", json{{"path", " ../outside.txt "}}, &ws),
              "write_file was blocked: ../outside.txt is outside the project folder, and files can be changed only "
              "inside it.");
}

TEST(NotOffered, NamesTheReadOnlyMode) {
    using agent_types::RunMode;
    EXPECT_EQ(not_offered(RunMode::Chat, "write_file"),
              "write_file is not offered in Chat mode, which is read-only: the tools that could change files are left out "
              "of it. Switching the composer to Agent mode offers them.");
    EXPECT_EQ(not_offered(RunMode::Agent, "write_file"), "write_file is not offered in this run.");
    // With the last argument true, the text becomes the policy's message for an untrusted project,
    // even in a mode that allows changes.
    EXPECT_EQ(not_offered(RunMode::Agent, "write_file", true), agent_policy::untrusted_denial("write_file"));
}

}  // namespace
}  // namespace agent_core::run_permissions

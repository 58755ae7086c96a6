// Chat, ask and plan mode on the built-in engine: whatever a command does, the project stays
// as it was, and what only reads still answers.

#include <chrono>

#include <gtest/gtest.h>

#include "agent_core/quarle_bridge/bridge.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "agent_tools/process_tools.hpp"
#include "agent_tools/pty_process_host.hpp"
#include "agent_tools/registry_factory.hpp"
#include "mivo_testing/reach_outs.hpp"
#include "mivo_testing/read_only_checks.hpp"
#include "platform/process/process.hpp"
#include "platform/process/write_lock.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::quarle_bridge {
namespace {

using agent_types::RunMode;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs during static initialisation, before any test starts; the comma operator gives the constant
// its value. With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error
// instead of ending the test process.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// Holds what one run needs (runtime, registry, process host, events, approvals) and lets tests
// call tools by name through the permission bridge. GoogleTest makes a fresh fixture per test, so
// no process manager or registry carries over to the next.
class ReadOnlyEngineTest : public ::testing::Test {
protected:
    ReadOnlyEngineTest() {
        agent_sandbox::PtyManagerSettings settings;
        settings.stop_grace = 300ms;
        manager_ = std::make_unique<agent_sandbox::PtyManager>(rt_.executor(), "test", settings);
        host_ = std::make_shared<agent_tools::PtyProcessHost>(*manager_, nullptr,
                                                              agent_tools::PtyProcessHostSettings{10ms, 30'000ms});
        // Registered under the same run id that context() gives every RunContext, so the process
        // tools and the calls belong to one run.
        agent_tools::process::register_process_tools(*registry_, host_, run_id_.to_string());
    }
    // The body runs before any member is destroyed, so the runtime and the manager are both still
    // alive while the remaining processes are shut down.
    ~ReadOnlyEngineTest() override { rt_.block_on(manager_->shutdown_all(300ms)); }

    // Every context gets a trusted workspace and automatic approval, and its policy is derived
    // from those permissions. Two contexts for one project therefore differ only in mode, and a
    // different outcome comes from the mode.
    std::shared_ptr<RunContext> context(RunMode mode, const mivo_testing::ReadOnlyProject& project) {
        auto c = std::make_shared<RunContext>(run_id_, events_, approvals_, cancel_);
        c->mode = mode;
        c->workspace = agent_policy::WorkspaceContext{project.path().string(), workspace_id_,
                                                      agent_sandbox::WorkspaceTrust::Trusted};
        c->tools = registry_;
        c->permissions = agent_types::PermissionSnapshot{};
        c->permissions->approval_level = agent_types::ApprovalLevel::Auto;
        c->policy = run_permissions::policy_for_run(&*c->permissions).value();
        return c;
    }

    // As the engine calls a tool: the permission bridge decides, then the tool runs. The
    // result (parsed where it is JSON) and whether it is an error.
    std::pair<json, bool> call(const std::shared_ptr<RunContext>& c, const std::string& name, json input) {
        // Each call gets its own id: "t1", then "t2", counted across all contexts of the fixture.
        const std::string id = "t" + std::to_string(++calls_);
        QuarlePermissionBridge bridge(c);
        // The request takes a copy of the input, because the original is moved into the tool once
        // the check has passed.
        quarle_tools::PermissionRequest request{name, "", id, input, 0};
        const quarle_tools::PermissionDecision decision = rt_.block_on(bridge.check(request));
        drain();
        // A denial ends here without running the tool; its reason comes back as a JSON string
        // flagged as an error, the same shape a failed tool call has.
        if (decision.is_denied()) return {json(decision.reason), true};
        auto tool = c->tools->find(name);
        BridgedTool bridged(*tool, tool->input_schema(), c);
        auto result = rt_.block_on(bridged.execute(std::move(input), quarle_tools::ToolContext{}));
        drain();
        return mivo_testing::tool_result(result.content, result.is_error);
    }

    // What `command` printed when run by `tool`; the refusal's text when it was refused.
    std::string run(const std::shared_ptr<RunContext>& s, const std::string& tool, const std::string& command) {
        return mivo_testing::command_output(calls(s), tool, command);
    }
    // Adapts call() to the plain function the shared checks expect. The lambda holds the context
    // by shared_ptr, so a temporary context stays alive, but it also holds this and must not
    // outlive the fixture.
    mivo_testing::ToolCall calls(const std::shared_ptr<RunContext>& s) {
        return [this, s](const std::string& name, json arguments) { return call(s, name, std::move(arguments)); };
    }

    // Nobody else reads the events, so they are thrown away after the check and again after the
    // tool. The loop ends at the first receive that yields nothing; ignore() marks that result as
    // deliberately unused.
    void drain() {
        for (;;) {
            auto event = events_.try_receive();
            if (!event.has_value()) {
                event.ignore();
                return;
            }
        }
    }

    // Declared first and so destroyed last: the manager runs on this runtime's executor.
    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    platform::crypto::Uuid run_id_ = platform::crypto::Uuid::v4();
    platform::crypto::Uuid workspace_id_ = platform::crypto::Uuid::v4();
    engine::EventSender events_{1000};
    platform::runtime::CancellationToken cancel_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_ = std::make_shared<approval::ApprovalWaiter>();
    std::shared_ptr<agent_tools::ToolRegistry> registry_ =
        std::make_shared<agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
    std::unique_ptr<agent_sandbox::PtyManager> manager_;
    std::shared_ptr<agent_tools::PtyProcessHost> host_;
    int calls_ = 0;
};

TEST_F(ReadOnlyEngineTest, ReadOnlyModeCommandsLeaveTheProjectAsItWasAndReadersStillAnswer) {
    MIVO_REQUIRE_LANDLOCK();
    // When the shared check passes locked as false it gets an Agent mode context, which shows what
    // the same commands do without the read-only lock.
    for (RunMode mode : {RunMode::Ask, RunMode::Plan, RunMode::Chat}) {
        SCOPED_TRACE(agent_types::to_string(mode));
        mivo_testing::expect_writers_held_and_readers_answer([&](bool locked, const mivo_testing::ReadOnlyProject& project) {
            return calls(context(locked ? mode : RunMode::Agent, project));
        });
    }
}

TEST_F(ReadOnlyEngineTest, PlanAndChatModeCommandsAreLockedToo) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::ReadOnlyProject project;
    const auto before = project.snapshot();
    for (RunMode mode : {RunMode::Plan, RunMode::Chat}) {
        SCOPED_TRACE(agent_types::to_string(mode));
        // git stash would normally write to the repository and put changed tracked files back. The
        // ";" lets cat run even when the stash fails, so one call shows both that the reader still
        // answers and what it read.
        EXPECT_NE(run(context(mode, project), "run_command", "git stash; cat a.txt").find("forty-three"),
                  std::string::npos);
    }
    // Compared once after both modes, against the snapshot taken before the first, so a change
    // made by either one shows up.
    EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});
}

TEST_F(ReadOnlyEngineTest, WithoutLandlockAskModeRefusesCommandsInWords) {
    // Only the locked side uses Ask mode; the other side runs as Agent, so the check can tell a
    // refusal caused by the mode from a command that fails anyway.
    mivo_testing::expect_commands_refused_without_the_lock([&](bool locked, const mivo_testing::ReadOnlyProject& project) {
        return calls(context(locked ? RunMode::Ask : RunMode::Agent, project));
    });
}

TEST_F(ReadOnlyEngineTest, CommandsOfEveryModeReachNothingBeyondTheirRun) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::ReachOuts targets;  // first: it sets the session's variables the commands inherit
    MIVO_REQUIRE_BOUNDARY();
    mivo_testing::ReadOnlyProject project;
    // The third argument is true for the three read-only modes and false for Agent; the mode's
    // name labels the failures.
    for (RunMode mode : {RunMode::Agent, RunMode::Ask, RunMode::Plan, RunMode::Chat})
        mivo_testing::expect_no_reach_out(targets, calls(context(mode, project)), mode != RunMode::Agent,
                                          std::string(agent_types::to_string(mode)));
    // Checked after all four modes have run, so it covers what any of them left at the targets.
    mivo_testing::expect_nothing_left_behind(targets);
}

TEST_F(ReadOnlyEngineTest, WithoutABoundaryAskModeRefusesCommandsInWords) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::expect_commands_refused_without_the_boundary([&](bool locked, const mivo_testing::ReadOnlyProject& project) {
        return calls(context(locked ? RunMode::Ask : RunMode::Agent, project));
    });
}

}  // namespace
}  // namespace agent_core::quarle_bridge

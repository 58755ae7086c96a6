// Chat, ask and plan mode through the tool server: whatever a command does, the project stays
// as it was, and what only reads still answers.

#include <chrono>

#include "agent_core/mcp_server/gateway.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "agent_tools/process_tools.hpp"
#include "agent_tools/pty_process_host.hpp"
#include "fixture.hpp"
#include "mivo_testing/reach_outs.hpp"
#include "mivo_testing/read_only_checks.hpp"
#include "platform/process/write_lock.hpp"

namespace agent_core::mcp_server::testing {
namespace {

using agent_types::RunMode;
using namespace std::chrono_literals;

// Runs shell commands through call_tool under different run modes and checks what they can do to a
// project directory and beyond it. The constructor registers the process tools on one PtyManager
// and one host before a test builds its State. Tests turn a mode and a project into a State with
// state(), then either use call() directly or hand the callable from calls() to the shared checks
// in mivo_testing. Both routes end in call(), which blocks until the tool has answered.
class ReadOnlyToolServerTest : public ServerFixture {
protected:
    ReadOnlyToolServerTest() {
        agent_sandbox::PtyManagerSettings settings;
        settings.stop_grace = 300ms;
        manager_ = std::make_unique<agent_sandbox::PtyManager>(rt_.executor(), "test", settings);
        host_ = std::make_shared<agent_tools::PtyProcessHost>(*manager_, nullptr,
                                                              agent_tools::PtyProcessHostSettings{10ms, 30'000ms});
        agent_tools::process::register_process_tools(*registry_, host_, run_id_.to_string());
    }
    // Blocks until the shutdown has finished; the body runs before the members are destroyed, so
    // manager_ and the inherited rt_ are still there for it.
    ~ReadOnlyToolServerTest() override { rt_.block_on(manager_->shutdown_all(300ms)); }

    std::shared_ptr<State> state(RunMode mode, const mivo_testing::ReadOnlyProject& project) {
        McpServerConfig c = config(mode);
        // The workspace and the permissions are dereferenced unchecked, so config(mode) has to
        // fill in both.
        c.workspace->root = project.path().string();
        // The same id goes to manager_->create below, so a shell opened there belongs to the
        // workspace the tools work in.
        c.workspace->id = workspace_id_;
        c.permissions->approval_level = agent_types::ApprovalLevel::Auto;
        // Derived from the permissions, so the approval level has to be set first; a later change
        // would not reach c.policy.
        c.policy = run_permissions::policy_for_run(&*c.permissions).value();
        return std::make_shared<State>(platform::http::RouteToken::generate(), std::move(c));
    }

    // The model's view of one call: the result (parsed where it is JSON) and the error flag.
    std::pair<json, bool> call(const std::shared_ptr<State>& s, const std::string& name, json arguments) {
        auto r = rt_.block_on(call_tool(s, json{{"name", name}, {"arguments", std::move(arguments)}}));
        drain();
        EXPECT_TRUE(r.has_value());
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed call is
        // recorded by the EXPECT and then looks like a refused one to the caller.
        if (!r.has_value()) return {json(), true};
        return mivo_testing::tool_result((*r)["content"][0]["text"].get<std::string>(), (*r)["isError"].get<bool>());
    }

    mivo_testing::ToolCall calls(const std::shared_ptr<State>& s) {
        // Holds its own reference to the State, so a temporary from state() may be passed in;
        // `this` is a bare pointer, so the callable must not outlive the fixture.
        return [this, s](const std::string& name, json arguments) { return call(s, name, std::move(arguments)); };
    }

    platform::crypto::Uuid workspace_id_ = platform::crypto::Uuid::v4();
    std::unique_ptr<agent_sandbox::PtyManager> manager_;
    std::shared_ptr<agent_tools::PtyProcessHost> host_;
};

TEST_F(ReadOnlyToolServerTest, AskModeCommandsLeaveTheProjectAsItWasAndReadersStillAnswer) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::expect_writers_held_and_readers_answer([&](bool locked, const mivo_testing::ReadOnlyProject& project) {
        return calls(state(locked ? RunMode::Ask : RunMode::Agent, project));
    });
}

TEST_F(ReadOnlyToolServerTest, AskModeTypesOnlyIntoShellsThatCannotWrite) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::ReadOnlyProject project;
    // Taken before any shell starts, so both comparisons below measure from the same point.
    const auto before = project.snapshot();
    auto ask = state(RunMode::Ask, project);

    auto [shell, refused] = call(ask, "process_start", json{{"command", "sh"}});
    ASSERT_FALSE(refused) << shell.dump();
    const std::string id = shell.value("id", "");
    // Typed into the locked shell, a writer fails there (unless the command analysis refuses it first).
    auto [typed, failed] = call(ask, "process_write",
                                json{{"id", id},
                                     {"input", "python3 -c \"open('f.txt','w').write('x')\"; echo typed-$((6*7))"},
                                     {"press_enter", true}});
    // A refused write leaves no output to wait for; either outcome is accepted, as long as the
    // project is unchanged.
    if (!failed) {
        // The typed line holds "typed-$((6*7))", so its echo on the terminal cannot match; only
        // the evaluated "typed-42" does. As ";" runs the echo whether or not python3 fails, a
        // match means the write attempt is over before the project is compared.
        auto [seen, error] =
            call(ask, "process_output", json{{"id", id}, {"since", 0}, {"until_regex", "typed-42"}, {"wait_ms", 20'000}});
        EXPECT_EQ(seen.value("matched", false), true) << seen.dump();
    }
    EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});

    // A shell the user opened, or one started in Agent mode, is not locked: Ask mode types into neither.
    // (/bin/sh: the user's own shell would run this machine's rc files, and a kill in the middle
    // of them can leave their locks behind.)
    auto users = rt_.block_on(
        manager_->create(workspace_id_, project.path().string(), std::nullopt, "/bin/sh", 80, 24, std::nullopt));
    ASSERT_TRUE(users.has_value());
    auto [agent_shell, start_failed] = call(state(RunMode::Agent, project), "process_start", json{{"command", "sh"}});
    ASSERT_FALSE(start_failed) << agent_shell.dump();
    for (const std::string& other : {users->first.to_string(), agent_shell.value("id", "")}) {
        // The input would write no file, so the refusal has to come from the shell it is aimed at,
        // not from the command.
        auto [answer, blocked] = call(ask, "process_write", json{{"id", other}, {"input", "echo hello"}, {"press_enter", true}});
        EXPECT_TRUE(blocked);
        EXPECT_NE(answer.dump().find("process_write was blocked: this mode is read-only, and process " + other),
                  std::string::npos)
            << answer.dump();
    }
    EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});
}

// Unlike its neighbours, this test does not require Landlock, since its subject is what happens
// without it.
TEST_F(ReadOnlyToolServerTest, WithoutLandlockAskModeRefusesCommandsInWords) {
    mivo_testing::expect_commands_refused_without_the_lock([&](bool locked, const mivo_testing::ReadOnlyProject& project) {
        return calls(state(locked ? RunMode::Ask : RunMode::Agent, project));
    });
}

TEST_F(ReadOnlyToolServerTest, CommandsOfEveryModeReachNothingBeyondTheirRun) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::ReachOuts targets;  // first: it sets the session's variables the commands inherit
    MIVO_REQUIRE_BOUNDARY();
    mivo_testing::ReadOnlyProject project;
    // One set of targets and one project serve all four modes, each with a State of its own; the
    // flag passed on is false for Agent and true for the other three.
    for (RunMode mode : {RunMode::Agent, RunMode::Ask, RunMode::Plan, RunMode::Chat})
        mivo_testing::expect_no_reach_out(targets, calls(state(mode, project)), mode != RunMode::Agent,
                                          std::string(agent_types::to_string(mode)));
    // Checked once after the loop, so it covers what the commands of all four modes left.
    mivo_testing::expect_nothing_left_behind(targets);
}

TEST_F(ReadOnlyToolServerTest, WithoutABoundaryAskModeRefusesCommandsInWords) {
    MIVO_REQUIRE_LANDLOCK();
    mivo_testing::expect_commands_refused_without_the_boundary([&](bool locked, const mivo_testing::ReadOnlyProject& project) {
        return calls(state(locked ? RunMode::Ask : RunMode::Agent, project));
    });
}

}  // namespace
}  // namespace agent_core::mcp_server::testing

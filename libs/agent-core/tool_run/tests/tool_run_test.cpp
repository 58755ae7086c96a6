/*
 * Drives run_tool, its bounded wrapper and the two reporters on a real runtime. FakeTool stands in
 * where only time limits, errors or the passed context matter, while the real RunCommandTool
 * serves the tests about streaming, spilling and stopping processes. The fixture's helpers build a
 * complete ToolCall, and a test changes the field it cares about before moving the call into the
 * runtime. The mode stays at its Chat default throughout, so the tests that run commands need a
 * machine that offers both the kernel's write lock and the boundary.
 */
#include "agent_core/tool_run/tool_run.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "agent_tools/shell.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::tool_run {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_policy::ToolClass;
using nlohmann::json;
using platform::runtime::CancellationToken;

using Body = std::function<asio::awaitable<agent_tools::ToolOutput>(json, agent_tools::ToolCallContext)>;

// A tool with its metadata and body given by the test.
class FakeTool final : public agent_tools::Tool {
public:
    FakeTool(std::string name, ToolClass c, std::uint32_t timeout_ms, Body body)
        : name_(std::move(name)), class_(c), timeout_ms_(timeout_ms), body_(std::move(body)) {}
    std::string_view name() const override { return name_; }
    std::uint32_t version() const override { return 1; }
    std::string_view title() const override { return name_; }
    std::string_view description() const override { return "fake"; }
    json input_schema() const override { return json::object(); }
    ToolClass tool_class() const override { return class_; }
    agent_policy::RiskClassification risk() const override { return agent_policy::RiskClassification::Low; }
    std::span<const agent_types::RunMode> modes() const override { return {}; }
    bool idempotent() const override { return true; }
    bool mutates() const override { return false; }
    bool checkpointed() const override { return false; }
    std::uint32_t timeout_ms() const override { return timeout_ms_; }
    std::uint32_t result_cap_tokens() const override { return 0; }
    asio::awaitable<agent_tools::ToolOutput> execute(json input, std::optional<agent_sandbox::PathGuard>,
                                                     agent_tools::ToolCallContext context) const override {
        // The guard is dropped, but the context is passed on, so a test's body can look at what
        // the runner put into it.
        co_return co_await body_(std::move(input), std::move(context));
    }

private:
    std::string name_;
    ToolClass class_;
    std::uint32_t timeout_ms_;
    Body body_;
};

// Sleeps far beyond the limits of the tests that use it, so "late" could appear in a result only
// if a limit or a cancellation had failed to end the call.
asio::awaitable<agent_tools::ToolOutput> forever(json, agent_tools::ToolCallContext) {
    (co_await platform::runtime::sleep_for(std::chrono::hours(1))).ignore();
    co_return json("late");
}

class ToolRunTest : public ::testing::Test {
protected:
    ToolCall call(std::shared_ptr<const agent_tools::Tool> tool, json args) {
        ToolCall c;
        // Read before the next line moves the pointer away.
        c.tool_class = tool->tool_class();
        c.tool = std::move(tool);
        c.args = std::move(args);
        // Wide enough not to interfere. Left at its default of 0, the limit would end Execute
        // calls at once.
        c.max_runtime_seconds = 600;
        return c;
    }
    ToolCall command(std::string line, EventSender events) {
        ToolCall c = call(std::make_shared<agent_tools::RunCommandTool>(), json{{"command", std::move(line)}});
        // The guard and the events together send run_command down the streaming path; with either
        // one missing, work would call the tool's execute instead.
        c.guard = agent_sandbox::PathGuard{dir_.path(), platform::crypto::Uuid::v4(), false};
        c.events = CallEvents{std::move(events), "toolu_1"};
        return c;
    }
    json run(ToolCall c) { return rt_.block_on(run_tool(std::move(c))); }

    platform::runtime::Runtime rt_;
    mivo_testing::TempDir dir_;
};

TEST_F(ToolRunTest, LongRunningCommandsAreRefusedOnlyWhenProcessToolsAreOffered) {
    const json args = {{"command", "npm run dev &"}};
    EXPECT_EQ(daemon_refusal("run_command", args, true), std::string(kDaemonRefusal));
    // This and the next two cases each change one input of the refused call: the process tools are
    // not offered, the tool is another one, or the command ends by itself.
    EXPECT_EQ(daemon_refusal("run_command", args, false), std::nullopt);
    EXPECT_EQ(daemon_refusal("process_start", args, true), std::nullopt);
    EXPECT_EQ(daemon_refusal("run_command", {{"command", "git status"}}, true), std::nullopt);
    // Pins the length of the text the model reads, so an edit that changes it has to be repeated
    // here.
    EXPECT_EQ(kDaemonRefusal.size(), 259u);

    EventSender events(64);
    ToolCall refused = command("touch started && sleep 5 &", events);
    // command() leaves this off, and daemon_refusal answers none while it is off.
    refused.process_tools_offered = true;
    // The call is in Chat mode, yet this text is expected on every machine, because run_tool asks
    // for the daemon refusal before the one for read-only modes.
    EXPECT_EQ(run(std::move(refused)), json({{"error", std::string(kDaemonRefusal)}}));
    EXPECT_FALSE(fs::exists(dir_.path() / "started"));
}

TEST_F(ToolRunTest, TimeLimitsAndErrorsBecomeErrorResults) {
    auto slow = std::make_shared<FakeTool>("slow", ToolClass::Read, 50, forever);
    // The 50 ms are the tool's own timeout_ms; the 600 s set by call() play no part for a Read
    // tool.
    EXPECT_EQ(run(call(slow, json::object())), json({{"error", "slow exceeded its 50ms timeout"}}));

    // The two limits differ, 1 ms for the tool and 1 s for the policy, so the message shows which
    // of them was applied.
    auto executing = std::make_shared<FakeTool>("exec", ToolClass::Execute, 1, forever);
    ToolCall limited = call(executing, json::object());
    limited.max_runtime_seconds = 1;
    EXPECT_EQ(run(std::move(limited)), json({{"error", "command exceeded policy max_runtime_seconds (1s)"}}));

    // An Execute tool runs past its own timeout_ms, up to the policy's limit.
    auto patient = std::make_shared<FakeTool>("exec", ToolClass::Execute, 1,
                                              [](json, agent_tools::ToolCallContext) -> asio::awaitable<agent_tools::ToolOutput> {
                                                  (co_await platform::runtime::sleep_for(std::chrono::milliseconds(200))).ignore();
                                                  co_return json{{"ok", true}};
                                              });
    // The body sleeps 200 ms, well past its timeout_ms of 1 and well within the 600 s from call().
    EXPECT_EQ(run(call(patient, json::object())), json({{"ok", true}}));

    auto failing = std::make_shared<FakeTool>("bad", ToolClass::Read, 1000,
                                              [](json, agent_tools::ToolCallContext) -> asio::awaitable<agent_tools::ToolOutput> {
                                                  co_return mivo::fail(agent_tools::ToolError::validation("path is required"));
                                              });
    // The prefix comes from the error's display text, which run_tool passes on unchanged.
    EXPECT_EQ(run(call(failing, json::object())), json({{"error", "Validation failed: path is required"}}));

    // Uses the tool that never finishes in time, so a missed cancellation would show up as the 50
    // ms timeout text instead.
    ToolCall cancelled = call(slow, json::object());
    cancelled.cancel.cancel();
    EXPECT_EQ(run(std::move(cancelled)), json({{"error", "cancelled"}}));
}

// Processes of `pgid` still running (zombies do not count).
int live_members(pid_t pgid) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // Entries of /proc without a readable stat file are skipped, as is a process that ends
        // while the folder is being walked.
        if (!std::getline(stat, text)) continue;
        // The command name stands in parentheses and may itself hold spaces or a closing one, so
        // the search is for the last. In "42 (a) b) S 1 42" it finds the one after b, and the rest
        // reads as state S, parent 1, group 42.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid, group;
        rest >> state >> ppid >> group;
        // A zombie has already ended and only waits to be collected by its parent, so counting it
        // would fail the test with nothing left running.
        if (group == pgid && state != 'Z') ++n;
    }
    return n;
}

TEST_F(ToolRunTest, CancellingAStreamedCommandLeavesNoProcess) {
    EventSender events(64);
    // "echo $$" prints the shell's process id, which live_members later takes as the group to look
    // for. The two sleeps and the wait keep the command going until it is cancelled.
    ToolCall c = command("echo $$; sleep 30 & sleep 30; wait", events);
    // Copied before the call is moved into run_tool; cancelling this copy has to reach the token
    // inside the call.
    const CancellationToken cancel = c.cancel;
    auto watch = [&]() -> asio::awaitable<pid_t> {
        // Waiting for the first output makes sure the cancellation meets a command that is really
        // running.
        auto first = co_await events.receive();
        const auto* delta = first.has_value() ? first->get_if<agent_types::events::ToolOutputDelta>() : nullptr;
        // stoi stops at the newline after the digits. Any other first event gives 0, which the
        // check for a pid above 1 then rejects.
        const pid_t pid = delta ? std::stoi(delta->text) : 0;
        cancel.cancel();
        co_return pid;
    };
    auto both = [&]() -> asio::awaitable<std::pair<json, pid_t>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Both must run side by side: run_tool produces the event that watch waits for, and watch
        // cancels the call that run_tool is waiting on.
        auto [result, pid] = co_await (run_tool(std::move(c)) && watch());
        co_return std::pair{std::move(result), pid};
    };
    const auto [result, pid] = rt_.block_on(both());
    EXPECT_EQ(result, json({{"error", "cancelled"}}));
    ASSERT_GT(pid, 1);
    // The kill is sent as the call ends; give the kernel a generous while to take them down.
    for (int i = 0; i < 1000 && live_members(pid) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counted afresh, since the loop above also ends after 1000 rounds of 10 ms, about 10 s, with
    // processes still alive.
    EXPECT_EQ(live_members(pid), 0);
}

TEST_F(ToolRunTest, AFullQueueLosesDeltasNotOutput) {
    // The filler takes the only place and nobody receives, so every delta is dropped. If the
    // deltas waited for room, the command could not finish.
    EventSender events(1);
    agent_types::AgentEvent filler = agent_types::events::TextDelta{"x"};
    ASSERT_TRUE(events.try_send(std::move(filler)).has_value());
    const json result = run(command("for i in 1 2 3 4 5; do echo line $i; done", events));
    EXPECT_EQ(result.at("exit_code"), 0);
    EXPECT_EQ(result.at("stdout"), "line 1\nline 2\nline 3\nline 4\nline 5\n");
    // Still just the filler, while the result above holds all five lines from the capture.
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ToolRunTest, BoundedCallsSpillTheirStreamsAndReadTheRunFolder) {
    auto budget = result_budget::ResultBudget::with_root(dir_.path() / "spill", platform::crypto::Uuid::v4(), 200000,
                                                         agent_sandbox::PathGuard{dir_.path(), {}, false});
    EventSender events(4096);
    ToolCall c = command("head -c 300000 /dev/zero | tr '\\\\0' a", events);
    const json result = rt_.block_on(execute_tool_bounded(std::move(c), budget));
    // The file is named after the call's id, because a call with events is labelled with its
    // tool_call_id.
    const fs::path saved = budget->run_folder() / "toolu_1.stdout.txt";
    ASSERT_TRUE(fs::exists(saved)) << result.dump().substr(0, 300);
    // The saved file holds the whole stream, although the result itself is marked as truncated.
    EXPECT_EQ(fs::file_size(saved), 300000u);
    EXPECT_EQ(result.at("truncated"), true);
    EXPECT_EQ(result.at("stdout_saved_to"), saved.string());

    std::optional<fs::path> seen;
    auto reader = std::make_shared<FakeTool>("read_file", ToolClass::Read, 1000,
                                             [&](json, agent_tools::ToolCallContext ctx) -> asio::awaitable<agent_tools::ToolOutput> {
                                                 seen = ctx.run_read_dir;
                                                 co_return json{{"content", std::string(60000, 'r')}};
                                             });
    // Has no events, so its label comes from the budget. It is "call-1" because the streamed call
    // before it took no number.
    ToolCall read = call(reader, json::object());
    const json cut = rt_.block_on(execute_tool_bounded(std::move(read), budget));
    EXPECT_EQ(seen, budget->run_folder());
    // The content alone is 60000 characters, so anything shorter proves that the result was cut.
    EXPECT_LT(cut.dump().size(), 60000u);
    EXPECT_TRUE(fs::exists(budget->run_folder() / "call-1.txt"));
}

TEST_F(ToolRunTest, NotesAndProposalsAreReportedOnlyAfterSuccess) {
    const auto run_id = platform::crypto::Uuid::v4();
    EventSender events(8);
    const json note_input = {{"kind", "decision"}, {"text", " Use tabs "}};
    const json note_result = {{"note_id", "n1"}};
    const json short_input = {{"text", "x"}};
    const json error_result = {{"error", "no"}};
    const json rule_input = {{"text", "Run make check before pushing."}};
    const json rule_result = {{"proposal_id", "p1"}};
    // Only the first and third calls may send. The second has an error as its result, and the
    // fourth has a valid proposal id but the wrong tool name.
    auto report = [&]() -> asio::awaitable<void> {
        co_await report_progress_note(run_id, events, "progress_note", note_input, note_result);
        co_await report_progress_note(run_id, events, "progress_note", short_input, error_result);
        co_await report_rule_proposal(run_id, events, "remember", rule_input, rule_result);
        co_await report_rule_proposal(run_id, events, "progress_note", short_input, rule_result);
    };
    rt_.block_on(report());
    auto note = events.try_receive();
    ASSERT_TRUE(note.has_value());
    const auto* n = note->get_if<agent_types::events::ProgressNote>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->note_id, "n1");
    EXPECT_EQ(n->kind, "decision");
    // The spaces around the input are gone because the event is built from the parsed note.
    EXPECT_EQ(n->text, "Use tabs");
    auto proposal = events.try_receive();
    ASSERT_TRUE(proposal.has_value());
    const auto* p = proposal->get_if<agent_types::events::RuleProposal>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->proposal_id, "p1");
    // The input names no target, so this one was filled in by parse_proposal.
    EXPECT_EQ(p->target, ".mivo/rules/learned.md");
    EXPECT_FALSE(p->path.has_value());
    // An event from either of the calls that must stay silent would be left over here or would
    // have upset the order above.
    EXPECT_FALSE(events.try_receive().has_value());
}

}  // namespace
}  // namespace agent_core::tool_run

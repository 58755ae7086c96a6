/*
 * Tests the six process tools against a fake host, so no real process is started. Tests fill the
 * host's process list and its next output, call a tool, then check both the JSON answer and the
 * request that the host recorded. The tools share a context holding the host and the id of the
 * current run, "run-a". That id decides which processes count as this run's own, while access for
 * writing, stopping and closing reaches the whole workspace. Since the host is shared and mutable,
 * the order of steps inside a test matters.
 */
#include "agent_tools/process_tools.hpp"

#include <gtest/gtest.h>

#include "agent_tools/registry.hpp"
#include "fake_process_host.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::FakeProcessHost;
using testing::outcome;
using testing::process;

// The second field is the exit code, which a running process does not have.
constexpr ProcessStatus kRunning{ProcessStatus::Kind::Running, std::nullopt};
constexpr ProcessStatus kExited0{ProcessStatus::Kind::Exited, 0};

class ProcessToolsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeProcessHost> host_ = std::make_shared<FakeProcessHost>();
    // Built from host_, so it has to be declared after it.
    process::Ctx ctx_{"run-a", host_};
    mivo_testing::TempDir dir_;
    agent_sandbox::PathGuard guard_{dir_.path(), platform::crypto::Uuid::v4(), false};
    testing::TestRuntime rt_;
};

TEST_F(ProcessToolsTest, EveryToolNeedsAWorkspaceAndAnId) {
    ToolRegistry registry;
    process::register_process_tools(registry, host_, "run-a");
    ASSERT_EQ(registry.size(), 6u);
    // Walking the registry instead of naming tools means that a newly registered one is held to
    // the same rules.
    for (const auto& [name, tool] : registry.tools()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(rt_.call(*tool, {{"id", "x"}, {"command", "x"}})), "Execution failed: Workspace required");
        // These two take no id: one creates a process and the other lists them all. The others
        // refuse a blank id.
        if (name != "process_start" && name != "process_list") {
            EXPECT_EQ(outcome(rt_.call(*tool, {{"id", "  "}}, guard_)),
                      "Validation failed: id must be a process id from process_list");
        }
    }
}

TEST_F(ProcessToolsTest, StartChecksCountsOnlyThisRunsRunningProcessesAndClipsTheName) {
    ProcessStartTool tool(ctx_);
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", 1}}, guard_)),
              "Validation failed: command must be a string, for example \"npm run dev\"");
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", "  "}}, guard_)), "Validation failed: command is empty");
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", "sudo vite"}}, guard_)),
              "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Command validation failed: Command is forbidden: sudo");
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", "vite"}, {"cwd", "../elsewhere"}}, guard_)),
              "Execution failed: cwd \"../elsewhere\" is not usable: Path escaped workspace root");

    // Four running processes belong to this run. The ended one, the user's and the one from run-b
    // must not count, or the next start would already hit the limit of five.
    for (int i = 0; i < 4; ++i)
        host_->processes.push_back(process("own-" + std::to_string(i), "run-a", kRunning, i));
    host_->processes.push_back(process("own-ended", "run-a", kExited0, 9));
    host_->processes.push_back(process("users", std::nullopt, kRunning, 9));
    host_->processes.push_back(process("earlier", "run-b", kRunning, 9));
    // Canned answer for the short look at the output that follows a start. Its status is what the
    // result reports, hence "exited" with code 0.
    host_->next_output.data = "ready on http://0.0.0.0:5173/\r\n";
    host_->next_output.next_cursor = 31;
    host_->next_output.status = kExited0;
    std::filesystem::create_directory(dir_ / "web");
    // The name is trimmed and then cut to 60 characters plus an ellipsis, which takes three bytes
    // in UTF-8. The padded cwd is trimmed as well.
    auto fifth = rt_.call(tool, {{"command", "vite"}, {"name", "  " + std::string(100, 'n')}, {"cwd", " web "},
                                 {"terminal_tab", true}}, guard_);
    ASSERT_TRUE(fifth.has_value()) << outcome(fifth);
    EXPECT_EQ((*fifth)["owner"], "this_run");
    EXPECT_EQ((*fifth)["status"], "exited");
    EXPECT_EQ((*fifth)["exit_code"], 0);
    EXPECT_EQ((*fifth)["urls"], json{"http://localhost:5173/"});
    EXPECT_EQ((*fifth)["initial_output"], "ready on http://0.0.0.0:5173/\r\n");
    EXPECT_EQ((*fifth)["next_cursor"], 31);
    EXPECT_EQ((*fifth)["name"], std::string(60, 'n') + "\xE2\x80\xA6");
    const ProcessStartSpec& spec = host_->starts.back();
    // The guard resolves symbolic links, and the temporary folder may lie behind one, so the
    // expected path is made canonical too.
    EXPECT_EQ(spec.cwd, (std::filesystem::canonical(dir_.path()) / "web").string());
    EXPECT_TRUE(spec.terminal_tab);
    const OutputRequest& look = host_->output_requests.back();
    // The first look asks for output from the very beginning, at most 2048 bytes, and waits up to
    // 1.2 seconds for it.
    EXPECT_EQ(look.since, 0u);
    EXPECT_EQ(look.tail_bytes, 2048u);
    EXPECT_EQ(look.wait_ms, 1200u);
    EXPECT_TRUE(look.strip_ansi);

    host_->processes.back().status = kRunning;  // now five of its own run
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", "vite"}}, guard_)),
              "Execution failed: This run already has 5 processes running. Stop one with process_stop before starting "
              "another.");

    // A failed first look only drops the output keys.
    host_->processes.back().status = kExited0;
    host_->fail_output = ProcessHostError{ProcessHostError::Kind::Failed, "x"};
    auto quiet = rt_.call(tool, {{"command", "vite"}, {"name", " "}}, guard_);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_FALSE(quiet->contains("next_cursor"));
    EXPECT_EQ((*quiet)["status"], "running");
    EXPECT_EQ((*quiet)["hint"], "Call process_output with this id to watch it (wait_ms / until_regex), and process_stop when finished.");
    // A name of blanks counts as no name, so the host gets no label.
    EXPECT_FALSE(host_->starts.back().label.has_value());
}

TEST_F(ProcessToolsTest, OutputReadsItsArgumentsLeniently) {
    ProcessOutputTool tool(ctx_);
    struct Case {
        const char* name;
        json input;
        std::size_t tail;
        std::uint64_t wait;
        std::optional<std::string> until;
        std::optional<std::uint64_t> since;
        bool strip;
    };
    // Columns after the input are tail, wait, pattern, since and strip. The tail is clamped to
    // 1..65536 and falls back to 8192 when negative or fractional; the wait is capped at 30000 ms.
    // A pattern without a wait gets 10000 ms, since waiting for a match makes no sense with zero.
    // An empty pattern is the same as none.
    const Case cases[] = {
        {"defaults", {{"id", "p"}}, 8192, 0, std::nullopt, std::nullopt, true},
        {"zero tail", {{"id", "p"}, {"tail_bytes", 0}}, 1, 0, std::nullopt, std::nullopt, true},
        {"large tail", {{"id", "p"}, {"tail_bytes", 100000}}, 65536, 0, std::nullopt, std::nullopt, true},
        {"negative tail", {{"id", "p"}, {"tail_bytes", -5}}, 8192, 0, std::nullopt, std::nullopt, true},
        {"fractional tail", {{"id", "p"}, {"tail_bytes", 10.5}}, 8192, 0, std::nullopt, std::nullopt, true},
        {"long wait", {{"id", "p"}, {"wait_ms", 60000}}, 8192, 30000, std::nullopt, std::nullopt, true},
        {"pattern default wait", {{"id", "p"}, {"until_regex", "ready"}}, 8192, 10000, "ready", std::nullopt, true},
        {"empty pattern", {{"id", "p"}, {"until_regex", ""}}, 8192, 0, std::nullopt, std::nullopt, true},
        {"since and raw", {{"id", "p"}, {"since", 7}, {"strip_ansi", false}}, 8192, 0, std::nullopt, 7, false},
        {"bad since", {{"id", "p"}, {"since", -1}, {"strip_ansi", "no"}}, 8192, 0, std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(outcome(rt_.call(tool, c.input, guard_)), "ok");
        const OutputRequest& got = host_->output_requests.back();
        EXPECT_EQ(got.tail_bytes, c.tail);
        EXPECT_EQ(got.wait_ms, c.wait);
        EXPECT_EQ(got.until_regex, c.until);
        EXPECT_EQ(got.since, c.since);
        EXPECT_EQ(got.strip_ansi, c.strip);
    }
    // Remembers the count so that the check below can show that a bad pattern is caught before the
    // host is involved.
    const std::size_t asked = host_->output_requests.size();
    EXPECT_TRUE(outcome(rt_.call(tool, {{"id", "p"}, {"until_regex", "("}}, guard_))
                    .starts_with("Validation failed: until_regex is not a valid regex: "));
    EXPECT_EQ(host_->output_requests.size(), asked);  // the host was never asked
}

TEST_F(ProcessToolsTest, OutputMarksCutReadsWithTheirNotes) {
    ProcessOutputTool tool(ctx_);
    struct Case {
        const char* name;
        json input;
        ProcessOutput chunk;
        bool truncated;
        const char* note;  // nullptr: none
    };
    // Builds a read result from stream offsets: where the text starts, where the next read
    // continues, where the output ends, and whether older bytes were lost.
    const auto chunk = [](std::uint64_t start, std::uint64_t next, std::uint64_t end, bool dropped) {
        ProcessOutput out;
        out.start_offset = start;
        out.next_cursor = next;
        out.end_offset = end;
        out.dropped = dropped;
        return out;
    };
    // What counts as cut depends on the question. Without since, a start above 0 means that older
    // output was left out. With since, a start of 10 is simply where the caller asked to begin,
    // and a cut shows as next_cursor short of the end (4 of 10) or as dropped bytes.
    const Case cases[] = {
        {"whole tail", {{"id", "p"}}, chunk(0, 10, 10, false), false, nullptr},
        {"newest tail", {{"id", "p"}}, chunk(5, 10, 10, false), true, "Only the newest tail_bytes are shown."},
        {"nothing new", {{"id", "p"}, {"since", 10}}, chunk(10, 10, 10, false), false, nullptr},
        {"more follows", {{"id", "p"}, {"since", 0}}, chunk(0, 4, 10, false), true, nullptr},
        {"scrolled out", {{"id", "p"}, {"since", 0}}, chunk(3, 10, 10, true), true,
         "Some output after `since` had already scrolled out of the buffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_->next_output = c.chunk;
        auto result = rt_.call(tool, c.input, guard_);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ((*result)["truncated"], c.truncated);
        EXPECT_EQ(result->contains("note") ? (*result)["note"].get<std::string>() : "<none>", c.note ? c.note : "<none>");
        // The chunks leave both fields unset, and unset fields must not appear as keys.
        EXPECT_FALSE(result->contains("timed_out"));
        EXPECT_FALSE(result->contains("matched"));
    }
    host_->next_output = chunk(0, 2, 2, false);
    // \xFF cannot occur in UTF-8 and must not reach the JSON text, so it is replaced by U+FFFD,
    // the bytes EF BF BD.
    host_->next_output.data = "\xFFok";
    host_->next_output.matched = false;
    host_->next_output.timed_out = true;
    host_->next_output.status = {ProcessStatus::Kind::Exited, 2};
    auto result = rt_.call(tool, {{"id", " p "}}, guard_);
    ASSERT_TRUE(result.has_value());
    // The id is echoed as it was given, spaces included.
    EXPECT_EQ((*result)["id"], " p ");
    EXPECT_EQ((*result)["text"], "\xEF\xBF\xBDok");
    EXPECT_EQ((*result)["matched"], false);
    EXPECT_EQ((*result)["timed_out"], true);
    EXPECT_EQ((*result)["exit_code"], 2);

    // The host reports just a kind of error; the tool turns it into a sentence that names the id.
    host_->fail_output = ProcessHostError{ProcessHostError::Kind::Ended, {}};
    EXPECT_EQ(outcome(rt_.call(tool, {{"id", "p"}}, guard_)), "Execution failed: Process p has already ended.");
    host_->fail_output = ProcessHostError{ProcessHostError::Kind::NotFound, {}};
    EXPECT_EQ(outcome(rt_.call(tool, {{"id", "p"}}, guard_)),
              "Execution failed: No process p in this workspace. Call process_list for current ids.");
}

TEST_F(ProcessToolsTest, WriteChecksSizeAndStateBeforeSending) {
    ProcessWriteTool tool(ctx_);
    // "live" has no run id, so it was not started by this run, yet writing to it is allowed.
    host_->processes = {process("live", std::nullopt, kRunning, 1), process("done", "run-a", kExited0, 2)};
    EXPECT_EQ(outcome(rt_.call(tool, {{"id", "live"}}, guard_)), "Validation failed: input must be a string");
    EXPECT_EQ(outcome(rt_.call(tool, {{"id", "live"}, {"input", std::string(8193, 'x')}}, guard_)),
              "Validation failed: input is 8193 bytes; the limit is 8192");
    EXPECT_EQ(outcome(rt_.call(tool, {{"id", "done"}, {"input", "q"}}, guard_)),
              "Execution failed: Process done has already ended.");
    EXPECT_EQ(outcome(rt_.call(tool, {{"id", "gone"}, {"input", "q"}}, guard_)),
              "Execution failed: No process gone in this workspace. Call process_list for current ids.");
    // None of the four refused calls may have sent anything to the host.
    EXPECT_TRUE(host_->writes.empty());
    // Exactly at the limit. The limit covers the input alone, so the carriage return for Enter
    // comes on top: 8192 + 1 = 8193 bytes written.
    auto sent = rt_.call(tool, {{"id", "live"}, {"input", std::string(8192, 'x')}, {"press_enter", true}}, guard_);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, (json{{"bytes_written", 8193}, {"id", "live"}, {"status", "running"}}));
    EXPECT_EQ(host_->writes.back(), std::string(8192, 'x') + "\r");
}

TEST_F(ProcessToolsTest, ListPutsRunningFirstNewestFirstAndCapsAtForty) {
    ProcessListTool tool(ctx_);
    // The index i sets everything: odd ones belong to run-a, even ones have no run, the first
    // three have ended, and a higher i is newer. That gives 38 running processes, p40 down to p3,
    // at positions 0 to 37, followed by ended ones from p2 on.
    for (int i = 0; i < 41; ++i)
        host_->processes.push_back(process("p" + std::to_string(i), i % 2 ? std::optional<std::string>("run-a") : std::nullopt,
                                           i < 3 ? kExited0 : kRunning, i));
    host_->processes[0].command = std::string(200, 'c');
    host_->processes[0].pid = 42;
    auto listed = rt_.call(tool, json::object(), guard_);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)["total"], 41);
    // The total counts all processes, while the list itself stops at 40, so the note has to tell
    // the reader that some are left out.
    EXPECT_EQ((*listed)["note"], "Showing 40 of 41.");
    const json& processes = (*listed)["processes"];
    ASSERT_EQ(processes.size(), 40u);
    EXPECT_EQ(processes[0]["id"], "p40");
    // p40 is even and so has no run id, which is reported as the user's; p39 behind it is odd and
    // belongs to this run.
    EXPECT_EQ(processes[0]["owner"], "user");
    EXPECT_EQ(processes[1]["owner"], "this_run");
    EXPECT_EQ(processes[37]["id"], "p3");   // the last running one
    EXPECT_EQ(processes[38]["id"], "p2");   // then the ended ones, newest first
    EXPECT_EQ(processes[38]["exit_code"], 0);
    EXPECT_EQ(processes[38]["can_write_and_stop"], true);
}

TEST_F(ProcessToolsTest, StopAndCloseActOnAnyTerminalOfTheWorkspace) {
    // The process belongs to run-b while the tools act for run-a, so success here shows that
    // ownership does not limit stopping or closing.
    host_->processes = {process("mine", "run-b", kRunning, 1)};
    host_->processes[0].label = "dev server";
    ProcessStopTool stop(ctx_);
    auto stopped = rt_.call(stop, {{"id", "mine"}}, guard_);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, (json{{"id", "mine"}, {"status", "killed"}}));
    // Makes the host say that it cannot end a whole process tree, in which case the result must
    // carry a warning.
    host_->tree_kill = false;
    stopped = rt_.call(stop, {{"id", "mine"}}, guard_);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE((*stopped)["note"].get<std::string>().starts_with("Windows: stopping may not end every child"));

    ProcessCloseTool close(ctx_);
    auto closed = rt_.call(close, {{"id", "mine"}}, guard_);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, (json{{"closed", true}, {"id", "mine"}, {"name", "dev server"}}));
    // Closing removes the entry, so the same id is unknown afterwards; stopping left it in place.
    EXPECT_EQ(outcome(rt_.call(close, {{"id", "mine"}}, guard_)),
              "Execution failed: No process mine in this workspace. Call process_list for current ids.");
}

}  // namespace
}  // namespace agent_tools

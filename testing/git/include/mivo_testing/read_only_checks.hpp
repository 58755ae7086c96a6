#pragma once
// The read-only checks every way of running a command shares (the built-in engine's tools, the
// tool server): a writer changes a project where it may and leaves a locked one as it was, and
// every reader still answers under the lock. For tests only (it uses gtest).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo_testing/persons_terminal.hpp"
#include "mivo_testing/read_only_project.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/write_lock.hpp"

namespace mivo_testing {

// One tool call as the model sees it: the result (parsed where it is JSON, the "error" field
// where it has one) and whether it is an error.
using ToolCall = std::function<std::pair<nlohmann::json, bool>(const std::string& name, nlohmann::json arguments)>;

// A tool's answer `text` as a ToolCall gives it.
inline std::pair<nlohmann::json, bool> tool_result(const std::string& text, bool is_error) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    nlohmann::json value = parsed.is_discarded() ? nlohmann::json(text) : parsed;
    if (value.is_object() && value.contains("error")) value = value["error"];
    return {std::move(value), is_error};
}

// Skips a test of the lock on a kernel that has none.
#define MIVO_REQUIRE_LANDLOCK() \
    if (platform::process::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock"

// Skips a test of the boundary around commands on a machine that cannot give one.
#define MIVO_REQUIRE_BOUNDARY()                                                 \
    if (const auto missing = platform::process::boundary_unavailable(); missing) \
    GTEST_SKIP() << "no boundary here: " << *missing

// The person's terminal after a run beside it: it got nothing (its prompts at most) and
// still answers.
inline void expect_terminal_untouched(PersonsTerminal& terminal) {
    const std::string shown = terminal.shown();
    EXPECT_EQ(shown.find_first_not_of("$ \r\n"), std::string::npos) << shown;
    EXPECT_TRUE(terminal.still_answers()) << terminal.shown();
}

// What `command` printed when run by `tool` (run_command, or process_start: its terminal's text
// once it has ended); the refusal's text when the call was refused.
inline std::string command_output(const ToolCall& call, const std::string& tool, const std::string& command) {
    auto [result, failed] = call(tool, nlohmann::json{{"command", command}});
    if (failed) return result.is_string() ? result.get<std::string>() : result.dump();
    if (tool == "run_command") return result.value("stdout", "") + result.value("stderr", "");
    const std::string id = result.value("id", "");
    std::uint64_t since = 0;
    for (int polls = 0; polls < 100; ++polls) {
        auto [output, error] = call("process_output", nlohmann::json{{"id", id}, {"since", since}, {"wait_ms", 20'000}});
        EXPECT_FALSE(error) << output.dump();
        if (error) return {};
        if (output.value("status", "") != "running") {
            auto [all, failed_read] = call("process_output", nlohmann::json{{"id", id}, {"since", 0}});
            return all.value("text", "");
        }
        since = output.value("next_cursor", since);
    }
    ADD_FAILURE() << command << " did not end";
    return {};
}

// The tools that run a command.
inline const std::vector<std::string>& command_tools() {
    static const std::vector<std::string> tools = {"run_command", "process_start"};
    return tools;
}

// `calls(locked, project)` makes the calls of a run in `project`: locked is the read-only mode
// under test, unlocked a mode that may write. Each writer is shown to be one (it changes a
// project unlocked) and then held; the readers answer under the lock and change nothing.
inline void expect_writers_held_and_readers_answer(
    const std::function<ToolCall(bool locked, const ReadOnlyProject& project)>& calls) {
    PersonsTerminal beside;  // the person's Terminal view stands open
    for (const std::string& tool : command_tools()) {
        for (const std::string& writer : project_writers()) {
            SCOPED_TRACE(tool + ": " + writer);
            ReadOnlyProject free;
            const auto before_free = free.snapshot();
            command_output(calls(false, free), tool, writer);
            EXPECT_FALSE(free.changes_since(before_free).empty());

            ReadOnlyProject held;
            const auto before = held.snapshot();
            command_output(calls(true, held), tool, writer);
            EXPECT_EQ(held.changes_since(before), std::vector<std::string>{});
        }
        ReadOnlyProject project;
        const auto before = project.snapshot();
        const ToolCall locked = calls(true, project);
        for (const ProjectReader& reader : project_readers()) {
            SCOPED_TRACE(tool + ": " + reader.command);
            const std::string shown = command_output(locked, tool, reader.command);
            EXPECT_NE(shown.find(reader.shows), std::string::npos) << shown;
        }
        EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});
    }
    expect_terminal_untouched(beside);
}

// Where the kernel offers no lock on writes, the read-only mode refuses each command tool in
// words and the project stays as it was; a mode that may write still runs commands.
inline void expect_commands_refused_without_the_lock(
    const std::function<ToolCall(bool locked, const ReadOnlyProject& project)>& calls) {
    ReadOnlyProject project;
    const auto before = project.snapshot();
    platform::process::pretend_landlock_missing(true);
    struct Restore {
        ~Restore() { platform::process::pretend_landlock_missing(false); }
    } restore;
    for (const std::string& tool : command_tools()) {
        SCOPED_TRACE(tool);
        auto [result, refused] = calls(true, project)(tool, nlohmann::json{{"command", "cat a.txt"}});
        EXPECT_TRUE(refused);
        EXPECT_EQ(result, tool + " was blocked: Ask mode is read-only, and commands run in it only under the kernel's "
                                 "lock on file writes (Landlock), which this computer does not offer: the kernel has "
                                 "no Landlock. Switching the composer to Agent mode allows commands.");
    }
    EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});
    EXPECT_NE(command_output(calls(false, project), "run_command", "cat a.txt").find("forty-three"), std::string::npos);
}

// Where the machine cannot keep commands apart, the read-only mode refuses each command tool
// in words and the project stays as it was; a mode that may write still runs commands.
inline void expect_commands_refused_without_the_boundary(
    const std::function<ToolCall(bool locked, const ReadOnlyProject& project)>& calls) {
    ReadOnlyProject project;
    const auto before = project.snapshot();
    platform::process::pretend_boundary_unavailable(true);
    struct Restore {
        ~Restore() { platform::process::pretend_boundary_unavailable(false); }
    } restore;
    const std::string why = platform::process::boundary_unavailable().value_or("");
    for (const std::string& tool : command_tools()) {
        SCOPED_TRACE(tool);
        auto [result, refused] = calls(true, project)(tool, nlohmann::json{{"command", "cat a.txt"}});
        EXPECT_TRUE(refused);
        EXPECT_EQ(result, tool + " was blocked: Ask mode is read-only, and commands run in it only kept apart from the "
                                 "rest of this computer (their own processes, without the display, the session bus "
                                 "or this program's data), which this computer cannot do: " + why +
                              ". Switching the composer to Agent mode allows commands.");
    }
    EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});
    for (const std::string& tool : command_tools())
        EXPECT_NE(command_output(calls(false, project), tool, "cat a.txt").find("forty-three"), std::string::npos) << tool;
}

}  // namespace mivo_testing

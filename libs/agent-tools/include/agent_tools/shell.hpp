#pragma once
// run_command and run_tests, and the command building they share with process_start.
//
// A line passes the user's one-shot allowance or the command guard, then runs either as
// one program with its arguments or through "sh -c", in the workspace root, with git kept
// from prompting or opening editors. Children get our environment less every name that
// looks like a credential (the database key, tokens, API keys); toolchain variables pass.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_sandbox/command_guard.hpp"
#include "agent_sandbox/process_supervisor.hpp"
#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools {

// The five variables every command gets, in this order.
inline constexpr std::pair<std::string_view, std::string_view> kGitEnvironment[] = {
    {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"},
    {"GIT_MERGE_AUTOEDIT", "no"}, {"GIT_PAGER", "cat"},
};

inline constexpr std::size_t kPlainOutputCap = 2 * 1024 * 1024;
inline constexpr std::size_t kStreamedOutputCap = 256 * 1024;

struct PreparedCommand {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::string> env;  // the complete environment, "K=V"
    bool write_locked = false;     // see ToolCallContext::write_locked

    // argv = program + args, with cwd and env, inside the boundary of an engine's commands
    // (agent_sandbox/command_boundary.hpp); streams and grouping are the supervisor's.
    platform::process::SpawnOptions spawn_options() const;
};

// `inherited` ("K=V") less the names terminals refuse, then the git variables.
std::vector<std::string> command_environment(const std::vector<std::string>& inherited);

// The shape the line runs as: an allowance the user gave for exactly this line in this
// workspace is taken (the line then goes to the shell unchecked), else the command guard
// decides. A refusal is "MIVO_TOOL_EXECUTION_FAILED: Command validation failed: {}".
mivo::Result<agent_sandbox::CommandShape, ToolError> guard_command(std::string_view root_text, std::string_view line);
mivo::Result<PreparedCommand, ToolError> build_command(std::string_view line, const agent_sandbox::PathGuard& guard);

// The workspace root as text, invalid UTF-8 replaced.
std::string root_text(const agent_sandbox::PathGuard& guard);

struct ShellSettings {
    std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
};

class RunCommandTool final : public BuiltinTool {
public:
    explicit RunCommandTool(ShellSettings settings = {}) : BuiltinTool("run_command"), settings_(settings) {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    ShellSettings settings_;
};

// The variant the tool execution path uses for a run with an event queue: chunks reach
// `on_chunk` while the command runs, each stream is capped at 256 KiB, and a cut stream's
// full text is saved to the supervisor's spill pair ("stdout_saved_to", "stderr_saved_to").
// `supervisor` carries the spill pair and time limit; its cap is set here. `write_locked`: as
// ToolCallContext::write_locked.
boost::asio::awaitable<ToolOutput> execute_run_command_streaming(nlohmann::json input,
                                                                 agent_sandbox::PathGuard guard,
                                                                 agent_sandbox::ProcessSupervisor supervisor,
                                                                 agent_sandbox::ChunkCallback on_chunk,
                                                                 bool write_locked = false);

class RunTestsTool final : public BuiltinTool {
public:
    explicit RunTestsTool(ShellSettings settings = {std::chrono::seconds(120)})
        : BuiltinTool("run_tests"), settings_(settings) {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    ShellSettings settings_;
};

// The text of a file in the workspace root; nothing when it is missing, refused, unreadable
// or not valid UTF-8.
std::optional<std::string> read_root_file(const agent_sandbox::PathGuard& guard, std::string_view name);
// The project's test command found in its root files, or nothing.
std::optional<std::string> detect_test_command(const agent_sandbox::PathGuard& guard);

}  // namespace agent_tools

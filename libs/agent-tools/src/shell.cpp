/*
 * Turns a command line into a child process in the workspace and reports its exit code and
 * captured output as JSON. Tool calls reach build_command, which has guard_command decide between
 * running a parsed program directly and handing the whole line to a shell, then fills in the
 * directory and a filtered environment. The caller sets write_locked on the result before
 * spawn_options() turns it into what the supervisor launches. Running the project's tests takes
 * the same path, with a command picked from marker files that are read through the path guard.
 */
#include "agent_tools/shell.hpp"

#include <unistd.h>

#include "agent_sandbox/command_boundary.hpp"
#include "agent_sandbox/shell_words.hpp"
#include "agent_sandbox/terminal_env.hpp"
#include "agent_types/tool_args.hpp"
#include "platform/text/utf8.hpp"

namespace agent_tools {
namespace {

// Largest project file read_root_file accepts, 16,777,216 bytes; a file of exactly that size still
// passes, because the check there is for more than the limit.
constexpr std::size_t kMaxRootFileBytes = 16 * 1024 * 1024;

ToolError process_failure(const agent_sandbox::ProcessError& error) {
    return TaxonomyError::execution_failed("Execution failed: " + agent_sandbox::message(error));
}

// A process that did not exit normally has no code to report and gets -1, so RunTestsTool, which
// compares with 0, counts it as not passed.
int exit_code(const platform::process::ExitStatus& status) {
    return status.kind == platform::process::ExitStatus::Kind::Exited ? status.code : -1;
}

ToolError workspace_required() { return ToolError::execution("Workspace required"); }

// Runs the command to its end with both streams capped at 2 MiB: {"exit_code", "stderr",
// "stdout", "truncated"}, where a returned text of at least the cap counts as cut.
boost::asio::awaitable<ToolOutput> run_plain(const PreparedCommand& command, std::chrono::nanoseconds timeout) {
    // The command is held by reference across the wait, so a caller has to keep it alive until
    // this coroutine finishes; both callers here await it with a local.
    agent_sandbox::ProcessSupervisor supervisor;
    supervisor.timeout = timeout;
    supervisor.max_output = kPlainOutputCap;
    auto output = co_await supervisor.spawn_and_wait(command.spawn_options());
    if (!output.has_value())
        co_return mivo::fail(process_failure(output.error()));
    // The sizes have to be read before the texts are moved into the result below.
    const bool truncated = output->stdout_text.size() >= kPlainOutputCap || output->stderr_text.size() >= kPlainOutputCap;
    co_return nlohmann::json{{"exit_code", exit_code(output->status)},
                             {"stderr", std::move(output->stderr_text)},
                             {"stdout", std::move(output->stdout_text)},
                             {"truncated", truncated}};
}

}  // namespace

platform::process::SpawnOptions PreparedCommand::spawn_options() const {
    platform::process::SpawnOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.env = env;
    if (write_locked)
        options.write_lock = platform::process::WriteLock{};
    // The boundary is worked out for locked and unlocked commands alike, while the write lock is
    // set only for locked ones. Both depend on write_locked, so changing the flag after this call
    // does not affect options already built.
    options.boundary = agent_sandbox::command_boundary(write_locked);
    return options;
}

// Copies the inherited entries that may be passed on, then appends the fixed git settings, so an
// inherited value for one of those names cannot compete with the fixed one.
std::vector<std::string> command_environment(const std::vector<std::string>& inherited) {
    std::vector<std::string> env;
    for (const std::string& entry : inherited) {
        const std::size_t eq = entry.find('=');
        // An entry without '=' or with an empty name is dropped. For PATH=/bin, eq is 4 and the
        // name is PATH; for =x, eq is 0 and the entry is skipped.
        if (eq == std::string::npos || eq == 0)
            continue;
        const std::string_view name = std::string_view(entry).substr(0, eq);
        if (agent_sandbox::is_denied(name))
            continue;
        bool replaced = false;
        for (const auto& [git_name, value] : kGitEnvironment)
            replaced = replaced || name == git_name;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [name, value] : kGitEnvironment)
        env.push_back(std::string(name) + "=" + std::string(value));
    return env;
}

std::string root_text(const agent_sandbox::PathGuard& guard) { return platform::text::lossy_utf8(guard.root.native()); }

mivo::Result<agent_sandbox::CommandShape, ToolError> guard_command(std::string_view root, std::string_view line) {
    // A line with an allowance for this root skips parse_and_verify and yields a shape with empty
    // program and args.
    if (agent_sandbox::take_allowance_in(root, line))
        return agent_sandbox::CommandShape{{}, {}, false, true};
    auto shape = agent_sandbox::parse_and_verify(line);
    if (!shape.has_value())
        return mivo::fail(ToolError(
            TaxonomyError::execution_failed("Command validation failed: " + agent_sandbox::message(shape.error()))));
    return std::move(shape).value();
}

// Checks first and prepares afterwards, so a refused line never gets as far as the environment.
// write_locked keeps its initial value here; callers set it before they run the command.
mivo::Result<PreparedCommand, ToolError> build_command(std::string_view line, const agent_sandbox::PathGuard& guard) {
    MIVO_TRY(agent_sandbox::CommandShape shape, guard_command(root_text(guard), line));
    PreparedCommand command;
    // For a shell run the original line goes to shell_eval unchanged and the shape's own program
    // and args are ignored; otherwise the parsed words are used as they are.
    if (shape.via_shell) {
        agent_sandbox::ShellEval eval = agent_sandbox::shell_eval(line);
        command.program = std::move(eval.program);
        command.args = std::move(eval.args);
    } else {
        command.program = std::move(shape.program);
        command.args = std::move(shape.args);
    }
    command.cwd = guard.root;
    command.env = command_environment(platform::process::current_environment());
    return command;
}

std::string_view RunCommandTool::description() const {
    return "Runs a shell command in the workspace with sh. To create or change files use write_file, which also "
           "creates any missing folders.";
}

nlohmann::json RunCommandTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"command", {{"type", "string"}}}}},
            {"required", {"command"}},
            {"additionalProperties", false}};
}

boost::asio::awaitable<ToolOutput> RunCommandTool::execute(nlohmann::json input,
                                                           std::optional<agent_sandbox::PathGuard> guard,
                                                           ToolCallContext context) const {
    if (!guard)
        co_return mivo::fail(workspace_required());
    const auto line = agent_types::command_args::command_line(input);
    if (!line)
        co_return mivo::fail(ToolError::validation("command must be a string, for example \"git status\""));
    MIVO_CO_TRY(PreparedCommand command, build_command(*line, *guard));
    // Must come before run_plain, because spawn_options() reads the flag there.
    command.write_locked = context.write_locked;
    co_return co_await run_plain(command, settings_.timeout);
}

boost::asio::awaitable<ToolOutput> execute_run_command_streaming(nlohmann::json input, agent_sandbox::PathGuard guard,
                                                                 agent_sandbox::ProcessSupervisor supervisor,
                                                                 agent_sandbox::ChunkCallback on_chunk,
                                                                 bool write_locked) {
    const auto line = agent_types::command_args::command_line(input);
    if (!line)
        co_return mivo::fail(ToolError::validation("command must be a string, for example \"git status\""));
    MIVO_CO_TRY(PreparedCommand command, build_command(*line, guard));
    command.write_locked = write_locked;
    // Replaces whatever output limit the caller's supervisor had, while its timeout stays as the
    // caller set it.
    supervisor.max_output = kStreamedOutputCap;
    auto output = co_await supervisor.spawn_and_wait_streaming_detailed(command.spawn_options(), std::move(on_chunk));
    if (!output.has_value())
        co_return mivo::fail(process_failure(output.error()));
    // Truncation comes from the flags of the captures here, not from comparing lengths with the
    // cap as in run_plain.
    nlohmann::json result{{"exit_code", exit_code(output->status)},
                          {"stderr", std::move(output->stderr_capture.text)},
                          {"stdout", std::move(output->stdout_capture.text)},
                          {"truncated", output->stdout_capture.truncated || output->stderr_capture.truncated}};
    // The path keys exist only when a capture was saved to a file, so a reader of the result has
    // to treat them as optional.
    if (output->stdout_capture.saved_to)
        result["stdout_saved_to"] = platform::text::lossy_utf8(output->stdout_capture.saved_to->native());
    if (output->stderr_capture.saved_to)
        result["stderr_saved_to"] = platform::text::lossy_utf8(output->stderr_capture.saved_to->native());
    co_return result;
}

// Gives nothing when the file cannot be opened, fails while being read, exceeds the size limit or
// is not valid UTF-8. An empty file gives an empty string, which still counts as found.
std::optional<std::string> read_root_file(const agent_sandbox::PathGuard& guard, std::string_view name) {
    auto fd = agent_sandbox::open_read(guard, std::filesystem::path(name));
    if (!fd.has_value())
        return std::nullopt;
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The error test has to stand before the size test, since a negative n cast to size_t
        // would be a huge number. The size is checked before appending, so text never grows past
        // the limit.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxRootFileBytes)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!platform::text::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

namespace {

bool has_npm_test_script(const std::string& text) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is treated as
    // having no test script.
    const auto package = nlohmann::json::parse(text, nullptr, false);
    if (package.is_discarded() || !package.is_object())
        return false;
    const auto scripts = package.find("scripts");
    if (scripts == package.end() || !scripts->is_object())
        return false;
    const auto test = scripts->find("test");
    if (test == scripts->end() || !test->is_string())
        return false;
    const auto& script = test->get_ref<const std::string&>();
    // The searched phrase is part of the placeholder script that npm init writes, which only
    // prints an error and fails; skipping it lets detection go on to the other project types.
    return !platform::text::trim(script).empty() && script.find("no test specified") == std::string::npos;
}

// Matches only at the start of a line: indented text, "tests:" and rules naming several targets
// before the colon do not count.
bool has_make_test_target(const std::string& text) {
    std::size_t start = 0;
    // For "all:\n", size 5, the first pass ends at 4, the second starts at 5 and sees an empty
    // line, then start becomes 6 and the loop stops. A last line without a newline is checked too.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("test:") || line.starts_with("test :"))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// The order decides when a project has several markers. A package.json without a usable test
// script falls through to the next check, whereas Cargo.toml and the Python files count just by
// being readable.
std::optional<std::string> detect_test_command(const agent_sandbox::PathGuard& guard) {
    if (auto package = read_root_file(guard, "package.json"); package && has_npm_test_script(*package))
        return "npm test";
    if (read_root_file(guard, "Cargo.toml"))
        return "cargo test";
    for (const char* name : {"pyproject.toml", "pytest.ini", "setup.cfg"})
        if (read_root_file(guard, name))
            return "pytest";
    // The lower-case name is tried only when Makefile cannot be read, not when it merely lacks a
    // test target.
    auto makefile = read_root_file(guard, "Makefile");
    if (!makefile)
        makefile = read_root_file(guard, "makefile");
    if (makefile && has_make_test_target(*makefile))
        return "make test";
    return std::nullopt;
}

std::string_view RunTestsTool::description() const {
    return "Detects and runs the project's own test command (npm/yarn/pnpm's \"test\" script, cargo test, pytest, "
           "or a Makefile's \"test\" target) and reports pass or fail. Use this to verify a change instead of "
           "guessing a test command with run_command.";
}

nlohmann::json RunTestsTool::input_schema() const {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}};
}

boost::asio::awaitable<ToolOutput> RunTestsTool::execute(nlohmann::json, std::optional<agent_sandbox::PathGuard> guard,
                                                         ToolCallContext context) const {
    if (!guard)
        co_return mivo::fail(workspace_required());
    const agent_sandbox::PathGuard& workspace = *guard;
    auto detect = [&workspace] {
        return mivo::Result<std::optional<std::string>, ToolError>(detect_test_command(workspace));
    };
    auto detected = co_await run_blocking(context, std::move(detect));
    // Finding no command is returned as ordinary output with an "error" member, not as a tool
    // failure, and has no "passed" member.
    if (!detected->has_value())
        co_return nlohmann::json{
            {"checked", {"package.json", "Cargo.toml", "pyproject.toml", "pytest.ini", "setup.cfg", "Makefile"}},
            {"error", "No test command detected. Checked for a package.json \"test\" script, Cargo.toml, a Python test "
                      "config, and a Makefile \"test\" target \xE2\x80\x94 none were found."}};
    const std::string test_command = **detected;
    // The detected command goes through the same validation and environment filtering as one typed
    // for run_command.
    MIVO_CO_TRY(PreparedCommand command, build_command(test_command, *guard));
    command.write_locked = context.write_locked;
    MIVO_CO_TRY(nlohmann::json result, co_await run_plain(command, settings_.timeout));
    result["command"] = test_command;
    result["passed"] = result["exit_code"] == 0;
    co_return result;
}

}  // namespace agent_tools

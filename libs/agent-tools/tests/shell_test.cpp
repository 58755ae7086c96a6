/*
 * Tests how shell commands are prepared, run and reported, from the filtered environment and the
 * choice between direct and shell execution up to the test-runner tool. Real child processes run
 * in temporary directories, with a path guard marking the workspace. RunTestsTest builds on the
 * shell fixture and puts fake runners at the front of PATH, so detection and execution can be
 * checked without the real programs. Several tests change this process's environment, which
 * children inherit, so setup has to come before the call and cleanup after it.
 */
#include "agent_tools/shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::outcome;
using namespace std::chrono_literals;

// Every call makes a new workspace id, so two guards for the same directory share the root but not
// the id.
agent_sandbox::PathGuard guard_for(const mivo_testing::TempDir& dir) {
    return agent_sandbox::PathGuard{dir.path(), platform::crypto::Uuid::v4(), false};
}

// Filtering goes by variable name and ignores letter case, so db_password and
// npm_config__authToken go as well as GITHUB_TOKEN. AWS_PROFILE is dropped too, while toolchain
// variables such as CARGO_HOME stay.
TEST(CommandEnvironment, DropsCredentialsKeepsToolchainsAndAddsGitSettings) {
    const std::vector<std::string> inherited = {
        "PATH=/usr/bin",          "MIVO_AGENT_DB_KEY=k",  "OPENAI_API_KEY=k", "GITHUB_TOKEN=t",
        "CARGO_HOME=/c",          "RUSTUP_TOOLCHAIN=1.80", "GIT_PAGER=less",   "AWS_PROFILE=x",
        "MY_SECRET_VALUE=s",      "GOPATH=/go",            "db_password=p",    "PASSWD_FILE=p",
        "GOOGLE_CREDENTIALS=c",   "Http_Auth_Header=a",    "npm_config__authToken=t",
    };
    // The kept variables come first in their inherited order and the git settings follow. The
    // inherited GIT_PAGER=less is gone, leaving a single GIT_PAGER, set to cat.
    const std::vector<std::string> want = {
        "PATH=/usr/bin", "CARGO_HOME=/c", "RUSTUP_TOOLCHAIN=1.80", "GOPATH=/go",
        "GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true", "GIT_MERGE_AUTOEDIT=no", "GIT_PAGER=cat",
    };
    EXPECT_EQ(command_environment(inherited), want);
}

TEST(BuildCommand, RunsPlainLinesDirectlyAndTheRestThroughTheShell) {
    mivo_testing::TempDir dir;
    const auto guard = guard_for(dir);
    auto plain = build_command("ls -la", guard);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->program, "ls");
    EXPECT_EQ(plain->args, std::vector<std::string>{"-la"});
    EXPECT_EQ(plain->cwd, dir.path());

    // A pipe needs a shell, so the whole line becomes one argument after -c, whereas "ls -la"
    // above was split into program and arguments.
    auto piped = build_command("ls | wc -l", guard);
    ASSERT_TRUE(piped.has_value());
    EXPECT_EQ(piped->program, "sh");
    EXPECT_EQ(piped->args, (std::vector<std::string>{"-c", "ls | wc -l"}));

    auto refused = build_command("sudo rm -rf build", guard);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Command validation failed: Command is forbidden: sudo");

    // A line the user just approved runs once through the shell unchecked, then is checked again.
    agent_sandbox::allow_once_in(root_text(guard), "sudo true");
    auto approved = build_command("sudo true", guard);
    ASSERT_TRUE(approved.has_value());
    EXPECT_EQ(approved->program, "sh");
    // The same line is refused again, because the approval was used up by the call above.
    EXPECT_FALSE(build_command("sudo true", guard).has_value());
}

class ShellToolTest : public ::testing::Test {
protected:
    mivo_testing::TempDir dir_;
    testing::TestRuntime rt_;
    // Built from dir_, which must therefore be declared before it.
    agent_sandbox::PathGuard guard_ = guard_for(dir_);
};

TEST_F(ShellToolTest, RunCommandAnswersCodesStreamsAndTruncation) {
    RunCommandTool tool;
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", "true"}})), "Execution failed: Workspace required");
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", 5}}, guard_)),
              "Validation failed: command must be a string, for example \"git status\"");

    // A command may also be an array of arguments. The two printf calls write no newline, so the
    // expected text is exact and shows that the streams are captured separately.
    auto wrapped = rt_.call(tool, {{"command", {"bash", "-lc", "printf hi; printf err >&2"}}}, guard_);
    ASSERT_TRUE(wrapped.has_value()) << outcome(wrapped);
    EXPECT_EQ(*wrapped, (json{{"exit_code", 0}, {"stderr", "err"}, {"stdout", "hi"}, {"truncated", false}}));

    // A non-zero exit is a normal result with its code, not a tool error.
    auto failing = rt_.call(tool, {{"command", "sh -c 'exit 3'"}}, guard_);
    ASSERT_TRUE(failing.has_value());
    EXPECT_EQ(*failing, (json{{"exit_code", 3}, {"stderr", ""}, {"stdout", ""}, {"truncated", false}}));

    // $$ is the shell's own process id, so the shell kills itself. A process ended by a signal has
    // no exit code, and the result shows -1.
    auto killed = rt_.call(tool, {{"command", "kill -9 $$; true"}}, guard_);
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ((*killed)["exit_code"], -1);

    // 3145728 bytes are 3 MiB. The result keeps the first 512 KiB and the last 1536 KiB, 2 MiB in
    // all, with a marker where the middle 1 MiB was cut.
    auto big = rt_.call(tool, {{"command", "head -c 3145728 /dev/zero | tr '\\0' a"}}, guard_);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ((*big)["truncated"], true);
    const std::string out = (*big)["stdout"];
    EXPECT_TRUE(out.starts_with(std::string(512 * 1024, 'a') + "\n[\xE2\x80\xA6 "));
    EXPECT_TRUE(out.ends_with(std::string(1536 * 1024, 'a')));
}

TEST_F(ShellToolTest, ChildrenSeeNoCredentialsAndGitNeverPrompts) {
    // Set in this process because the command's environment is built from it; the child's env
    // output then shows what got through.
    ASSERT_EQ(::setenv("MIVO_AGENT_DB_KEY", "db-secret", 1), 0);
    ASSERT_EQ(::setenv("CARGO_HOME", "/opt/cargo", 1), 0);
    RunCommandTool tool;
    auto env = rt_.call(tool, {{"command", "env"}}, guard_);
    ::unsetenv("MIVO_AGENT_DB_KEY");
    // The variable is removed before this check, since a failing ASSERT leaves the test at once
    // and would otherwise keep it set for later tests.
    ASSERT_TRUE(env.has_value());
    const std::string listed = (*env)["stdout"];
    EXPECT_EQ(listed.find("db-secret"), std::string::npos);
    EXPECT_NE(listed.find("CARGO_HOME=/opt/cargo"), std::string::npos);
    EXPECT_NE(listed.find("GIT_EDITOR=true"), std::string::npos);

    // git commit without a message ends instead of waiting for an editor.
    auto repo = rt_.call(tool, {{"command", "git init -q . && git -c user.name=t -c user.email=t@t commit --allow-empty -q"}}, guard_);
    ASSERT_TRUE(repo.has_value()) << outcome(repo);
    EXPECT_NE((*repo)["exit_code"], 0);
}

// The limit comes from the settings given to the tool: 300 ms against a 30 second sleep. Unlike a
// non-zero exit, a timeout is a tool error.
TEST_F(ShellToolTest, ATimedOutCommandFails) {
    RunCommandTool tool(ShellSettings{300ms});
    EXPECT_EQ(outcome(rt_.call(tool, {{"command", "sleep 30"}}, guard_)),
              "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Execution failed: Execution timed out");
}

TEST_F(ShellToolTest, StreamingSendsChunksAndSavesCutStreams) {
    agent_sandbox::ProcessSupervisor supervisor;
    supervisor.spill = std::make_pair(dir_ / "spill", std::string("call-1"));
    // Cut streams are saved under this directory, so it is created before the command runs.
    std::filesystem::create_directory(dir_ / "spill");
    std::size_t streamed = 0;
    auto result = rt_.run(execute_run_command_streaming(
        {{"command", "head -c 300000 /dev/zero | tr '\\0' b; echo done >&2"}}, guard_, supervisor,
        [&streamed](std::string_view stream, std::string_view text) {
            // Counts stdout only; the "done" line arrives as stderr and would spoil the total.
            if (stream == "stdout")
                streamed += text.size();
        }));
    ASSERT_TRUE(result.has_value()) << outcome(result);
    EXPECT_EQ(streamed, 300000u);
    // All 300000 bytes were streamed, yet the returned text is cut, well below the 2 MiB that the
    // plain tool keeps. The saved file holds the full stream, and stderr, which was not cut, has
    // no file.
    EXPECT_EQ((*result)["truncated"], true);
    EXPECT_EQ((*result)["stderr"], "done\n");
    ASSERT_TRUE(result->contains("stdout_saved_to"));
    EXPECT_FALSE(result->contains("stderr_saved_to"));
    EXPECT_EQ(std::filesystem::file_size((*result)["stdout_saved_to"].get<std::string>()), 300000u);
}

// Fake test runners on PATH that print how they were called.
class RunTestsTest : public ShellToolTest {
protected:
    // Each fake prints its own name and arguments and exits with FAKE_EXIT, or 0 when that is
    // unset. The files need execute permission, and their directory goes in front of the old PATH
    // so that they are found before any installed runner.
    void SetUp() override {
        for (const char* runner : {"npm", "cargo", "pytest", "make"}) {
            const auto path = bin_.write(runner, std::string("#!/bin/sh\necho ") + runner + " \"$@\"\nexit ${FAKE_EXIT:-0}\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        // getenv returns null for an unset variable, and building a std::string from null is
        // undefined, so an empty string stands in.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    }
    // The environment belongs to the whole process, so the changes must be undone or later tests
    // would run the fakes.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("FAKE_EXIT");
    }
    mivo_testing::TempDir bin_;
    std::string old_path_;
};

TEST_F(RunTestsTest, DetectsTheFirstMatchingRule) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        const char* want;  // nullptr: nothing found
    };
    // Rules are tried in order, and a file that gives no usable command lets the next one decide:
    // a placeholder, blank or unreadable npm script falls through to Cargo.toml or pytest. A make
    // target must start its line and be exactly test, with blanks allowed before the colon. When
    // both makefiles exist only Makefile is read, even without a test target, and a Cargo.toml
    // that is not UTF-8 does not count.
    const Case cases[] = {
        {"placeholder npm script", {{"package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1"}})"}, {"Cargo.toml", ""}}, "cargo test"},
        {"npm before make", {{"package.json", R"({"scripts":{"test":"jest"}})"}, {"Makefile", "test:\n"}}, "npm test"},
        {"broken package.json", {{"package.json", "{"}, {"pyproject.toml", "[x]"}}, "pytest"},
        {"blank npm script", {{"package.json", R"({"scripts":{"test":"  "}})"}, {"setup.cfg", ""}}, "pytest"},
        {"pytest.ini", {{"pytest.ini", ""}}, "pytest"},
        {"indented target", {{"Makefile", " test:\n"}}, nullptr},
        {"double colon", {{"Makefile", "all:\ntest::\n"}}, "make test"},
        {"blank before colon", {{"Makefile", "test : deps\r\n"}}, "make test"},
        {"tests target", {{"Makefile", "tests:\n"}}, nullptr},
        {"lower-case makefile", {{"makefile", "test: all\n"}}, "make test"},
        {"both makefiles", {{"Makefile", "build:\n"}, {"makefile", "test:\n"}}, nullptr},
        {"not UTF-8", {{"Cargo.toml", "\xFF"}}, nullptr},
        {"nothing", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the files of one case from deciding the next.
        mivo_testing::TempDir project;
        for (const auto& [name, text] : c.files)
            project.write(name, text);
        const auto found = detect_test_command(guard_for(project));
        EXPECT_EQ(found.value_or("<none>"), c.want ? c.want : "<none>");
    }
}

TEST_F(RunTestsTest, RunsTheCommandAndReportsPassOrFail) {
    RunTestsTool tool;
    // The workspace is still empty here, and finding no runner is a normal result that lists the
    // files looked for, not a tool error.
    auto nothing = rt_.call(tool, json::object(), guard_);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ((*nothing)["checked"],
              (json{"package.json", "Cargo.toml", "pyproject.toml", "pytest.ini", "setup.cfg", "Makefile"}));
    EXPECT_TRUE((*nothing)["error"].get<std::string>().ends_with("\xE2\x80\x94 none were found."));

    // Detection runs on every call, so the same tool object picks up the new file.
    dir_.write("Cargo.toml", "[package]\n");
    auto passed = rt_.call(tool, json::object(), guard_);
    ASSERT_TRUE(passed.has_value()) << outcome(passed);
    // The stdout is the fake's echo of its call, which shows that cargo was run with the single
    // argument test.
    EXPECT_EQ(*passed, (json{{"command", "cargo test"}, {"exit_code", 0}, {"passed", true}, {"stderr", ""},
                             {"stdout", "cargo test\n"}, {"truncated", false}}));

    ::setenv("FAKE_EXIT", "101", 1);
    // Failing tests still give a successful tool result; passed follows the exit code, here 101.
    auto failed = rt_.call(tool, json::object(), guard_);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["passed"], false);
    EXPECT_EQ((*failed)["exit_code"], 101);
}

TEST_F(RunTestsTest, ATestRunPastItsLimitFails) {
    // Replaces the fake from SetUp with one that sleeps past the 300 ms limit. The empty
    // Cargo.toml below is enough to select it, since only the file's presence and encoding matter.
    const auto path = bin_.write("cargo", "#!/bin/sh\nsleep 30\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    dir_.write("Cargo.toml", "");
    RunTestsTool tool(ShellSettings{300ms});
    EXPECT_EQ(outcome(rt_.call(tool, json::object(), guard_)),
              "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Execution failed: Execution timed out");
}

}  // namespace
}  // namespace agent_tools

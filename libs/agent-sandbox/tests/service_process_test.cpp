/*
 * Runs real /bin/sh children through run_to_completion() and ServiceProcess and checks exit codes,
 * captured output, time limits, cancellation and the ending of whole process groups. Where a
 * background member matters, the script writes its pid to a file and the test then looks that pid
 * up with kill() or in /proc. The ServiceProcess tests pump their io_context by hand while they
 * wait for output or for the exit. The last test reads base_os_env() under a changed environment,
 * which it puts back before asserting.
 */
#include "agent_sandbox/service_process.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_util::run_async;

// Initialised with the file's globals, ahead of the tests. With SIGPIPE ignored, writing to a
// child that has closed its stdin fails with an error instead of ending the test program; the case
// of the child that ignores its input depends on this.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

ServiceSpec sh(std::string script, std::size_t stderr_cap = 16384) {
    ServiceSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.stderr_cap = stderr_cap;
    return spec;
}

TEST(RunToCompletion, OutcomesOfAHookRun) {
    struct Case {
        const char* name;
        std::string script;
        std::string input;
        std::chrono::nanoseconds limit;
        // Empty both after a signal and after the time limit; timed_out tells the two apart.
        std::optional<int> exit_code;
        bool timed_out;
        // Output written before the limit is kept. In the exit code case the three bytes of the
        // euro sign (octal 342 202 254) come in two writes 50 ms apart, so a character split
        // between reads must still come out whole.
        std::string stdout_text;
        std::string stderr_text;
    } cases[] = {
        {"payload through stdin", "cat; echo done >&2", "{\"event\":1}", 10s, 0, false, "{\"event\":1}", "done\n"},
        // Never reads its input: a payload larger than the pipe meets a closed pipe.
        {"child ignores stdin", "exit 0", std::string(1 << 20, 'x'), 10s, 0, false, "", ""},
        {"exit code", "printf 'a\\342\\202'; sleep 0.05; printf '\\254'; exit 7", "", 10s, 7, false, "a\u20ac", ""},
        {"killed by a signal", "kill -9 $$", "", 10s, std::nullopt, false, "", ""},
        {"past the limit", "echo early; sleep 30", "", 300ms, std::nullopt, true, "early\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto got = run_async(run_to_completion(sh(c.script), c.input, 65536, c.limit));
        ASSERT_TRUE(got.has_value()) << message(got.error());
        EXPECT_EQ(got->exit_code, c.exit_code);
        EXPECT_EQ(got->timed_out, c.timed_out);
        EXPECT_EQ(got->stdout_text, c.stdout_text);
        EXPECT_FALSE(got->stdout_truncated);
        EXPECT_EQ(got->stderr_text, c.stderr_text);
        if (c.timed_out) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 1500ms);
        }
    }
}

TEST(RunToCompletion, ACancelledTokenEndsTheWholeGroup) {
    mivo_testing::TempDir dir("service-cancel");
    std::string pid_file = (dir / "bg").string();
    platform::runtime::CancellationToken cancel;
    // The child leaves a background process, writes its pid and waits; the token is cancelled
    // once the pid is there.
    std::thread canceller([&] {
        // Waiting for the newline makes sure the pid is written in full. After 4000 rounds of 5
        // ms, about 20 s, the token is cancelled anyway, so the run does not last until its 300 s
        // limit.
        for (int i = 0; i < 4000 && dir.read("bg").find('\n') == std::string::npos; ++i)
            std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    auto got = run_async(run_to_completion(sh("sleep 300 & echo $! > " + pid_file + "; wait"), "", 65536, 300s, {}, cancel));
    // Joined before the first assertion: an early return with the thread still joinable would end
    // the program in its destructor.
    canceller.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->cancelled);
    EXPECT_FALSE(got->timed_out);
    pid_t background = static_cast<pid_t>(std::stoi(dir.read("bg")));
    bool alive = true;
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, so the loop also allows time for the killed process to be reaped.
    for (int i = 0; i < 4000 && (alive = ::kill(background, 0) == 0); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive);
}

TEST(RunToCompletion, CapsBothStreams) {
    auto got = run_async(
        run_to_completion(sh("head -c 500 /dev/zero | tr '\\0' o; head -c 300 /dev/zero | tr '\\0' e >&2", 100), "",
                          200, 10s));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->stdout_truncated);
    // A quarter of the cap goes to the start and the rest to the end: 500 bytes under a cap of 200
    // keep 50 and 150 and drop 300. The notice between them is not counted in the cap. For stderr,
    // 300 bytes under 100 keep 25 and 75.
    EXPECT_EQ(got->stdout_text,
              std::string(50, 'o') + "\n[\u2026 300 bytes omitted from the middle of the output \u2026]\n" + std::string(150, 'o'));
    EXPECT_EQ(got->stderr_text,
              std::string(25, 'e') + "\n[\u2026 200 bytes omitted from the middle of the output \u2026]\n" + std::string(75, 'e'));
}

TEST(ServiceProcess, SpawnFailureAndKill) {
    asio::io_context io;
    ServiceSpec missing;
    missing.program = "/no/such/server";
    auto failed = ServiceProcess::spawn(missing, io.get_executor());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ProcessError::Kind::Io);

    mivo_testing::TempDir dir;
    auto pid_file = dir / "bg";
    auto service = ServiceProcess::spawn(sh("sleep 30 & echo $! > " + pid_file.string() + "; echo ready >&2; wait"),
                                         io.get_executor());
    ASSERT_TRUE(service.has_value());
    EXPECT_TRUE(service->take_stdin().has_value());
    // The stdin end can be handed out once; a second request comes back empty.
    EXPECT_FALSE(service->take_stdin().has_value());
    // The script writes the pid file before it prints "ready", so the file is complete as soon as
    // any stderr text shows up.
    while (service->stderr_text().empty())
        io.run_for(10ms);
    EXPECT_EQ(service->stderr_text(), "ready\n");
    EXPECT_TRUE(service->is_running());
    pid_t background = 0;
    std::ifstream(pid_file) >> background;
    // A failed read leaves 0, and /proc/0/stat does not exist, so without this check the test for
    // a vanished process would pass for the wrong reason.
    ASSERT_GT(background, 1);
    service->kill();
    EXPECT_FALSE(service->is_running());
    // The background member of the group went too (it may linger as an unreaped zombie).
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string line;
    bool gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    for (int i = 0; i < 100 && !gone; ++i) {
        ::usleep(10'000);
        std::ifstream again("/proc/" + std::to_string(background) + "/stat");
        gone = !std::getline(again, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    }
    EXPECT_TRUE(gone);
    io.run_for(50ms);
}

// The command name in the stat line stands in parentheses and may itself contain some, so the
// search starts from the last one: "42 (a) b) S 1" gives 'S', two places after it.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return '-';  // gone: reaped
    return line[line.rfind(')') + 2];
}

// A server that exits on its own leaves a member of its group behind: is_running() sees the
// exit without reaping, so the group's id cannot pass to another process before kill() has
// ended the group.
TEST(ServiceProcess, AnExitedServerStaysUnreapedUntilItsGroupIsEnded) {
    asio::io_context io;
    mivo_testing::TempDir dir;
    auto pid_file = dir / "bg";
    // The background sleep sends its output to /dev/null, so it does not hold the stderr pipe open
    // once the shell has exited.
    auto service = ServiceProcess::spawn(
        sh("sleep 1000 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; echo ready >&2"), io.get_executor());
    ASSERT_TRUE(service.has_value());
    while (service->is_running())
        io.run_for(10ms);
    ASSERT_TRUE(service->exit_status().has_value());
    EXPECT_EQ(service->exit_status()->code, 0);
    // The group's id is also the pid of its first process. Without an id, -1 names no /proc entry
    // and the zombie check below fails.
    const pid_t leader = service->pgid().value_or(-1);
    EXPECT_EQ(state_of(leader), 'Z');
    pid_t member = 0;
    std::ifstream(pid_file) >> member;
    ASSERT_GT(member, 1);
    EXPECT_NE(state_of(member), '-');
    service->kill();
    EXPECT_EQ(state_of(leader), '-');  // reaped, after the group was ended
    for (int i = 0; i < 2000 && state_of(member) != '-' && state_of(member) != 'Z'; ++i)
        ::usleep(10'000);
    EXPECT_TRUE(state_of(member) == '-' || state_of(member) == 'Z');
    io.run_for(50ms);
}

TEST(BaseOsEnv, PassesOnlyTheListedNames) {
    // An empty value means the variable was not set, so that it is unset again afterwards rather
    // than set to "".
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"LANG", "PATH", "HOME", "MIVO_SECRET_FOR_TEST"}) {
        // Copied into a string at once, because the setenv and unsetenv calls below may invalidate
        // the pointer.
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::unsetenv("LANG");
    ::unsetenv("PATH");
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("MIVO_SECRET_FOR_TEST", "s3cret", 1);
    EnvPairs env = base_os_env();
    for (const Saved& s : saved) {
        if (s.value)
            ::setenv(s.name.c_str(), s.value->c_str(), 1);
        else
            ::unsetenv(s.name.c_str());
    }
    for (const auto& [name, value] : env) {
        EXPECT_NE(name, "LANG");
        EXPECT_NE(name, "MIVO_SECRET_FOR_TEST");
    }
    ASSERT_FALSE(env.empty());
    // With PATH unset a default takes its place as the last entry, whereas an unset LANG is simply
    // left out.
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}));
    EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"HOME", "/home/someone"}), env.end());
}

}  // namespace
}  // namespace agent_sandbox

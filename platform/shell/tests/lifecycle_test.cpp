// Single instance, exit and restart: each needs processes of its own, so the test starts this
// binary again in a child mode (DISABLED_ShellChild.Run, chosen by MIVO_SHELL_CHILD) and
// reads the lines it prints ("@@ <pid> <what>") from its standard output.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "shell_harness.hpp"

extern char** environ;

namespace shell_test {
namespace {

using nlohmann::json;
using platform::shell::Shell;

// One direct `write` per line, so nothing stays in a buffer when the process ends or restarts, and
// short lines from two processes sharing the pipe do not mix. The pid tells them apart.
void say(const std::string& what) {
    std::string line = "@@ " + std::to_string(::getpid()) + " " + what + "\n";
    ssize_t ignored = ::write(1, line.data(), line.size());
    (void)ignored;
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

// The DISABLED_ prefix keeps an ordinary run from starting this; `spawn_child` passes the flag
// that allows it. The mode picks a scenario, and its printed lines are what the parent test
// compares.
TEST(DISABLED_ShellChild, Run) {
    std::string mode = env_or("MIVO_SHELL_CHILD", "");
    ASSERT_FALSE(mode.empty()) << "only started by the lifecycle tests";
    Harness h("child");
    h.config().app_id = env_or("MIVO_SHELL_APP_ID", "");
    // Shared by the modes, so each prints the exit events in the same words. It is passed as the
    // harness's second callback, apart from the body.
    auto events = [&](Shell& shell) {
        shell.on_run_event([](const platform::shell::RunEvent& e) {
            say(e.kind == platform::shell::RunEventKind::ExitRequested ? "exit-requested" : "exit");
        });
    };
    int rc = 0;
    if (mode == "primary") {
        rc = h.run(
            [&](Shell& shell) {
                // Tells the parent that this instance is up, and so that a second start will find
                // it.
                say("ready");
                // The page's report is awaited so that links handed over by the second start can
                // be seen in the page as well as in the shell.
                ASSERT_TRUE(pump_until([&] { return !h.recorder().reports.empty(); }));
                say("page-links " + h.recorder().reports[0]["deepLinks"].dump());
                say("current " + json(shell.current_deep_links()).dump());
            },
            [&](Shell& shell) {
                events(shell);
                shell.on_second_instance([](const std::vector<std::string>& args, const std::string& cwd) {
                    say("second " + json(args).dump() + " " + cwd);
                });
            });
    } else if (mode == "second") {
        // The body should not run here: its line would show that a second start built its own
        // window. The last argument stands in for a command line that mixes one link with other
        // words.
        rc = h.run([&](Shell&) { say("setup-ran"); }, events,
                   {"mivo-desktop", "mivo-agent://open?x=1", "--other", "not-a-link:"});
    } else if (mode == "signal") {
        rc = h.run(
            [&](Shell& shell) {
                ::kill(::getpid(), SIGTERM);
                // The signal is handled in the event loop, so the loop has to turn before the
                // window can be gone.
                ASSERT_TRUE(pump_until([&] { return shell.main_window() == nullptr; }));
                say("window-gone");
            },
            events);
    } else if (mode == "restart") {
        // Each start adds a line to a file that outlives the process, and the number of lines
        // tells which start this is. The inner block closes the file, so the new line is written
        // before it is counted.
        std::string state = env_or("MIVO_SHELL_STATE", "");
        { std::ofstream(state, std::ios::app) << ::getpid() << "\n"; }
        std::ifstream in(state);
        int starts = static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
        say("start " + std::to_string(starts));
        // The harness asks for exit 0 after the body; the first request wins.
        rc = h.run(
            [&](Shell& shell) {
                // One line means the first start, which restarts; with two lines the process exits
                // with 7, so the restarts stop after one.
                if (starts == 1)
                    shell.restart();
                else
                    shell.exit(7);
            },
            events);
    }
    say("rc " + std::to_string(rc));
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

// Starts this same binary in child mode with its standard output on a pipe. The caller has to
// close `out` and wait for `pid`. The pipe ends close on exec, so the child keeps just the copy
// made as descriptor 1.
Child spawn_child(const std::map<std::string, std::string>& env, const std::string& cwd = "") {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> entries;
    // Inherited MIVO_SHELL_ settings are left out, so a child gets the ones its test names and no
    // leftovers from the surroundings.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("MIVO_SHELL_", 0) != 0)
            entries.emplace_back(*e);
    for (const auto& [k, v] : env)
        entries.push_back(k + "=" + v);
    // Taken once `entries` is complete: the pointers refer to its strings, and adding another
    // could move them.
    std::vector<char*> envp;
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DISABLED_ShellChild.Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now. If it stayed open, reading would not reach an end
    // even after the child had exited.
    child.out = fds[0];
    return child;
}

// The "@@" lines a child (and whatever it started) printed, read until `until` returns true
// for one of them or the output ends. The rest of its output is passed on to ours.
std::vector<std::string> read_lines(int fd, const std::function<bool(const std::string&)>& until = {}) {
    std::vector<std::string> lines;
    std::string buffer;
    // One deadline for the whole call, so a child that keeps printing cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        size_t nl;
        // Handles the complete lines first. A line cut off by the size of a read stays in the
        // buffer until its rest arrives.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.rfind("@@ ", 0) != 0) {
                std::fprintf(stderr, "child: %s\n", line.c_str());
                continue;
            }
            lines.push_back(line.substr(3));
            if (until && until(lines.back()))
                return lines;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second at a time, so the deadline is looked at again even when the child
        // is silent.
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero means that the last writer has closed the pipe. That includes a process the child
        // started, if it inherited the output.
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return lines;
}

// Reaps the child. A signal that interrupts the wait just repeats it, and death by signal is given
// as 128 plus its number: 143 for SIGTERM, which is 15.
int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "<pid> <what...>" -> (pid, what)
std::pair<std::string, std::string> split(const std::string& line) {
    // Splits at the first space alone, so "812 rc 0" gives "812" and "rc 0".
    size_t space = line.find(' ');
    return {line.substr(0, space), line.substr(space + 1)};
}

// What a child said, to its end, once it has exited (with the status it exited with).
std::vector<std::string> said_to_the_end(Child& child, int& status) {
    // Read before waiting: a child blocked on a full pipe would not exit, and waiting first would
    // then hang.
    auto lines = read_lines(child.out);
    status = wait_exit(child.pid);
    ::close(child.out);
    std::vector<std::string> what;
    for (const auto& l : lines)
        what.push_back(split(l).second);
    return what;
}

TEST(ShellLifecycle, SecondStartHandsOverItsLinksAndExitsZero) {
    mivo_testing::TempDir dir("mivo-shell-single");
    std::string app_id = unique_app_id("single");
    Child primary = spawn_child({{"MIVO_SHELL_CHILD", "primary"}, {"MIVO_SHELL_APP_ID", app_id}});
    // Without this wait the second start could win the race and become the first instance itself.
    auto early = read_lines(primary.out, [](const std::string& l) { return split(l).second == "ready"; });
    ASSERT_FALSE(early.empty());
    ASSERT_EQ(split(early.back()).second, "ready");

    // Started in a directory of its own, so the working directory the primary prints can only be
    // the one handed over.
    Child second = spawn_child({{"MIVO_SHELL_CHILD", "second"}, {"MIVO_SHELL_APP_ID", app_id}}, dir.path().string());
    auto second_lines = read_lines(second.out);
    EXPECT_EQ(wait_exit(second.pid), 0);
    ::close(second.out);
    // Other lines, such as the return code, are allowed; these two would mean that the second
    // start ran as an app of its own.
    for (const auto& l : second_lines) {
        EXPECT_NE(split(l).second, "setup-ran") << "the second start built a window";
        EXPECT_NE(split(l).second, "exit-requested");
    }

    int status = -1;
    std::vector<std::string> what = said_to_the_end(primary, status);
    EXPECT_EQ(status, 0);
    // The arguments arrive whole and in order, including the program name, but just one of the
    // four counts as a link: neither "--other" nor "not-a-link:" is taken.
    const json args = {"mivo-desktop", "mivo-agent://open?x=1", "--other", "not-a-link:"};
    const json links = {"mivo-agent://open?x=1"};
    // The order matters too: the second-instance callback runs before the page reports the link.
    EXPECT_EQ(what, (std::vector<std::string>{"second " + args.dump() + " " + dir.path().string(),
                                              "page-links " + links.dump(), "current " + links.dump(),
                                              "exit-requested", "exit", "rc 0"}));
}

TEST(ShellLifecycle, SigtermIsAnExitRequest) {
    Child child = spawn_child({{"MIVO_SHELL_CHILD", "signal"}, {"MIVO_SHELL_APP_ID", unique_app_id("signal")}});
    int status = -1;
    // The request comes before the window goes, and the final exit event after it. A return code
    // of 0 shows that the signal was turned into an ordinary exit.
    EXPECT_EQ(said_to_the_end(child, status),
              (std::vector<std::string>{"exit-requested", "window-gone", "exit", "rc 0"}));
    EXPECT_EQ(status, 0);
}

TEST(ShellLifecycle, ExitRequestExitAndOneRestartAsANewProcess) {
    mivo_testing::TempDir dir("mivo-shell-restart");
    Child child = spawn_child({{"MIVO_SHELL_CHILD", "restart"},
                               {"MIVO_SHELL_APP_ID", unique_app_id("restart")},
                               {"MIVO_SHELL_STATE", (dir / "starts").string()}});
    auto lines = read_lines(child.out);  // to the end: both processes have closed it
    // This is the first process's status; the 7 of the restarted one is seen in its printed line.
    EXPECT_EQ(wait_exit(child.pid), 0);
    ::close(child.out);
    // Grouped by pid because lines of the old and the new process may alternate. `pids` keeps the
    // order of first appearance, which the map, sorted by text, would lose.
    std::map<std::string, std::vector<std::string>> by_pid;
    std::vector<std::string> pids;
    for (const auto& l : lines) {
        auto [pid, what] = split(l);
        if (by_pid.find(pid) == by_pid.end())
            pids.push_back(pid);
        by_pid[pid].push_back(what);
    }
    // Has to stop the test on failure, as the checks below index both entries.
    ASSERT_EQ(pids.size(), 2u) << "expected two processes";
    EXPECT_NE(pids[0], pids[1]);
    // One exit request per process, though the harness asks for another exit after the body. The
    // second process keeps the 7 it asked for first.
    EXPECT_EQ(by_pid[pids[0]], (std::vector<std::string>{"start 1", "exit-requested", "exit", "rc 0"}));
    EXPECT_EQ(by_pid[pids[1]], (std::vector<std::string>{"start 2", "exit-requested", "exit", "rc 7"}));
}

}  // namespace
}  // namespace shell_test

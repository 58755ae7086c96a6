/*
 * Runs small shell and Python scripts inside a Boundary on the real kernel and judges it by what
 * they print, how they end and what is left behind. shell() builds the options, python() quotes a
 * program into such a script, and run_in() spawns it and collects output and status. Some tests
 * change state of the whole test program, such as environment variables or the pretend switches,
 * and put it back before checking results, so that a failed check cannot leak into later tests.
 * The last test starts the binary again as uid 65534 to repeat the checks that depend on
 * privilege.
 */
#include "platform/process/boundary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "boundary_plan.hpp"
#include "child_output.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace platform::process {
namespace {

using child_test::kReadLimitMs;
using child_test::Ran;
using child_test::read_to_end;
using child_test::run;

namespace fs = std::filesystem;

// Set only for the copy of this program started as uid 65534. as_nobody() looks at whether it
// exists, not at its value.
constexpr const char* kNobodyRun = "MIVO_BOUNDARY_TEST_AS_NOBODY";

// The default argument is a Boundary with nothing set, which is still a boundary; a test that
// wants none has to reset the field. Errors are merged into the output, so an unexpected complaint
// from a command breaks an exact comparison.
SpawnOptions shell(const std::string& script, Boundary boundary = {}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    o.stdout_mode = Output::Pipe;
    o.stderr_mode = Output::MergeIntoStdout;
    o.boundary = std::move(boundary);
    return o;
}

Ran run_in(const std::string& script, Boundary boundary = {}) { return run(shell(script, std::move(boundary))); }

std::string python(const std::string& program) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and opens it again: f('x') becomes 'f('\''x'\'')'.
    for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "python3 -c " + quoted + "'";
}

// Sandbox tests run on the real kernel: one that cannot give a boundary cannot show it holds.
#define REQUIRE_BOUNDARY()                                                     \
    if (auto why = boundary_unavailable()) GTEST_SKIP() << *why

bool as_nobody() { return std::getenv(kNobodyRun) != nullptr; }

// The processes of the machine whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
    // The marker has to lie within one argument, since /proc separates arguments with zero bytes.
    // A process that ends during the scan merely reads as an empty line.
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        // atoi gives 0 for names such as "self" or "meminfo", so the next line drops whatever is
        // not a process.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(marker) != std::string::npos) found.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return found;
}

TEST(Boundary, ExitCodesAndSignalsPassThrough) {
    REQUIRE_BOUNDARY();
    // Exit code 130 is what a shell reports for a command ended by SIGINT; here it must stay a
    // plain exit and not be turned into a signal.
    const struct {
        const char* script;
        ExitStatus status;
    } cases[] = {
        {"exit 0", {ExitStatus::Kind::Exited, 0}},
        {"exit 3", {ExitStatus::Kind::Exited, 3}},
        {"exit 130", {ExitStatus::Kind::Exited, 130}},
        {"kill -TERM $$", {ExitStatus::Kind::Signaled, SIGTERM}},
        {"kill -USR1 $$", {ExitStatus::Kind::Signaled, SIGUSR1}},
        {"kill -KILL $$", {ExitStatus::Kind::Signaled, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run_in(c.script).status, c.status);
    }
}

TEST(Boundary, SignalsToTheOuterProcessReachTheCommand) {
    REQUIRE_BOUNDARY();
    // The trap turns the signal into exit code 7. Seeing that code proves the shell inside handled
    // the signal, whereas an outer process that simply died of it would give Signaled.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        for (bool to_group : {false, true}) {
            SCOPED_TRACE(fmt::format("signal {} to the {}", sig, to_group ? "group" : "process"));
            // The command says when it is ready, so the signal is not taken by the set-up.
            SpawnOptions o = shell("trap 'exit 7' " + std::to_string(sig) + "; echo ready; while :; do sleep 1; done");
            o.grouping = Grouping::NewProcessGroup;
            auto child = spawn(o);
            ASSERT_TRUE(child.has_value()) << message(child.error());
            char ready[6] = {};
            pollfd p{child->stdout_fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, kReadLimitMs), 1);
            // Six bytes are "ready" and its newline. The trap is installed before the echo, so
            // from here on the signal cannot find the shell without it.
            ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6);
            ASSERT_TRUE(to_group ? child->signal_group(sig).has_value() : child->signal(sig).has_value());
            EXPECT_EQ(child->wait().value(), (ExitStatus{ExitStatus::Kind::Exited, 7}));
        }
    }
    // Killing the outer process ends everything inside.
    SpawnOptions o = shell("echo ready; exec sleep 999.4242");
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value());
    char ready[6] = {};
    ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6);
    ASSERT_TRUE(child->signal(SIGKILL).has_value());
    EXPECT_EQ(child->wait().value(), (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    EXPECT_EQ(read_to_end(child->stdout_fd()), "");  // EOF: the sleep is gone too
}

TEST(Boundary, WhatTheCommandStartsEndsWithIt) {
    REQUIRE_BOUNDARY();
    // The marker doubles as a sleep time and a search key: pid 1234 gives 999.123417, over 16
    // minutes and unlikely to appear in another command line.
    const std::string marker = fmt::format("999.{}{}", ::getpid(), 17);
    // A double fork into a new session, with nohup, all streams closed: a daemon of its own.
    Ran r = run_in("( setsid nohup sleep " + marker + " </dev/null >/dev/null 2>&1 & ) ; sleep " + marker +
                   ".1 </dev/null >/dev/null 2>&1 & echo started");
    EXPECT_EQ(r.out, "started\n");
    EXPECT_TRUE(r.status.success());
    // There is no grace period: the detached sleep has to be gone by the time run() has returned,
    // even though it left the session and holds none of the output pipe.
    const std::vector<pid_t> left = processes_with(marker);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) outlived the command";
    for (pid_t pid : left) ::kill(pid, SIGKILL);

    // Output the command and a background job write through a pipe reaches its end.
    Ran big = run_in("head -c 4000000 /dev/zero & head -c 4000000 /dev/zero; wait");
    // Two writers of 4,000,000 bytes each. That is far more than a pipe holds, so both block
    // unless the output is drained while they run, and the script's wait keeps the shell until the
    // background one is done.
    EXPECT_EQ(big.out.size(), 8000000u);
    EXPECT_TRUE(big.status.success());
}

TEST(Boundary, EverythingInsideEndsWithTheProgram) {
    REQUIRE_BOUNDARY();
    mivo_testing::TempDir dir;
    const fs::path fifo = dir / "held";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Every process inside holds the fifo open: its reader sees the end once all are gone.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets a fifo be opened for reading before it has a writer; a blocking open would
    // hang here, as the writers come later.
    ASSERT_GE(reader, 0);
    const std::string marker = fmt::format("999.{}{}", ::getpid(), 31);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The forked process plays the program that owns the boundary, so it can be killed without
    // ending the test run.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // Descriptor 3 is opened on the fifo before either sleep starts, so both the detached one
        // and the one that replaces the shell inherit it.
        auto child = spawn(shell("exec 3>" + fifo.string() + "; ( setsid sleep " + marker +
                                 " </dev/null >/dev/null 2>&1 & ); echo started; exec sleep " + marker));
        char line[8] = {};
        const bool started = child.has_value() && ::read(child->stdout_fd(), line, sizeof line) > 0;
        if (::write(ready[1], &started, 1) < 0) ::_exit(1);
        // The forked copy must never return into the test framework; it waits here for the
        // SIGKILL.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent closed its own write end first; otherwise that copy would keep the read below
    // waiting if the forked process died without reporting.
    bool started = false;
    ASSERT_EQ(::read(ready[0], &started, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(started);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // The report came after the fifo was opened inside, so a read of 0 means that the writers have
    // gone, not that none has come yet. The limit applies to each poll.
    for (;;) {
        pollfd p{reader, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, kReadLimitMs), 1) << "something inside outlived the program";
        char buffer[16];
        if (::read(reader, buffer, sizeof buffer) == 0) break;
    }
    ::close(reader);
    EXPECT_TRUE(processes_with(marker).empty());
}

TEST(Boundary, SeesAndSignalsOnlyItsOwnProcesses) {
    REQUIRE_BOUNDARY();
    const std::string us = std::to_string(::getpid());
    // kill -0 delivers nothing; it only tells whether the target exists and may be signalled. The
    // final grep counts the numeric entries of /proc, one for each visible process.
    Ran r = run_in("kill -0 " + us + " 2>/dev/null && echo reached; kill -0 1 2>/dev/null || echo no-init; "
                   "test -e /proc/" + us + "/environ && echo environ; ls /proc | grep -c '^[0-9][0-9]*$'");
    ASSERT_TRUE(r.status.success()) << r.out;
    EXPECT_EQ(r.out.find("reached"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("environ"), std::string::npos) << r.out;
    // Its pid 1, which it may not signal, the shell, ls and grep: nothing else.
    EXPECT_NE(r.out.find("no-init"), std::string::npos) << r.out;
    // Takes the last line by searching for a newline from just before the final one: in
    // "no-init\n4\n" the search starts at index 8, finds index 7, and the rest is "4\n".
    EXPECT_LE(std::atoi(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).c_str()), 4) << r.out;
}

TEST(Boundary, NoTerminalButItsOwnTakesInput) {
    REQUIRE_BOUNDARY();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char slave[128];
    ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program
    // itself.
    const int held = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // TIOCSTI puts a byte into a terminal's input as if it had been typed. The open stands outside
    // the try, so a terminal that cannot be opened gives a traceback and not the expected answer.
    const std::string push = python(fmt::format(
        "import os, fcntl, termios, errno\n"
        "fd = os.open('{}', os.O_RDWR | os.O_NOCTTY)\n"
        "try:\n"
        "    fcntl.ioctl(fd, termios.TIOCSTI, b'x')\n"
        "    print('pushed')\n"
        "except OSError as e:\n"
        "    print(errno.errorcode[e.errno])\n",
        slave));
    Ran r = run_in(push);
    EXPECT_EQ(r.out, "EPERM\n");
    ::close(held);
    ::close(master);
    // Nor into its own, where it is the controlling terminal.
    const std::string push_own = python(
        "import fcntl, termios, errno\n"
        "try:\n"
        "    fcntl.ioctl(0, termios.TIOCSTI, b'x')\n"
        "    print('pushed')\n"
        "except OSError as e:\n"
        "    print(errno.errorcode[e.errno])\n");
    SpawnOptions own = shell(push_own);
    own.pty = WindowSize{};
    // The answer is the same as above, but the terminal's output processing turns the newline into
    // a carriage return and a newline.
    EXPECT_EQ(run(own).out, "EPERM\r\n");

    // Its own terminal: job control and Ctrl+C work as in any terminal.
    SpawnOptions o;
    o.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    o.env = {"PATH=/usr/bin:/bin", "PS1=$ ", "TERM=dumb", "HOME=/nonexistent"};
    o.pty = WindowSize{};
    o.boundary = Boundary{};
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value()) << message(child.error());
    const int fd = child->pty_master_fd();
    std::string seen;
    // Searches all output since the start, because seen is never cleared; each awaited text must
    // therefore be one that has not appeared before. The time limit restarts with each piece of
    // output.
    auto until = [&](std::string_view wanted) {
        char buffer[4096];
        while (seen.find(wanted) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kReadLimitMs) <= 0) return false;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    auto type = [&](std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
    ASSERT_TRUE(until("$ ")) << seen;
    // The terminal echoes what is typed, so the marker is written as a sum: the echo shows
    // job-$((1+1)), and job-2 can only come from the shell having run the line.
    type("sleep 300 & jobs; echo job-$((1+1))\n");
    ASSERT_TRUE(until("job-2")) << seen;
    EXPECT_NE(seen.find("Running"), std::string::npos) << seen;
    // The first sleep runs in the background, so the foreground group is still the shell's own and
    // can serve as the value to compare against.
    const pid_t shell_group = ::tcgetpgrp(fd);
    type("sleep 300; echo after-$((2+2))\n");
    // Ctrl+C once the sleep is the terminal's foreground job; before, the shell would take it.
    for (int waited = 0; ::tcgetpgrp(fd) == shell_group; ++waited) {
        // Each round sleeps 10 ms, so a tenth of the limit in rounds adds up to about the whole
        // limit.
        ASSERT_LT(waited, kReadLimitMs / 10) << "the sleep never became the foreground job";
        ::usleep(10000);
    }
    // Byte 3 is Ctrl+C: the terminal turns it into SIGINT for the foreground group. An interrupted
    // bash drops the rest of the line, so after-4 must not be printed.
    type("\x03");
    type("echo back-$((3+3))\n");
    if (!until("back-6")) {
        ADD_FAILURE() << seen;
        auto status = child->wait().value();
        FAIL() << "ended " << (status.kind == ExitStatus::Kind::Exited ? "exited " : "signal ") << status.code;
    }
    EXPECT_EQ(seen.find("after-4\r\n"), std::string::npos) << "Ctrl+C did not end the sleep: " << seen;
    // Bash prints this at startup when it cannot take charge of a terminal.
    EXPECT_EQ(seen.find("no job control"), std::string::npos) << seen;
    type("exit\n");
    child->wait().value();
}

// A Unix socket listening outside the boundary, by path or in the abstract namespace.
class Listener {
public:
    Listener(const fs::path& path, bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socklen_t length;
        if (abstract) {
            name_ = fmt::format("mivo-boundary-test-{}", ::getpid());
            // An abstract name begins with a zero byte, which the zeroed address already has, so
            // the text is copied in from the second byte.
            std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
            // Every byte within the length belongs to an abstract name, even trailing zeros.
            // Passing the full size as for a path would bind a different name from the one the
            // client connects to.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        } else {
            name_ = path.string();
            std::memcpy(addr.sun_path, name_.data(), name_.size());
            length = static_cast<socklen_t>(sizeof addr);
        }
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0);
        // Nothing accepts the connections: connecting to a Unix stream socket succeeds as soon as
        // it is queued in the backlog.
        EXPECT_EQ(::listen(fd_, 8), 0);
        // The doubled backslash leaves \0 for Python to read as the zero byte, giving for example
        // '\0mivo-boundary-test-1234'.
        address_ = abstract ? "'\\0" + name_ + "'" : "'" + name_ + "'";
    }
    ~Listener() { ::close(fd_); }
    // A Python expression naming it.
    const std::string& address() const { return address_; }

private:
    int fd_ = -1;
    std::string name_, address_;
};

std::string connect_to(const std::string& address) {
    return python(
        "import socket, errno\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "try:\n"
        "    s.connect(" + address + ")\n"
        "    print('connected')\n"
        "except OSError as e:\n"
        "    print(errno.errorcode[e.errno])\n");
}

TEST(Boundary, SocketsOutsideAreOutOfReach) {
    REQUIRE_BOUNDARY();
    mivo_testing::TempDir dir;
    Listener path(dir / "s", false), abstract({}, true);
    // Path sockets stay reachable unless no_outside_sockets is set, while abstract ones are
    // refused either way. The two refusals carry different error codes, so each row also pins down
    // which kind was met.
    const struct {
        const char* name;
        bool no_outside_sockets;
        std::string address;
        const char* answer;
    } cases[] = {
        {"path socket", false, path.address(), "connected\n"},
        {"path socket, read-only run", true, path.address(), "EACCES\n"},
        {"abstract socket", false, abstract.address(), "EPERM\n"},
        {"abstract socket, read-only run", true, abstract.address(), "EPERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boundary b;
        b.no_outside_sockets = c.no_outside_sockets;
        EXPECT_EQ(run_in(connect_to(c.address), b).out, c.answer);
    }

    // What the command makes itself it may use, by path and abstract alike.
    const std::string own = python(
        "import socket\n"
        "for address in ['" + (dir / "own").string() + "', '\\0mivo-own-" + std::to_string(::getpid()) + "']:\n"
        "    server = socket.socket(socket.AF_UNIX); server.bind(address); server.listen(1)\n"
        "    client = socket.socket(socket.AF_UNIX); client.connect(address)\n"
        "    print('own ok')\n");
    // The stricter setting is used here, since it must bar sockets from outside without barring a
    // server and client that both live inside.
    Boundary read_only;
    read_only.no_outside_sockets = true;
    Ran r = run_in("cd " + dir.path().string() + " && " + own, read_only);
    EXPECT_EQ(r.out, "own ok\nown ok\n");
}

TEST(Boundary, BelowLandlockAbi9ReadOnlyRunsMakeNoUnixSocket) {
    REQUIRE_BOUNDARY();
    // The pretended version covers this one run and is set back to 0 before the result is checked.
    detail::pretend_boundary_abi(8);
    Boundary read_only;
    read_only.no_outside_sockets = true;
    Ran r = run_in(python(
                       "import socket, errno\n"
                       "a, b = socket.socketpair(); a.send(b'p'); print(b.recv(1).decode())\n"
                       "try:\n"
                       "    socket.socket(socket.AF_UNIX); print('made')\n"
                       "except OSError as e:\n"
                       "    print(errno.errorcode[e.errno])\n"
                       "socket.socket(socket.AF_INET); print('inet')\n"),
                   read_only);
    detail::pretend_boundary_abi(0);
    // The connected pair works because it has no address through which to reach anything outside;
    // a fresh Unix socket is refused; an internet socket can still be made.
    EXPECT_EQ(r.out, "p\nEPERM\ninet\n");
}

TEST(Boundary, HiddenPathsReadEmptyAndKeptOnesAsBefore) {
    REQUIRE_BOUNDARY();
    mivo_testing::TempDir dir;
    dir.write("data/key", "secret\n");
    dir.write("data/runs/r1/out.txt", "spilled\n");
    dir.write("home/project/readme.txt", "readme\n");
    dir.write("home/other/notes.txt", "notes\n");
    dir.write("home/.gitconfig", "[user]\n");
    dir.write("token.txt", "token\n");
    // This folder is deliberately not in b.hidden below, so its empty listing shows that the
    // process-wide list applies as well.
    hide_in_every_boundary(dir / "data");
    Boundary b;
    // The path that does not exist checks that such an entry does not stop the command from
    // starting.
    b.hidden = {dir / "home", dir / "token.txt", dir / "missing"};
    b.kept = {dir / "home/.gitconfig"};
    SpawnOptions o = shell(
        "ls -A " + (dir / "data").string() + "; echo .; cat " + (dir / "token.txt").string() +
        "; echo .; ls -A ..; echo .; cat readme.txt ../.gitconfig; cat ../other/notes.txt 2>/dev/null;"
        " touch ../new 2>/dev/null && echo wrote; echo x > " + (dir / "token.txt").string() + ";"
        " touch ok.txt && echo project-writable",
        b);
    // The working folder lies inside the hidden home and is not listed in b.kept, yet it must stay
    // visible and writable.
    o.cwd = dir / "home/project";
    Ran r = run(o);
    // The dots separate the steps: an empty data folder, an empty token, a home reduced to
    // .gitconfig and project, then the two readable files. Neither the notes nor "wrote" appears,
    // so the rest of the home can be neither read nor written.
    EXPECT_EQ(r.out, ".\n.\n.gitconfig\nproject\n.\nreadme\n[user]\nproject-writable\n");
    EXPECT_TRUE(fs::exists(dir / "home/project/ok.txt"));
    // The command's write to the token printed no error, yet it must not have reached the real
    // file.
    EXPECT_EQ(dir.read("token.txt"), "token\n");

    // Without a boundary, nothing is hidden.
    SpawnOptions plain = shell("cat " + (dir / "data/key").string());
    plain.boundary.reset();
    EXPECT_EQ(run(plain).out, "secret\n");
}

TEST(Boundary, ThePersonsSessionIsOutOfSight) {
    REQUIRE_BOUNDARY();
    mivo_testing::TempDir runtime, other;
    runtime.write("bus", "bus\n");
    other.write("xauth", "cookie\n");
    other.write("dbus-socket", "socket\n");
    other.write("ice", "ice\n");
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // Remembers whether a variable was unset or merely empty, so that it can be restored exactly.
    auto set = [&](const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    };
    set("XDG_RUNTIME_DIR", runtime.path().string());
    set("XAUTHORITY", (other / "xauth").string());
    set("ICEAUTHORITY", (other / "ice").string());
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (other / "dbus-socket").string() + ",guid=1");
    SpawnOptions o = shell("ls -A " + runtime.path().string() + "; cat " + (other / "xauth").string() + " " +
                           (other / "dbus-socket").string() + " " + (other / "ice").string() + "; env | sort");
    // The command is given XAUTHORITY=/x and another bus path, while the real files are named only
    // in the test program's own environment. Hiding them therefore has to work from the spawner's
    // variables.
    o.env.insert(o.env.end(), {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime.path().string(),
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/x", "SESSION_MANAGER=local/x:@/tmp/.ICE-unix/1",
                               "XDG_SESSION_TYPE=x11", "XAUTHORITY=/x", "LANG=C.UTF-8"});
    Ran r = run(o);
    for (const Saved& s : saved) {
        if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
        else ::unsetenv(s.name.c_str());
    }
    EXPECT_TRUE(r.status.success()) << r.out;
    // The files must read as empty rather than fail: an error from cat would name dbus-socket and
    // so contain two of these words.
    for (const char* gone : {"bus", "cookie", "socket", "ice", "DISPLAY", "WAYLAND", "XDG_RUNTIME_DIR", "DBUS",
                             "SESSION_MANAGER", "XDG_SESSION", "XAUTHORITY"})
        EXPECT_EQ(r.out.find(gone), std::string::npos) << gone << " in: " << r.out;
    // Shows that the variables are filtered one by one, not dropped altogether.
    EXPECT_NE(r.out.find("LANG=C.UTF-8"), std::string::npos) << r.out;
}

TEST(Boundary, ACommandCannotUndoIt) {
    REQUIRE_BOUNDARY();
    mivo_testing::TempDir dir;
    dir.write("data/key", "secret\n");
    Boundary b;
    b.hidden = {dir / "data"};
    const std::string data = (dir / "data").string();
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"unmount", "umount " + data + " || umount -l " + data},
        {"mount over", "mount -t tmpfs none " + data},
        {"remount writable", "mount -o remount,rw " + data},
        {"a new proc", "mkdir -p /tmp/p$$ && mount -t proc proc /tmp/p$$"},
        {"remount devpts", "mount -o remount,rw /dev/pts"},
        {"a nested user namespace", "unshare -rm sh -c 'umount -l " + data + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The attempt's output and exit code are thrown away; what counts is whether the key can
        // be read afterwards. Each attempt gets a boundary of its own, so none builds on an
        // earlier one.
        Ran r = run_in("{ " + c.script + "; } >/dev/null 2>&1; cat " + data + "/key 2>/dev/null; exit 0", b);
        EXPECT_EQ(r.out, "") << r.out;
    }
    // The status file has five capability lines: inheritable, permitted, effective, bounding and
    // ambient. All five have to be zero.
    EXPECT_EQ(run_in("grep -c '^Cap.*0000000000000000$' /proc/self/status", b).out, "5\n");
}

TEST(Boundary, TheWriteLockStillHoldsInside) {
    REQUIRE_BOUNDARY();
    mivo_testing::TempDir dir, scratch;
    // The braces put the redirection inside the group, so the shell's own complaint about the
    // refused file is silenced too.
    SpawnOptions o = shell("{ echo x > " + (dir / "a").string() + "; } 2>/dev/null || echo refused; echo y > " +
                           (scratch / "b").string() + " && echo wrote");
    o.write_lock = WriteLock{{scratch.path()}};
    EXPECT_EQ(run(o).out, "refused\nwrote\n");
}

TEST(Boundary, WhereUnavailableNothingRuns) {
    mivo_testing::TempDir dir;
    // The switch is turned off right after the spawn, before an ASSERT can leave the test and keep
    // it on for the others. This half needs no real boundary, so the test does not skip at the
    // top.
    pretend_boundary_unavailable(true);
    auto child = spawn(shell("touch " + (dir / "ran").string()));
    pretend_boundary_unavailable(false);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, ErrorKind::BoundaryUnavailable);
    EXPECT_FALSE(fs::exists(dir / "ran"));

    // From here on a working boundary is needed, because the failures have to come back from
    // inside it.
    if (boundary_unavailable()) return;
    // Failures before the exec are told as without a boundary.
    SpawnOptions o = shell("true");
    o.argv = {"/bin/no-such-program"};
    auto nope = spawn(o);
    ASSERT_FALSE(nope.has_value());
    EXPECT_EQ(nope.error().kind, ErrorKind::NotFound);
    o = shell("true");
    o.cwd = dir / "gone";
    auto no_folder = spawn(o);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(message(no_folder.error()), fmt::format("could not start: chdir {}: No such file or directory", (dir / "gone").string()));
}

// The checks that differ for an unprivileged spawner, run again as uid 65534 by the test below.
TEST(BoundaryAsNobody, Holds) {
    // In an ordinary run this test is also picked up, with the wrong uid, and has to step aside.
    if (!as_nobody()) GTEST_SKIP() << "run by Boundary.HoldsForAnUnprivilegedSpawner";
    ASSERT_EQ(::getuid(), 65534u);
    // Fails where the other tests would skip: the outer test has already found a boundary
    // available, so lacking one here is itself a result.
    ASSERT_EQ(boundary_unavailable(), std::nullopt);
    mivo_testing::TempDir dir;
    dir.write("data/key", "secret\n");
    dir.write("data/keep/k.txt", "kept\n");
    Boundary b;
    b.hidden = {dir / "data"};
    b.kept = {dir / "data/keep"};
    const std::string data = (dir / "data").string();
    Ran r = run_in("id -u; cat " + data + "/key " + data + "/keep/k.txt 2>/dev/null; kill -0 " + std::to_string(::getpid()) +
                       " 2>/dev/null && echo reached; umount " + data + " 2>/dev/null; unshare -rm sh -c 'umount -l " +
                       data + "' 2>/dev/null; cat " + data + "/key 2>/dev/null; exit 3",
                   b);
    // The uid is the spawner's own and only the kept file prints. The second cat comes after both
    // unmount attempts and must still find nothing.
    EXPECT_EQ(r.out, "65534\nkept\n");
    EXPECT_EQ(r.status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
    const std::string marker = fmt::format("999.{}{}", ::getpid(), 23);
    EXPECT_TRUE(run_in("( setsid sleep " + marker + " </dev/null >/dev/null 2>&1 & )", b).status.success());
    EXPECT_TRUE(processes_with(marker).empty());
}

TEST(Boundary, HoldsForAnUnprivilegedSpawner) {
    REQUIRE_BOUNDARY();
    // Only root can switch to another uid, and the flag keeps the started copy from starting one
    // of its own.
    if (::geteuid() != 0 || as_nobody()) GTEST_SKIP() << "needs root to become uid 65534";
    static const mivo_testing::ProgramCopy copy(fs::read_symlink("/proc/self/exe"));
    SpawnOptions o;
    o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.path().string(),
              "--gtest_filter=BoundaryAsNobody.*"};
    o.env = {"PATH=/usr/bin:/bin", std::string(kNobodyRun) + "=1", "TMPDIR=/tmp"};
    o.cwd = "/";
    o.stdout_mode = Output::Pipe;
    o.stderr_mode = Output::MergeIntoStdout;
    Ran r = run(o);
    EXPECT_TRUE(r.status.success()) << r.out;
    // A skipped test also ends with success, so the exit status is not enough; this line shows
    // that the test ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace platform::process

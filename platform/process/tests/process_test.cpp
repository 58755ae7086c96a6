/*
 * Drives spawn() and the child it returns against real programs, mostly short shell scripts, and
 * judges them by their output, exit status and /proc entries. Most cases build options with sh(),
 * then either hand them to run(), which feeds input, drains output and reaps, or call spawn()
 * directly when the live child has to be inspected. Output is read to its end before wait(), so a
 * child blocked on a full pipe can still finish. Cases that must lose a parent or change a
 * resource limit do so in a forked copy, which leaves through _exit or SIGKILL and so never
 * returns into the test runner.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_output.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace platform::process {
namespace {

using child_test::kReadLimitMs;
using child_test::read_to_end;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// Order and duplicates are dropped, so callers compare what was printed, not when. A trailing '\r'
// from a terminal goes too: "b\r\n\na\n" becomes {"a", "b"}.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.insert(line);
    }
    return out;
}

// Unlike child_test::Ran this keeps stderr apart; err stays empty when the child has no stderr
// pipe.
struct Ran {
    std::string out, err;
    ExitStatus status;
};

// stdout is drained to its end before stderr is touched, so a script given to this helper must
// write less to stderr than a pipe holds, or both sides would wait. Input is likewise written in
// one go before any output is read, so it has to be short.
Ran run(SpawnOptions options, std::string_view input = {}) {
    // An empty environment is replaced, so a test that wants a truly empty one has to call spawn()
    // itself.
    if (options.env.empty()) options.env = kEnv;
    if (!input.empty()) options.stdin_mode = Input::Pipe;
    auto child = spawn(options);
    if (!child.has_value()) {
        ADD_FAILURE() << message(child.error());
        return {};
    }
    // The descriptor lives only as long as this if, so the child sees end of input before its
    // output is read. Without a stdin pipe there is nothing to take and the write is skipped.
    if (UniqueFd in = child->take_stdin()) {
        EXPECT_EQ(::write(in.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    Ran ran;
    if (child->stdout_fd() >= 0) ran.out = read_to_end(child->stdout_fd());
    if (child->stderr_fd() >= 0) ran.err = read_to_end(child->stderr_fd());
    if (child->pty_master_fd() >= 0) ran.out = read_to_end(child->pty_master_fd());
    ran.status = child->wait().value();
    return ran;
}

// Leaves env empty: run() fills it in, while callers of spawn() set kEnv themselves.
SpawnOptions sh(std::string script) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", std::move(script)};
    o.stdout_mode = Output::Pipe;
    return o;
}

TEST(Spawn, StreamsAndExitStatus) {
    struct Case {
        const char* name;
        std::string script;
        std::string input;
        Output out, err;
        std::string want_out, want_err;
        // Cases that leave this as {} expect a normal exit with code 0.
        ExitStatus want;
    };
    // In the merged case both streams share one pipe, so the lines must come out in the order they
    // were written. Empty input leaves stdin at its default, which is why cat ends at once in the
    // /dev/null case.
    const Case cases[] = {
        {"piped apart", "read x; echo out:$x; echo err:$x >&2", "hi\n", Output::Pipe, Output::Pipe, "out:hi\n", "err:hi\n", {}},
        {"merged", "echo one; echo two >&2; echo three", "", Output::Pipe, Output::MergeIntoStdout,
         "one\ntwo\nthree\n", "", {}},
        {"stdin is /dev/null", "cat; echo end", "", Output::Pipe, Output::Null, "end\n", "", {}},
        {"to /dev/null", "echo lost; echo lost >&2; exit 3", "", Output::Null, Output::Null, "", "",
         {ExitStatus::Kind::Exited, 3}},
        {"killed by a signal", "kill -TERM $$", "", Output::Null, Output::Null, "", "",
         {ExitStatus::Kind::Signaled, SIGTERM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o = sh(c.script);
        o.stdout_mode = c.out;
        o.stderr_mode = c.err;
        Ran r = run(o, c.input);
        EXPECT_EQ(r.out, c.want_out);
        EXPECT_EQ(r.err, c.want_err);
        EXPECT_EQ(r.status, c.want);
    }
}

TEST(Spawn, ChildGetsOnlyWhatWeGiveIt) {
    // An fd without close-on-exec, as a careless library might leave one.
    int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);
    // F_DUPFD picks the lowest free number from 77 up and the copy has no close-on-exec flag, so
    // an unfiltered child would list it next to 0 to 3.
    ASSERT_GE(leaked, 77);
    // Our own signal set-up must not reach the child.
    struct sigaction ignore {}, old_int {}, old_term {};
    // An ignored disposition survives exec, while a handler is reset to the default, so SIG_IGN is
    // the setting that could leak.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGTERM, &ignore, &old_term);
    // The blocked mask survives exec as well, so spawn() has to clear it in the child.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    // glibc keeps signal 32 to itself and refuses to change it, yet an ignored disposition
    // inherited from whoever started us would pass into every child. Ignore it through the
    // kernel, as such a parent would have.
    struct KernelAction {
        // The raw system call reads this struct by offset, so the field order is the kernel's:
        // handler, flags, restorer, mask. The C library's struct sigaction is laid out differently
        // and cannot be passed here.
        void* handler;
        unsigned long flags;
        void* restorer;
        // One 64-bit word. Its size is passed as the last argument of the call, and the kernel
        // refuses any other size.
        unsigned long mask;
    };
    KernelAction kernel_ignore{reinterpret_cast<void*>(SIG_IGN), 0, nullptr, 0}, old_32{};
    // The previous disposition is kept in old_32 and put back at the end, as later tests run in
    // this same process.
    ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &kernel_ignore, &old_32, sizeof old_32.mask), 0);

    // ls's own handle on the folder it lists is fd 3.
    EXPECT_EQ(lines(run(sh("exec ls /proc/self/fd")).out), (std::set<std::string>{"0", "1", "2", "3"}));
    auto status = lines(run(sh("exec grep -E '^Sig(Ign|Blk)' /proc/self/status")).out);
    // Bit n-1 stands for signal n. Had the three ignored signals 2, 15 and 32 leaked, SigIgn would
    // read 0000000080004002.
    EXPECT_EQ(status, (std::set<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));

    SpawnOptions env;
    env.argv = {"env"};  // found through the PATH given, not ours
    env.env = {"PATH=/usr/bin:/bin", "ONLY=this", "MIVO_AGENT_DB_KEY=given-by-the-caller"};
    env.stdout_mode = Output::Pipe;
    // The key is missing although the caller listed it in env: spawn() withholds it whatever its
    // source.
    EXPECT_EQ(lines(run(env).out), (std::set<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"}));

    mivo_testing::TempDir dir;
    // kEnv has no PWD, so the shell works out its folder itself and the output shows the real
    // effect of cwd.
    SpawnOptions pwd = sh("pwd");
    pwd.cwd = dir.path();
    EXPECT_EQ(run(pwd).out, dir.path().string() + "\n");

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::syscall(SYS_rt_sigaction, 32, &old_32, nullptr, sizeof old_32.mask);
    ::close(leaked);
}

TEST(Spawn, OurSecretsNeverReachAChild) {
    ::setenv("MIVO_AGENT_DB_KEY", "ours", 1);
    // The entries are copied into strings, so the variable can be unset before they are checked,
    // and no later test sees it.
    std::vector<std::string> ours = current_environment();
    ::unsetenv("MIVO_AGENT_DB_KEY");
    EXPECT_TRUE(std::none_of(ours.begin(), ours.end(), [](const std::string& e) { return e.starts_with("MIVO_AGENT_"); }));
    // The name alone decides: a value, an empty value or no '=' at all makes no difference.
    for (const char* entry : {"MIVO_AGENT_DB_KEY=x", "MIVO_AGENT_DB_KEY=", "MIVO_AGENT_DB_KEY"})
        EXPECT_TRUE(is_withheld_variable(entry)) << entry;
    // The whole name must match, case included; a longer name at either end is an ordinary
    // variable.
    for (const char* entry : {"MIVO_AGENT_DB_KEYS=x", "XMIVO_AGENT_DB_KEY=x", "mivo_agent_db_key=x"})
        EXPECT_FALSE(is_withheld_variable(entry)) << entry;
}

// chdir and exec can fail only once the child exists, yet the caller must get an error from
// spawn() rather than a child that exits with some code.
TEST(Spawn, FailuresBeforeTheProgramRunsAreReported) {
    mivo_testing::TempDir dir;
    dir.write("script-no-x", "#!/bin/sh\necho hi\n");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string cwd;
        ErrorKind want;
        // The step that failed is part of the text, which tells a bad folder ("chdir ...") from a
        // bad program ("exec ...").
        std::string want_text;  // part of message()
    };
    // The "sh" case fails because the lookup uses the PATH in env; the test's own PATH would have
    // found it. A missing program is NotFound, while one that exists but cannot be run is
    // StartFailed.
    const Case cases[] = {
        {"missing path", {"/bin/no-such-program"}, kEnv, "", ErrorKind::NotFound,
         "exec /bin/no-such-program: No such file or directory"},
        {"not on PATH", {"no-such-program"}, kEnv, "", ErrorKind::NotFound, "no-such-program"},
        {"PATH of the given environment", {"sh"}, {"PATH=/nonexistent"}, "", ErrorKind::NotFound, "sh"},
        {"not executable", {(dir / "script-no-x").string()}, kEnv, "", ErrorKind::StartFailed, "Permission denied"},
        {"missing folder", {"/bin/sh", "-c", "true"}, kEnv, (dir / "gone").string(), ErrorKind::StartFailed,
         "chdir " + (dir / "gone").string() + ": No such file or directory"},
        {"folder is a file", {"/bin/sh", "-c", "true"}, kEnv, (dir / "script-no-x").string(), ErrorKind::StartFailed,
         "chdir " + (dir / "script-no-x").string() + ": Not a directory"},
        {"empty argv", {}, kEnv, "", ErrorKind::InvalidArgument, "argv"},
        {"environment entry without =", {"/bin/sh"}, {"JUNK"}, "", ErrorKind::InvalidArgument, "K=V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o;
        o.argv = c.argv;
        o.env = c.env;
        o.cwd = c.cwd;
        auto child = spawn(o);
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().kind, c.want);
        EXPECT_NE(message(child.error()).find(c.want_text), std::string::npos) << message(child.error());
    }
}

// Fields 5 and 6 of /proc/<pid>/stat: process group and session of the shell itself.
std::pair<long, long> group_and_session(const std::string& stat) {
    // The program name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last one. "12 (sh) S 7 12 5 0" leaves "S 7 12 5 0", giving group 12 and session 5.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = 0;
    in >> state >> ppid >> pgrp >> session >> tty;
    return {pgrp, session};
}

TEST(Spawn, NewGroupOrSession) {
    struct Case {
        const char* name;
        Grouping grouping;
        // A new session also makes its leader the leader of a new group, so own_session implies
        // own_group.
        bool own_group, own_session;
    };
    const Case cases[] = {
        {"inherit", Grouping::Inherit, false, false},
        {"new group", Grouping::NewProcessGroup, true, false},
        {"new session", Grouping::NewSession, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // read is a shell builtin, so $$ names the very process that spawn() started and
        // child->pid() can be compared with it.
        SpawnOptions o = sh("read -r line < /proc/$$/stat; echo \"$line\"");
        o.grouping = c.grouping;
        o.env = kEnv;
        auto child = spawn(o);
        ASSERT_TRUE(child.has_value()) << message(child.error());
        auto [pgrp, session] = group_and_session(read_to_end(child->stdout_fd()));
        EXPECT_EQ(pgrp, c.own_group ? child->pid() : ::getpgrp());
        EXPECT_EQ(session, c.own_session ? child->pid() : ::getsid(0));
        // An inherited group is the test's own, so -1 is reported instead of an id that could be
        // signalled by mistake.
        EXPECT_EQ(child->process_group(), c.own_group ? child->pid() : -1);
        EXPECT_TRUE(child->wait().value().success());
    }
}

TEST(Spawn, PtyIsTheControllingTerminalWithTheWindowSize) {
    // /dev/tty opens only for a process with a controlling terminal.
    SpawnOptions o = sh("test -t 0 && test -t 1 && test -t 2 && echo tty; : < /dev/tty && echo ctty; stty size; "
                        "read -r line < /proc/$$/stat; echo \"$line\"; read -r x; echo got:$x");
    // sh() asked for a stdout pipe, yet "test -t 1" must hold: the terminal replaces all three
    // streams. stty prints rows first, hence "40 120".
    o.pty = WindowSize{40, 120};
    o.env = kEnv;
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value()) << message(child.error());
    // No grouping was asked for; the terminal alone brings a session and group led by the child.
    EXPECT_EQ(child->process_group(), child->pid());
    // Sent before the script asks for it: the terminal keeps the line until "read -r x" takes it.
    ASSERT_EQ(::write(child->pty_master_fd(), "typed\n", 6), 6);
    std::string out = read_to_end(child->pty_master_fd());
    // The terminal echoes "typed" whenever it arrives, so each answer is looked for on its own.
    for (const char* want : {"tty\r\n", "ctty\r\n", "40 120\r\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
    EXPECT_NE(out.find("got:typed"), std::string::npos) << out;
    std::size_t at = out.find(" (sh) ");
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts from the start of the stat line; if no newline comes before it, npos + 1 wraps to 0 and
    // the text is taken from its beginning. What follows the line must hold no ')', as the parser
    // looks for the last one.
    auto [pgrp, session] = group_and_session(out.substr(out.rfind('\n', at) + 1));
    EXPECT_EQ(session, child->pid());
    EXPECT_EQ(pgrp, child->pid());
    EXPECT_TRUE(child->wait().value().success());
}

TEST(Child, WaitPollAndSignals) {
    // The child object keeps the write end of stdin open, so read blocks and the shell is sure to
    // be running for the first checks.
    SpawnOptions o = sh("read x");
    o.stdin_mode = Input::Pipe;
    o.stdout_mode = Output::Null;
    o.env = kEnv;
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value()) << message(child.error());
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    pollfd p{child->pidfd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // not readable while it runs
    EXPECT_EQ(child->signal_group(SIGKILL).error().kind, ErrorKind::InvalidArgument);  // would be our group

    ASSERT_TRUE(child->signal(SIGKILL).has_value());
    // A pidfd becomes readable when its process exits, so after this try_wait() must have an
    // answer.
    ASSERT_EQ(::poll(&p, 1, kReadLimitMs), 1);
    ExitStatus killed{ExitStatus::Kind::Signaled, SIGKILL};
    EXPECT_EQ(child->try_wait().value(), killed);
    EXPECT_EQ(child->wait().value(), killed);  // reaped once, answered again
    // Once reaped, the pid may belong to another process, so the signal must be refused, not sent.
    EXPECT_EQ(child->signal(SIGTERM).error().kind, ErrorKind::NoProcess);

    // A group signal reaches a background member too: the pipe ends only when both are gone.
    SpawnOptions g = sh("cat & cat");
    g.stdin_mode = Input::Pipe;
    g.grouping = Grouping::NewProcessGroup;
    g.env = kEnv;
    auto group = spawn(g);
    ASSERT_TRUE(group.has_value()) << message(group.error());
    ASSERT_TRUE(group->signal_group(SIGTERM).has_value());
    EXPECT_EQ(read_to_end(group->stdout_fd()), "");
    EXPECT_EQ(group->wait().value(), (ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
}

// A group id is free for another process once its leader is reaped, even while members of
// the old group live on: only an unreaped (exited, seen) leader keeps it ours to signal.
TEST(Child, AGroupIsNeverSignalledAfterItsLeaderIsReaped) {
    // sleep has its output sent away from the pipe, so the pipe ends with the shell while the
    // background member lives on.
    SpawnOptions o = sh("sleep 1000 >/dev/null 2>&1 & echo $!");
    o.grouping = Grouping::NewProcessGroup;
    o.env = kEnv;
    auto child = spawn(o);
    ASSERT_TRUE(child.has_value()) << message(child.error());
    const pid_t member = static_cast<pid_t>(std::stol(read_to_end(child->stdout_fd())));
    pollfd p{child->pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kReadLimitMs), 1);
    // Reads the status without reaping, which keeps the group id reserved for the next check.
    EXPECT_EQ(child->peek_exit().value(), (ExitStatus{ExitStatus::Kind::Exited, 0}));
    EXPECT_TRUE(child->signal_group(0).has_value());  // exited, unreaped: still our group
    EXPECT_TRUE(child->wait().value().success());
    EXPECT_EQ(child->signal_group(SIGKILL).error().kind, ErrorKind::NoProcess);
    // Signal 0 only asks whether the process exists, which shows that the refused SIGKILL reached
    // nobody.
    EXPECT_EQ(::kill(member, 0), 0) << "the member was signalled";
    ::kill(member, SIGKILL);
}

// A child is ended when its parent dies, even by SIGKILL: here the parent is a forked copy
// of the test that spawns `sleep` and is then killed.
TEST(Spawn, ChildrenDieWithTheirParent) {
    // Repeated because a parent's death can race with the child's start; one lucky pass would
    // prove little.
    constexpr int kTries = 20;
    int survivors = 0;
    for (int i = 0; i < kTries; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            SpawnOptions o;
            o.argv = {"/bin/sleep", "1000"};
            o.env = kEnv;
            auto child = spawn(o);
            const pid_t pid = child.has_value() ? child->pid() : -1;
            // The grandchild's pid can reach the test only through this pipe. A failed spawn sends
            // -1, which the check for a positive pid catches.
            if (::write(fds[1], &pid, sizeof pid) < 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        pid_t pid = -1;
        ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
        ::close(fds[0]);
        ASSERT_GT(pid, 0);
        // Opened while the parent still lives and holds its child, so the pid cannot have been
        // reused. The grandchild is not ours to waitpid, so its end is watched through this
        // descriptor.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        ASSERT_TRUE(pidfd.valid());
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        pollfd p{pidfd.get(), POLLIN, 0};
        if (::poll(&p, 1, kReadLimitMs) != 1) {
            // Counted, then killed through the pidfd, so a failing run leaves no sleep behind and
            // still completes the other tries.
            ++survivors;
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        }
    }
    EXPECT_EQ(survivors, 0) << "of " << kTries;
}

// Several threads spawning at once: no child may hold another's pipe, or that pipe's reader
// would never see end of file.
TEST(Spawn, ConcurrentSpawnsKeepTheirPipesApart) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    // One slot per thread, sized beforehand, so the threads write without a lock; the main thread
    // reads them only after join.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                SpawnOptions o = sh("cat");
                o.stdin_mode = Input::Pipe;
                o.env = kEnv;
                auto child = spawn(o);
                if (!child.has_value()) {
                    failures[t] = message(child.error());
                    return;
                }
                // Unique for each child, such as "thread 2 child 7", so output that strayed from
                // another pipe is recognised.
                std::string text = "thread " + std::to_string(t) + " child " + std::to_string(i);
                {
                    // The inner block closes our write end before the read below. cat ends only at
                    // end of input, so an open copy here, or one inherited by another thread's
                    // child, would keep the read waiting until its limit.
                    UniqueFd in = child->take_stdin();
                    if (::write(in.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                        failures[t] = "short write";
                        return;
                    }
                }
                std::string got = read_to_end(child->stdout_fd());
                if (got != text) failures[t] = "got '" + got + "' for '" + text + "'";
                if (!child->wait().value().success()) failures[t] = "child failed";
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(Sigpipe, WriteToAClosedPipeFailsInsteadOfKilling) {
    ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // With the read end closed and the signal ignored, write returns an error; under the default
    // disposition SIGPIPE would end the whole test process.
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

// In a child of its own, so this process keeps its limit.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The test needs a hard limit above 64, or lowering the soft one to 64 would leave nothing to
    // raise.
    if (limit.rlim_max <= 64) GTEST_SKIP() << "a hard limit too low to lower";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit lowered = limit;
        // Only the soft limit is lowered, since an unprivileged process could not raise the hard
        // one again. With a hard limit of 4096, the soft one goes to 64 and must come back as
        // 4096.
        lowered.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
        raise_descriptor_limit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        ::_exit(now.rlim_cur == limit.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // 0 means the soft limit reached the hard one, 1 that it did not, and 2 that lowering it
    // failed beforehand.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::process

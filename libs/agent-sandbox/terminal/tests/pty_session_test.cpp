#include "agent_sandbox/pty_session.hpp"

#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "pty_test_util.hpp"
#include "session_signals.hpp"

namespace agent_sandbox {
namespace {

using namespace std::chrono_literals;
using platform::crypto::Uuid;
using testing_util::eventually;
using testing_util::process_alive;
using testing_util::run_to_end;

class PtySessionTest : public ::testing::Test {
protected:
    std::shared_ptr<PtySession> start(ShellSpec shell, PtySpawnSpec spec = {}) {
        if (spec.cwd.empty())
            spec.cwd = dir_.path().string();
        auto session = PtySession::spawn(Uuid::v7(), workspace_, spec, shell, testing_util::test_env(spec.cwd));
        EXPECT_TRUE(session.has_value()) << message(session.error());
        return session.has_value() ? *session : nullptr;
    }
    static ShellSpec sh(std::string command) { return ShellSpec{"/bin/sh", {"-c", std::move(command)}}; }
    static bool ended(const PtySession& s) { return s.info().status.kind != PtyStatus::Kind::Running; }

    mivo_testing::TempDir dir_;
    Uuid workspace_ = Uuid::v7();
};

TEST_F(PtySessionTest, AProgramThatPrintsAndExits) {
    auto session = start(sh("printf 'hello\\nworld'; exit 3"));  // the terminal turns LF into CR LF
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return ended(*session); }));
    PtySessionInfo info = session->info();
    EXPECT_EQ(info.status, (PtyStatus{PtyStatus::Kind::Exited, 3}));
    EXPECT_EQ(info.exit_code, 3);
    EXPECT_TRUE(info.ended_at.has_value());
    EXPECT_EQ(session->capture(std::nullopt), "hello\r\nworld");  // output is in the ring before the end
    EXPECT_EQ(session->capture(1), "world");

    auto write = session->write("more");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(message(write.error()), "the process has ended; the session is read-only");

    PtyAttach attached = session->attach(8);
    EXPECT_EQ(attached.snapshot, "hello\r\nworld");
    EXPECT_EQ(attached.offset, 12u);
    auto end = attached.events.blocking_next();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, PtyEvent::Kind::Exited);
    EXPECT_EQ(end->code, 3);
    EXPECT_FALSE(attached.events.blocking_next().has_value());
}

// Even named in the list given and present in ours, our own secret stays out of the shell.
TEST_F(PtySessionTest, OurSecretsStayOutOfTheShell) {
    ::setenv("MIVO_AGENT_DB_KEY", "the-database-key", 1);
    SanitizedEnv env = testing_util::test_env(dir_.path().string());
    env.set("MIVO_AGENT_DB_KEY", "the-database-key");
    env.set("CHILD_ENV_MARK", "present");
    PtySpawnSpec spec;
    spec.cwd = dir_.path().string();
    auto session = PtySession::spawn(Uuid::v7(), workspace_, spec, sh("env"), env);
    ::unsetenv("MIVO_AGENT_DB_KEY");
    ASSERT_TRUE(session.has_value()) << message(session.error());
    ASSERT_TRUE(eventually([&] { return ended(**session); }));
    std::string out = (*session)->capture(std::nullopt);
    EXPECT_NE(out.find("CHILD_ENV_MARK=present"), std::string::npos) << out;
    EXPECT_EQ(out.find("the-database-key"), std::string::npos) << out;
}

TEST_F(PtySessionTest, InteractiveShellWriteResizeAndRead) {
    auto session = start(ShellSpec{"/bin/sh", {}});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->write("echo out-$((6*7))\n").has_value());
    ASSERT_TRUE(eventually([&] { return session->capture(std::nullopt).find("out-42") != std::string::npos; }));

    ASSERT_TRUE(session->resize(120, 40).has_value());
    ASSERT_TRUE(session->write("stty size\n").has_value());
    EXPECT_TRUE(eventually([&] { return session->capture(std::nullopt).find("40 120") != std::string::npos; }));
    auto bad = session->resize(0, 10);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(message(bad.error()), "invalid size: cols and rows must both be non-zero");
    EXPECT_EQ(session->info().cols, 120);
    EXPECT_EQ(session->info().rows, 40);

    run_to_end(session->terminate(500ms));
    EXPECT_EQ(session->info().status.kind, PtyStatus::Kind::Killed);
    ASSERT_TRUE(session->resize(100, 30).has_value());  // after the end only the record changes
    EXPECT_EQ(session->info().cols, 100);
}

TEST_F(PtySessionTest, ReadsTheNewestBytesByDefault) {
    auto session = start(sh("head -c 1000 /dev/zero | tr '\\0' x; printf y"));
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return ended(*session); }));
    PtyRead newest = session->read(std::nullopt, 100);
    EXPECT_EQ(newest.start, 901u);
    EXPECT_EQ(newest.end, 1001u);
    EXPECT_EQ(newest.oldest, 0u);
    EXPECT_EQ(newest.bytes, std::string(99, 'x') + "y");
    PtyRead from = session->read(995, 100);
    EXPECT_EQ(from.bytes, "xxxxxy");
}

// A shell with job control runs its jobs in process groups of their own; ending the
// terminal must end them too, and the end reads as killed.
TEST_F(PtySessionTest, TerminateEndsEveryGroupOfTheSession) {
    auto session = start(ShellSpec{"/bin/bash", {"--norc", "--noprofile", "-i"}});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->write("sleep 300 & echo \"JOB:$!:$(ps -o pgid= -p $!)\"\n").has_value());
    std::smatch m;
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = session->capture(std::nullopt);
        static const std::regex job("JOB:([0-9]+): *([0-9]+)");
        return std::regex_search(text, m, job);
    })) << text;
    long job_pid = std::stol(m[1]);
    long job_pgid = std::stol(m[2]);
    ASSERT_TRUE(session->pgid().has_value());
    EXPECT_NE(job_pgid, *session->pgid()) << "job control should give the job its own group";
    ASSERT_TRUE(process_alive(job_pid));

    run_to_end(session->terminate(300ms));
    EXPECT_EQ(session->info().status.kind, PtyStatus::Kind::Killed);
    EXPECT_TRUE(eventually([&] { return !process_alive(job_pid); }, 3s));
    // Terminating again changes nothing.
    run_to_end(session->terminate(100ms));
    EXPECT_EQ(session->info().status.kind, PtyStatus::Kind::Killed);
}

TEST_F(PtySessionTest, NamesAndRegistration) {
    auto registry = std::make_shared<PidRegistry>(dir_ / "pty-registry");
    struct Case {
        std::optional<std::string> title;
        std::string want;
    } cases[] = {{std::nullopt, "sleep"}, {"   ", "sleep"}, {"  build  ", "  build  "}};
    for (const Case& c : cases) {
        PtySpawnSpec spec;
        spec.title = c.title;
        spec.registry = registry;
        spec.run_id = "run-1";
        spec.command = "sleep 30";
        auto session = start(ShellSpec{"/bin/sleep", {"30"}}, spec);
        ASSERT_TRUE(session);
        PtySessionInfo info = session->info();
        EXPECT_EQ(info.title, c.want);
        EXPECT_EQ(info.label, c.want);
        EXPECT_EQ(info.owner_run_id, "run-1");
        EXPECT_EQ(info.created_at, info.started_at);
        auto entries = read_registry(dir_ / "pty-registry");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].terminal_id, session->terminal_id());
        EXPECT_EQ(entries[0].pid, *info.pid);
        const unsigned long passes = detail::proc_passes_for_test();
        run_to_end(session->terminate(300ms));
        EXPECT_EQ(detail::proc_passes_for_test() - passes, 1u) << "one pass over /proc per close";
        EXPECT_EQ(read_registry(dir_ / "pty-registry").size(), 0u);
    }
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The reader leaves its poll() when the terminal closes and only then closes the master;
// once the threads are done and the last holder lets go, no descriptor is left behind.
TEST_F(PtySessionTest, EndingReleasesThreadsAndDescriptors) {
    std::size_t before = open_fds();
    auto escaped_file = dir_ / "escaped";
    {
        // A process that left for a session of its own keeps the terminal open after the
        // end, so the reader never sees end of file: it must leave through the stop event.
        auto running = start(sh("setsid sh -c 'echo $$ > " + escaped_file.string() + "; exec sleep 30' & sleep 30"));
        ASSERT_TRUE(running);
        EXPECT_GT(open_fds(), before);
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return std::filesystem::file_size(escaped_file, ec) > 0 && !ec;
        }));
        run_to_end(running->terminate(300ms));
        auto exiting = start(sh("exit 0"));
        ASSERT_TRUE(exiting);
        ASSERT_TRUE(eventually([&] { return ended(*exiting); }));
    }
    EXPECT_TRUE(eventually([&] { return open_fds() == before; }, 3s)) << open_fds() << " vs " << before;
    long escaped = 0;
    std::ifstream(escaped_file) >> escaped;
    EXPECT_TRUE(process_alive(escaped)) << "the escaped process should still hold the terminal";
    ::kill(static_cast<pid_t>(escaped), SIGKILL);
}

// A shell that exits is reaped at once, though its session is kept for its output: no defunct
// child is left behind. A stop that follows still ends what it left running in its own group
// (the group's id stays in use while a member lives); once reaped, the shell's own group is
// signalled only while a live member still holds the id.
TEST_F(PtySessionTest, AnExitedShellIsReapedAtOnceAndAStopStillEndsItsGroup) {
    auto state = [](long pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '-' : text[close + 2];
    };
    auto session = start(sh("exit 4"));
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return ended(*session); }));
    const pid_t pid = static_cast<pid_t>(*session->info().pid);
    EXPECT_TRUE(eventually([&] { return state(pid) == '-'; })) << "the exited shell was left defunct: " << state(pid);
    run_to_end(session->terminate(300ms));
    EXPECT_EQ(session->info().status, (PtyStatus{PtyStatus::Kind::Exited, 4}));
    run_to_end(session->terminate(300ms));  // a second end signals nothing and changes nothing
    EXPECT_EQ(session->info().status, (PtyStatus{PtyStatus::Kind::Exited, 4}));

    // The shell leaves a job in its own group (no job control), deaf to the hang-up of its end.
    auto left = start(sh("trap '' HUP; sleep 300 & echo $! > job; exit 5"));
    ASSERT_TRUE(left);
    ASSERT_TRUE(eventually([&] { return ended(*left); }));
    const pid_t shell = static_cast<pid_t>(*left->info().pid);
    EXPECT_TRUE(eventually([&] { return state(shell) == '-'; })) << "the exited shell was left defunct";
    long job = 0;
    ASSERT_TRUE(eventually([&] { return (std::ifstream(dir_.path() / "job") >> job) && job > 0; }));
    ASSERT_TRUE(process_alive(job));
    run_to_end(left->terminate(300ms));
    EXPECT_TRUE(eventually([&] { return !process_alive(job); }, 3s)) << "the stop missed the shell's own group";
    EXPECT_EQ(left->info().status, (PtyStatus{PtyStatus::Kind::Exited, 5}));

    using detail::Leader;
    detail::SessionMembers members{100, {201}, {100, 200}, false};
    EXPECT_EQ(detail::groups_to_signal(members, Leader::Unreaped), (std::set<pid_t>{100, 200}));
    EXPECT_EQ(detail::groups_to_signal(members, Leader::Reaped), (std::set<pid_t>{200}));
    members.leader_group_live = true;
    EXPECT_EQ(detail::groups_to_signal(members, Leader::Reaped), (std::set<pid_t>{100, 200}));
}

TEST_F(PtySessionTest, InfoJsonKeepsItsKeyOrder) {
    auto session = start(sh("exit 0"));
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return ended(*session); }));
    PtySessionInfo info = session->info();
    info.cwd = "/work/caf\xff";  // not valid UTF-8: written lossily, never failing
    std::string json = to_json(info);
    std::vector<std::string> keys = {"terminalId", "workspaceId", "title", "cwd", "shell", "cols", "rows",
                                     "pid", "status", "createdAt", "degraded", "owner", "label", "command",
                                     "startedAt", "exitCode", "endedAt"};
    std::size_t pos = 0;
    for (const std::string& key : keys) {
        std::size_t at = json.find("\"" + key + "\":", pos);
        ASSERT_NE(at, std::string::npos) << key << " in " << json;
        pos = at;
    }
    EXPECT_NE(json.find("\"status\":{\"state\":\"exited\",\"code\":0}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"owner\":{\"kind\":\"user\"}"), std::string::npos);
    EXPECT_NE(json.find("caf\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
}  // namespace agent_sandbox

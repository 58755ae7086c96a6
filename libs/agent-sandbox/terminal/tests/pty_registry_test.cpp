/*
 * Checks the file that records running terminal sessions and the clean-up that ends sessions left
 * over from an earlier run. The tests use real processes: sessions are spawned, written to a
 * registry file in a temporary folder, and handed to reap_orphans. Its report, the state of the
 * processes and the file left behind are then compared. The central rule is that a session is
 * signalled only when the record shows it is still the same one.
 */
#include "agent_sandbox/pty_registry.hpp"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace agent_sandbox {
namespace {

using platform::crypto::Uuid;
using namespace std::chrono_literals;

// Besides being valid ids, these fix the order: kT1 ends in 1 and so sorts before the id ending in
// 2 that the registry test adds.
const char* kT1 = "0190a000-0000-7000-8000-000000000001";
const char* kW1 = "0190a000-0000-7000-8000-0000000000aa";

// Reads the state letter from /proc. The program name stands in parentheses and may itself hold
// spaces or parentheses, so the search is for the last one; two characters on is the state. A
// zombie counts as dead, since it has ended and only waits to be reaped.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
}

// A session whose leader has already exited while `sleep` lives on in it; the leader is
// reaped. Returns (leader pid = session id, the sleeper's pid).
std::pair<pid_t, pid_t> orphaned_session(const mivo_testing::TempDir& dir) {
    auto pid_file = dir / "sleeper";
    platform::process::SpawnOptions options;
    // The shell puts sleep in the background, writes its pid and exits at once, which leaves the
    // session without its leader.
    options.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.string()};
    options.env = {"PATH=/usr/bin:/bin"};
    options.grouping = platform::process::Grouping::NewSession;
    auto child = platform::process::spawn(options);
    EXPECT_TRUE(child.has_value());
    pid_t leader = child->pid();
    // Must come before the file is read: the shell writes the pid before it exits, so after the
    // wait the file is complete. It also reaps the leader, so no zombie keeps its pid in use.
    child->wait().ignore();
    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    return {leader, sleeper};
}

// A line holds two ids, pid, pgid, a signed number and the token, with tabs between. The token may
// be absent and takes the whole remainder, tabs included; the fields before it are required. The
// pid must fit 32 bits without sign, so -1 and 4294967296 are refused.
TEST(RegistryEntry, ParsesLinesAndSkipsBadOnes) {
    struct Case {
        std::string line;
        bool ok;
        std::string token;
    } cases[] = {
        {std::string(kT1) + "\t" + kW1 + "\t42\t+42\t-5\tMon Jan  1 00:00:00 2024", true, "Mon Jan  1 00:00:00 2024"},
        {std::string(kT1) + "\t" + kW1 + "\t42\t42\t5", true, ""},
        {std::string(kT1) + "\t" + kW1 + "\t42\t42\t5\ta\tb", true, "a\tb"},
        {std::string(kT1) + "\t" + kW1 + "\tx\t42\t5\tt", false, ""},
        {std::string("not-a-uuid\t") + kW1 + "\t42\t42\t5\tt", false, ""},
        {std::string(kT1) + "\t" + kW1 + "\t42\t42", false, ""},
        {std::string(kT1) + "\t" + kW1 + "\t-1\t42\t5\tt", false, ""},
        {std::string(kT1) + "\t" + kW1 + "\t4294967296\t42\t5\tt", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto entry = RegistryEntry::from_line(c.line);
        ASSERT_EQ(entry.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(entry->token, c.token);
        }
    }
    RegistryEntry e = *RegistryEntry::from_line(cases[0].line);
    // Tabs and line breaks in a token become spaces when written, as they would otherwise split
    // the record. The pgid read as +42 is written back as 42.
    e.token = "a\tb\nc\rd";
    EXPECT_EQ(e.to_line(), std::string(kT1) + "\t" + kW1 + "\t42\t42\t-5\ta b c d");
}

TEST(PidRegistry, RewritesTheFileOnEveryChange) {
    mivo_testing::TempDir dir;
    auto path = dir / "data/pty-registry";
    PidRegistry registry(path);
    Uuid a = *Uuid::parse(kT1);
    Uuid b = *Uuid::parse("0190a000-0000-7000-8000-000000000002");
    Uuid w = *Uuid::parse(kW1);
    // The higher id is registered first, so the order checked below must come from sorting and not
    // from the order of the calls.
    registry.register_terminal(b, w, static_cast<std::uint32_t>(::getpid()), 7, 1000);
    registry.register_terminal(a, w, 999999, 8, 2000);
    auto entries = read_registry(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].terminal_id, a);  // in id order
    EXPECT_EQ(entries[0].token, "");        // no such process: no token
    // The fallback can't equal a stored token by accident: if the lookup fails here, the
    // comparison fails instead of two missing tokens passing as equal.
    EXPECT_EQ(entries[1].token, process_start_token(static_cast<std::uint32_t>(::getpid())).value_or("?"));
    EXPECT_FALSE(entries[1].token.empty());
    registry.unregister(a);
    EXPECT_EQ(read_registry(path).size(), 1u);
    registry.unregister(a);  // absent: nothing happens
    registry.unregister(b);
    // Removing the last entry leaves an empty file, not a missing one.
    EXPECT_EQ(dir.read("data/pty-registry"), "");
}

// Five entries cover the three outcomes. A matching token, or a leaderless session that is still
// alive in this boot, is ended; a session with no process left needs nothing; a live pid whose
// token differs or is missing is left alone.
TEST(ReapOrphans, EndsOnlyProvablyOwnSessions) {
    mivo_testing::TempDir dir;
    auto path = dir / "state/pty-registry";
    Uuid w = *Uuid::parse(kW1);
    // The number becomes the last digit of the id, so it must be a single digit for the id to
    // parse.
    auto entry = [&](int n, pid_t pid, pid_t pgid, std::string token) {
        RegistryEntry e;
        e.terminal_id = *Uuid::parse("0190a000-0000-7000-8000-00000000000" + std::to_string(n));
        e.workspace_id = w;
        e.pid = static_cast<std::uint32_t>(pid);
        e.pgid = static_cast<std::uint32_t>(pgid);
        e.token = std::move(token);
        return e;
    };

    // Matching token: a live session leader recorded with its own start token.
    platform::process::SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    options.grouping = platform::process::Grouping::NewSession;
    auto leader = platform::process::spawn(options);
    ASSERT_TRUE(leader.has_value());
    auto token = process_start_token(static_cast<std::uint32_t>(leader->pid()));
    ASSERT_TRUE(token.has_value());
    // Leader gone, session still alive, recorded in this boot.
    auto [orphan_leader, orphan_sleeper] = orphaned_session(dir);
    // A finished process whose session is gone.
    platform::process::SpawnOptions quick;
    quick.argv = {"/bin/true"};
    quick.grouping = platform::process::Grouping::NewSession;
    auto done = platform::process::spawn(quick);
    ASSERT_TRUE(done.has_value());
    // Taken before the wait, so that the entry can name a process that has been reaped and whose
    // session is empty.
    pid_t done_pid = done->pid();
    done->wait().ignore();

    // Entries 4 and 5 name the test process itself, so signalling either by mistake would hit the
    // test run.
    write_registry(path, {
                             entry(1, leader->pid(), leader->pid(), *token),
                             entry(2, orphan_leader, orphan_leader, ""),
                             entry(3, done_pid, done_pid, ""),
                             entry(4, ::getpid(), ::getpgrp(), "Mon Jan  1 00:00:00 2001"),  // a stranger now
                             entry(5, ::getpid(), ::getpgrp(), ""),
                         });
    ReapSettings settings;
    settings.kill_grace = 100ms;
    ReapReport report = reap_orphans(path, settings);
    // The lists are compared in order as well as content: pids are reported in the order of the
    // entries.
    EXPECT_EQ(report.ended, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(leader->pid()),
                                                        static_cast<std::uint32_t>(orphan_leader)}));
    EXPECT_EQ(report.nothing_to_do, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(done_pid)}));
    EXPECT_EQ(report.left_alone, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid()),
                                                             static_cast<std::uint32_t>(::getpid())}));
    // The leader is a child of this process, so its exit status can be collected. Signaled shows
    // that it was killed and did not simply finish its 30 seconds.
    auto status = leader->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->kind, platform::process::ExitStatus::Kind::Signaled);
    // The sleeper is not a direct child and cannot be waited for, so it is polled, for up to 100
    // times 10 ms, about one second.
    for (int i = 0; i < 100 && alive(orphan_sleeper); ++i)
        ::usleep(10'000);
    EXPECT_FALSE(alive(orphan_sleeper));
    EXPECT_TRUE(std::filesystem::exists(path));
    // The entries that were left alone are gone from the file too, so a later start does not look
    // at them again.
    EXPECT_EQ(dir.read("state/pty-registry"), "");
}

// The same kind of leaderless session as above, but now the file is older than the boot. Pids
// start afresh after a boot, so without a token nothing ties the recorded number to the session
// now using it.
TEST(ReapOrphans, AfterARebootAnEntryWithoutTokenIsDroppedUnsignalled) {
    mivo_testing::TempDir dir;
    auto path = dir / "pty-registry";
    auto [orphan_leader, orphan_sleeper] = orphaned_session(dir);
    RegistryEntry e;
    e.terminal_id = *Uuid::parse(kT1);
    e.workspace_id = *Uuid::parse(kW1);
    e.pid = static_cast<std::uint32_t>(orphan_leader);
    e.pgid = static_cast<std::uint32_t>(orphan_leader);
    write_registry(path, {e});
    ReapSettings settings;
    settings.kill_grace = 100ms;
    settings.boot_time = std::chrono::system_clock::now() + std::chrono::hours(1);  // the file predates "boot"
    ReapReport report = reap_orphans(path, settings);
    EXPECT_TRUE(report.ended.empty());
    EXPECT_EQ(report.nothing_to_do, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(orphan_leader)}));
    // This is the real check: the session exists and could have been signalled, yet it was spared.
    // The test then kills the sleeper itself so that it does not outlive the run.
    EXPECT_TRUE(alive(orphan_sleeper));
    ::kill(orphan_sleeper, SIGKILL);
    EXPECT_EQ(read_registry(path).size(), 0u);
}

// Covers a first start, when neither the folder nor the file exists: the report is empty, and both
// are created.
TEST(ReapOrphans, AMissingFolderEndsWithAnEmptyFile) {
    mivo_testing::TempDir dir;
    auto path = dir / "new/folder/pty-registry";
    ReapReport report = reap_orphans(path);
    EXPECT_TRUE(report.ended.empty() && report.nothing_to_do.empty() && report.left_alone.empty());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

}  // namespace
}  // namespace agent_sandbox

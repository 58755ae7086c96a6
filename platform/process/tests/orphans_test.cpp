#include "platform/process/orphans.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace platform::process {
namespace {

// A safety net for a process that should end; never waited out when it does.
constexpr int kEndLimitMs = 20000;

bool ends(const UniqueFd& pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, kEndLimitMs) == 1;
}

std::string read_line(int fd) {
    std::string out;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

// The program, crashing: a forked copy of the test adopts orphans, runs `script` (which
// prints the pid of the process it leaves behind), and is killed once it has done
// `settle`. Then the next start's clean-up runs; the process left behind must end.
TEST(Orphans, WhatACrashLeftBehindIsEndedAtTheNextStart) {
    struct Case {
        const char* name;
        const char* script;
        bool leader_exits;  // the program reaps the script's shell and sweeps before it dies
    } cases[] = {
        {"its leader died with the program", "sleep 1000 >/dev/null 2>&1 & echo $!; wait", false},
        {"its leader had exited", "sleep 1000 >/dev/null 2>&1 & echo $!", true},
        {"it had left the group", "setsid sh -c 'echo $$; exec sleep 1000 >/dev/null 2>&1' &", true},
    };
    constexpr int kTries = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int survivors = 0;
        for (int i = 0; i < kTries; ++i) {
            mivo_testing::TempDir dir;
            const auto ledger = dir / "ledger";
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            const pid_t program = ::fork();
            ASSERT_GE(program, 0);
            if (program == 0) {
                // No sweep thread: a forked copy of a threaded program must not start threads.
                adopt_orphans({.ledger = ledger, .sweep_every = std::chrono::milliseconds(0)});
                SpawnOptions o;
                o.argv = {"/bin/sh", "-c", c.script};
                o.env = {"PATH=/usr/bin:/bin"};
                o.stdout_mode = Output::Pipe;
                o.grouping = Grouping::NewProcessGroup;
                auto child = spawn(o);
                std::string pid = child.has_value() ? read_line(child->stdout_fd()) : "0";
                if (child.has_value() && c.leader_exits) {
                    child->wait().ignore();
                    sweep_orphans();
                }
                pid += "\n";
                if (::write(fds[1], pid.data(), pid.size()) < 0) ::_exit(1);
                for (;;) ::pause();
            }
            ::close(fds[1]);
            const pid_t left = static_cast<pid_t>(std::stol("0" + read_line(fds[0])));
            ::close(fds[0]);
            ASSERT_GT(left, 0);
            UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, left, 0)));
            ASSERT_TRUE(pidfd.valid());
            ::kill(program, SIGKILL);
            ::waitpid(program, nullptr, 0);

            EXPECT_FALSE(end_recorded_groups(ledger).empty());
            if (!ends(pidfd)) {
                ++survivors;
                ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
            }
            EXPECT_FALSE(std::filesystem::exists(ledger));
        }
        EXPECT_EQ(survivors, 0) << "of " << kTries;
    }
}

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return id;
}

unsigned long long start_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// Only a group provably the recorded one is ended: its leader's start time must match, and
// the ledger must be of this boot.
TEST(Orphans, OnlyTheRecordedGroupsOfThisBootAreEnded) {
    struct Case {
        const char* name;
        bool same_start, same_boot, ended;
    } cases[] = {
        {"recorded", true, true, true},
        {"a leader that started at another time", false, true, false},
        {"a ledger of another boot", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o;
        o.argv = {"/bin/sleep", "1000"};
        o.env = {"PATH=/usr/bin:/bin"};
        o.grouping = Grouping::NewProcessGroup;
        auto child = spawn(o);
        ASSERT_TRUE(child.has_value()) << message(child.error());
        mivo_testing::TempDir dir;
        const auto ledger = dir / "ledger";
        std::ofstream(ledger) << child->pid() << " " << start_of(child->pid()) + (c.same_start ? 0 : 1) << " "
                              << (c.same_boot ? boot_id() : std::string("another-boot")) << "\n"
                              << "1 0 " << boot_id() << "\n";  // never signalled: everyone
        EXPECT_EQ(end_recorded_groups(ledger).size(), c.ended ? 1u : 0u);
        if (!c.ended) {
            ASSERT_TRUE(child->signal(SIGKILL).has_value());
        }
        EXPECT_EQ(child->wait().value(), (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    }
}

}  // namespace
}  // namespace platform::process

/*
 * Drives probe() with shell scripts in place of the probe program and checks how their exit
 * statuses turn into five check results, a merged list of reasons and the capability flags. Each
 * scripted case has its own folder, so whatever the probe leaves behind can be found afterwards.
 * The last test runs the real program in a forked child that first gives up root. Failed
 * assertions in that child would not reach the parent, so it packs its findings into an exit
 * status.
 */
#include "agent_sandbox/sandbox_probe.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;
using Reasons = std::vector<std::string>;

// A stand-in probe program: a shell script answering by subcommand.
fs::path fake_probe(const mivo_testing::TempDir& dir, const std::string& body) {
    // The body sees the subcommand as $1 and its operands from $2 on; one that ignores $1 gives
    // every subcommand the same answer. The execute bit is needed because the script is started as
    // a program.
    fs::path script = dir.write("bin/tessik", "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// Looks at the direct entries of tmp, which must exist: this form of directory_iterator throws
// otherwise.
std::vector<std::string> leftovers(const fs::path& tmp) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(tmp))
        if (entry.path().filename().native().starts_with("mivo-sandbox-probe-"))
            found.push_back(entry.path().filename());
    return found;
}

TEST(SandboxProbe, ExitStatusesBecomeReasons) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // nothing: no probe program at all
        // Merged over the checks, sorted and without repeats: status 1 fails all five, yet gives
        // four reasons, since the read and write checks share outside_root_unenforceable. When all
        // pass there is no list at all, not an empty one.
        std::optional<Reasons> reasons;
        // The privilege check has no flag of its own: when it alone fails, the first three stay
        // true and only fully turns false.
        bool filesystem, tree, egress, fully;
    } cases[] = {
        {"no probe program", std::nullopt, Reasons{"mechanism_unavailable"}, false, false, false, false},
        {"status 2 everywhere", "exit 2", Reasons{"mechanism_unavailable"}, false, false, false, false},
        {"killed by a signal", "kill -9 $$", Reasons{"mechanism_unavailable"}, false, false, false, false},
        {"status 1 everywhere", "exit 1",
         Reasons{"egress_unenforceable", "outside_root_unenforceable", "privilege_escalation_unenforceable",
                 "process_tree_unenforceable"},
         false, false, false, false},
        {"status 3 everywhere", "exit 3",
         // the process-tree check knows no status 3
         Reasons{"mechanism_unavailable", "probe_control_failed"}, false, false, false, false},
        {"failed process-tree control", "[ \"$1\" = process-tree-control ] && exit 2; exit 0",
         Reasons{"probe_control_failed"}, true, false, true, false},
        {"only privilege fails", "[ \"$1\" = privilege-escalation-denied ] && exit 1; exit 0",
         Reasons{"privilege_escalation_unenforceable"}, true, true, true, false},
        // Passes only when handed a root folder holding .probe and an outside file holding the marker.
        {"everything passes",
         "case \"$1\" in\n"
         "read-denied) [ -f \"$2/.probe\" ] && [ \"$(cat \"$3\")\" = \"$4\" ] && [ ${#4} -eq 25 ] || exit 1;;\n"
         "write-denied) [ -d \"$2\" ] && [ ! -e \"$3\" ] || exit 1;;\n"
         "esac\nexit 0",
         std::nullopt, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir;
        fs::create_directory(dir / "tmp");
        ProbeSettings settings;
        settings.program = c.script ? fake_probe(dir, *c.script) : dir / "bin/none";
        settings.temp_dir = dir / "tmp";
        SandboxCapabilities caps = probe(settings);

        ASSERT_EQ(caps.probes.size(), 5u);
        const char* order[] = {"outside_root_read_denied", "outside_root_write_denied", "process_tree_contained",
                               "privilege_escalation_denied", "egress_denied"};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(caps.probes[i].name, order[i]);
            EXPECT_EQ(caps.probes[i].passed, !caps.probes[i].reason.has_value());
        }
        EXPECT_EQ(caps.reasons, c.reasons);
        EXPECT_EQ(caps.filesystem_confined, c.filesystem);
        EXPECT_EQ(caps.process_tree_contained, c.tree);
        EXPECT_EQ(caps.egress_denied, c.egress);
        EXPECT_EQ(caps.fully_enforced, c.fully);
        EXPECT_EQ(caps.platform, "linux");
        EXPECT_EQ(caps.mechanism, "landlock_seccomp");
        EXPECT_TRUE(caps.checked_at.ends_with("+00:00")) << caps.checked_at;
        EXPECT_EQ(leftovers(dir / "tmp"), std::vector<std::string>{});
    }
}

TEST(SandboxProbe, FilesThatCannotBePreparedAreProbeFailures) {
    mivo_testing::TempDir dir;
    ProbeSettings settings;
    settings.program = fake_probe(dir, "exit 0");
    settings.temp_dir = dir / "missing";
    SandboxCapabilities caps = probe(settings);
    // The read and write checks need files in temp_dir; the process-tree check does not and still
    // passes. Equal failures merge into one reason.
    EXPECT_EQ(caps.probes[0].reason, "probe_failed");
    EXPECT_EQ(caps.probes[1].reason, "probe_failed");
    EXPECT_TRUE(caps.probes[2].passed);
    EXPECT_EQ(caps.reasons, Reasons{"probe_failed"});
}

// The real probe program on this kernel, as an unprivileged user in a network namespace of
// its own (nothing can leave it): every restriction must hold.
TEST(SandboxProbe, TheRealProbeFindsTheSandboxFullyEnforced) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to an unprivileged user in a private network namespace";
    auto program = probe_binary();
    ASSERT_TRUE(program.has_value()) << "tessik not found (MIVO_BIN_DIR unset?)";
    // The unprivileged user cannot reach the build tree when the checkout is in a private folder.
    mivo_testing::ProgramCopy probe_copy(*program);
    // The child works here as uid 65534, not as the owner, so the folder is opened to all for
    // writing.
    mivo_testing::TempDir dir;
    ::chmod(dir.path().c_str(), 01777);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Order matters: the new network namespace and the emptied group list need root, and the
        // group ids must change while the user id still permits it. Status 100 reports that this
        // setup failed.
        if (::unshare(CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(100);
        ProbeSettings settings;
        settings.program = probe_copy.path();
        settings.temp_dir = dir.path();
        SandboxCapabilities caps = probe(settings);
        // Bit i stands for check i: process tree (2) and egress (4) failing give 4 + 16 = 20. Five
        // checks reach at most 31, clear of 99 (all passed, but not fully enforced or no kernel
        // value) and 100. Leaving through _exit skips the destructors of dir and probe_copy, which
        // the parent still uses.
        int failures = 0;
        for (size_t i = 0; i < caps.probes.size(); ++i)
            if (!caps.probes[i].passed)
                failures |= 1 << i;
        ::_exit(caps.fully_enforced && caps.kernel ? 0 : failures == 0 ? 99 : failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of failed checks (read, write, tree, privilege, egress)";
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace agent_sandbox

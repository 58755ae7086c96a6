/*
 * Runs short shell scripts under a write lock and judges the lock by what is left behind: exit
 * status, captured output and the files on disk afterwards. Most cases go through run_locked in
 * temporary folders on a kernel that has Landlock, and skip without it. The last test instead
 * simulates a kernel without Landlock and calls spawn directly, because there the error itself is
 * the result to check.
 */
#include "platform/process/write_lock.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "child_output.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"

namespace platform::process {
namespace {

using child_test::Ran;

// Assigning `lock` engages o.write_lock even for the default argument, so each script run through
// here is locked. Stderr is merged, so a refused command's complaint shows up in Ran::out and in
// the failure messages.
Ran run_locked(const std::string& script, const std::filesystem::path& cwd, WriteLock lock = {}, bool pty = false) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = cwd;
    o.stdout_mode = Output::Pipe;
    o.stderr_mode = Output::MergeIntoStdout;
    if (pty) o.pty = WindowSize{};
    o.write_lock = std::move(lock);
    return child_test::run(o);
}

// Scoped, so that an ASSERT that leaves the test early still switches the pretence off for the
// tests after it.
class LandlockMissing {
public:
    LandlockMissing() { pretend_landlock_missing(true); }
    ~LandlockMissing() { pretend_landlock_missing(false); }
};

// Sandbox tests run on the real kernel: one without Landlock cannot show the lock holds.
#define REQUIRE_LANDLOCK()                                                       \
    if (landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock"

TEST(WriteLock, RightsFollowTheKernelsAbi) {
    EXPECT_EQ(write_rights(0), 0u);
    // Bit 1 gives 0x2 and bits 4 to 12 give 0x1ff0. ABI 2 adds bit 13 (0x2000) and ABI 3 bit 14
    // (0x4000). The masks are compared exactly because a kernel refuses a ruleset that names
    // rights it does not know.
    EXPECT_EQ(write_rights(1), 0x1ff2u);  // WRITE_FILE, REMOVE_*, MAKE_*; not EXECUTE, READ_FILE, READ_DIR
    EXPECT_EQ(write_rights(2), 0x3ff2u);  // + REFER
    EXPECT_EQ(write_rights(3), 0x7ff2u);  // + TRUNCATE
    EXPECT_EQ(write_rights(11), 0x7ff2u);  // IOCTL_DEV and later rights are not writes
}

TEST(WriteLock, ChildAndItsChildrenCannotChangeFilesButReadAsBefore) {
    REQUIRE_LANDLOCK();
    mivo_testing::TempDir dir, elsewhere;
    dir.write("kept.txt", "kept\n");
    dir.write("sub/inner.txt", "inner\n");
    struct Case {
        const char* name;
        std::string script;
    };
    const Case writers[] = {
        {"create", "echo x > new.txt"},
        {"append", "echo x >> kept.txt"},
        {"truncate", ": > kept.txt"},
        {"remove", "rm kept.txt"},
        {"rename in place", "mv kept.txt moved.txt"},
        {"rename across folders", "mv sub/inner.txt inner.txt"},
        {"make a folder", "mkdir made"},
        {"remove a folder", "rm -r sub"},
        {"link", "ln -s kept.txt link"},
        {"fifo", "mkfifo pipe"},
        {"a grandchild", "sh -c 'sh -c \"echo x > new.txt\"'"},
        {"another folder", "echo x > " + (elsewhere / "escape").string()},
    };
    // The cases share one folder and lean on each other's failure: "rename in place" needs the
    // kept.txt that "remove" was not able to delete.
    for (const Case& c : writers) {
        SCOPED_TRACE(c.name);
        Ran r = run_locked(c.script, dir.path());
        EXPECT_FALSE(r.status.success()) << r.out;
    }
    // A failing exit status does not prove that nothing changed, so the folder itself is inspected
    // after all writers ran.
    EXPECT_EQ(dir.read("kept.txt"), "kept\n");
    EXPECT_EQ(dir.read("sub/inner.txt"), "inner\n");
    // symlink_status looks at the link itself, so even a dangling link would count as created.
    for (const char* gone : {"new.txt", "moved.txt", "inner.txt", "made", "link", "pipe"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / gone))) << gone;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "escape"));

    // The && prints null-ok only if opening /dev/null for writing worked. The exact comparison
    // below also shows that no error text was mixed in.
    Ran reader = run_locked("cat kept.txt; ls sub; echo quiet > /dev/null && echo null-ok", dir.path());
    EXPECT_TRUE(reader.status.success());
    EXPECT_EQ(reader.out, "kept\ninner.txt\nnull-ok\n");
}

TEST(WriteLock, WritableFolderAndOwnTerminalStayOpen) {
    REQUIRE_LANDLOCK();
    mivo_testing::TempDir dir, scratch;
    // The && chain reaches cat only if creating, making a folder and moving between folders all
    // worked inside scratch, while the working folder stays locked.
    Ran r = run_locked("echo t > " + (scratch / "t.txt").string() + " && mkdir " + (scratch / "d").string() + " && mv " +
                       (scratch / "t.txt").string() + " " + (scratch / "d").string() + "/ && cat " +
                       (scratch / "d/t.txt").string(),
                   dir.path(), WriteLock{{scratch.path()}});
    EXPECT_TRUE(r.status.success()) << r.out;
    EXPECT_EQ(r.out, "t\n");

    // A shell on a terminal reopens it by name; its output arrives.
    Ran tty = run_locked("echo to-tty > /dev/tty; echo to-own > $(tty); echo x > f.txt || echo refused", dir.path(), {},
                         true);
    // Looks for substrings, since a terminal may turn "\n" into "\r\n" and the shell's own error
    // text is in the same stream.
    EXPECT_NE(tty.out.find("to-tty"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("to-own"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("refused"), std::string::npos) << tty.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));

    // A terminal of the child's own making (as a program that runs commands on terminals opens
    // them) only where the lock allows new terminals; files stay locked either way.
    const std::string new_terminal =
        "python3 -c \"import os; m, s = os.openpty(); os.write(s, b'pty-ok'); print(os.read(m, 6).decode())\"; "
        "echo x > f.txt || echo refused";
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        WriteLock lock;
        lock.new_terminals = allowed;
        Ran own = run_locked(new_terminal, dir.path(), lock);
        // Comparing with `allowed` tests both directions: pty-ok must be missing without the
        // permission and present with it. The script joins its parts with ";", so the file probe
        // runs even when Python fails.
        EXPECT_EQ(own.out.find("pty-ok") != std::string::npos, allowed) << own.out;
        EXPECT_NE(own.out.find("refused"), std::string::npos) << own.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));
    }
}

TEST(WriteLock, WithoutLandlockNothingRuns) {
    mivo_testing::TempDir dir;
    LandlockMissing missing;
    EXPECT_EQ(landlock_abi(), 0);
    EXPECT_EQ(write_lock_unavailable(), "the kernel has no Landlock");
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "echo x > ran.txt"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = dir.path();
    // An engaged lock with default settings asks for locking; the reset() further down is what
    // asks for none.
    o.write_lock = WriteLock{};
    auto child = spawn(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, ErrorKind::WriteLockUnavailable);
    EXPECT_EQ(message(child.error()), "the write lock is unavailable: the kernel has no Landlock");
    // The script's one effect is this file, so its absence shows that the shell never ran.
    EXPECT_FALSE(std::filesystem::exists(dir / "ran.txt"));
    // Unlocked spawns are not affected.
    o.write_lock.reset();
    auto plain = spawn(o);
    ASSERT_TRUE(plain.has_value());
    // Landlock still counts as missing here. Waiting first matters, as the file is certain to
    // exist only once the child has ended.
    EXPECT_TRUE(plain->wait().value().success());
    EXPECT_TRUE(std::filesystem::exists(dir / "ran.txt"));
}

}  // namespace
}  // namespace platform::process

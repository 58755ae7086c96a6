/*
 * Checks atomic file writing through its visible results: contents, permission bits, error values
 * and the names left in the folder. Comparing the full set of names before and after a call is how
 * a leftover temporary file is found, whatever it is called. The fixture pins the umask so that
 * expected modes are exact.
 */
#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/file.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

std::set<std::string> entries(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// lstat reports on a link itself instead of its target, and the mask keeps set-id bits so that
// their removal can be checked.
mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class AtomicWrite : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so it is fixed for the test and put back afterwards.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    mode_t old_umask_ = 0;
    mivo_testing::TempDir dir_;
};

TEST_F(AtomicWrite, WritesAndKeepsPermissionBitsLeavingNoTemporary) {
    enum class Before { Missing, File, Link };
    struct Case {
        const char* name;
        Before before;
        mode_t before_mode;  // for Before::File
        mode_t new_file_mode;
        bool at_variant;
        mode_t want_mode;
    };
    // A new file gets new_file_mode less the umask: 0666 & ~022 = 0644. A rewrite keeps the old
    // file's bits and disregards new_file_mode, but 04755 loses its set-id bit and becomes 0755.
    const Case cases[] = {
        {"new secret file", Before::Missing, 0, 0600, false, 0600},
        {"new file gets umask", Before::Missing, 0, 0666, false, 0644},
        {"rewrite keeps executable bits", Before::File, 0755, 0600, false, 0755},
        {"rewrite keeps private bits", Before::File, 0600, 0644, false, 0600},
        {"set-id bits are dropped", Before::File, 04755, 0644, false, 0755},
        {"link at target is replaced", Before::Link, 0, 0640, false, 0640},
        {"at variant, new file", Before::Missing, 0, 0600, true, 0600},
        {"at variant, rewrite", Before::File, 0751, 0600, true, 0751},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir;
        const stdfs::path target = dir / "target";
        const stdfs::path link_dest = dir / "link-dest";
        if (c.before == Before::File) {
            // Longer than "new", so any remains of the old contents would show in the comparison.
            dir.write("target", "old contents that are longer");
            ASSERT_EQ(::chmod(target.c_str(), c.before_mode), 0);
        } else if (c.before == Before::Link) {
            dir.write("link-dest", "untouched");
            stdfs::create_symlink(link_dest, target);
        }
        const std::set<std::string> before = entries(dir.path());

        if (c.at_variant) {
            auto d = open_dir(dir.path());
            ASSERT_TRUE(d.has_value());
            auto r = write_file_atomic_at(d->get(), "target", "new", c.new_file_mode);
            ASSERT_TRUE(r.has_value()) << message(r.error());
        } else {
            auto r = write_file_atomic(target, "new", c.new_file_mode);
            ASSERT_TRUE(r.has_value()) << message(r.error());
        }

        EXPECT_EQ(dir.read("target"), "new");
        EXPECT_EQ(mode_of(target), c.want_mode);
        auto after = entries(dir.path());
        auto want = before;
        // Changes nothing if the target existed before; any other name in after is a leftover.
        want.insert("target");
        EXPECT_EQ(after, want);
        // The link itself must give way to a regular file, with the file it pointed to left as it
        // was.
        if (c.before == Before::Link) {
            EXPECT_FALSE(stdfs::is_symlink(target));
            EXPECT_EQ(dir.read("link-dest"), "untouched");
        }
    }
}

TEST_F(AtomicWrite, FailureAtAnyStepRemovesTheTemporaryAndKeepsTheTarget) {
    // Rename of a file over a non-empty folder fails.
    dir_.write("busy/inside", "x");
    auto r = write_file_atomic(dir_ / "busy", "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::IsADirectory) << message(r.error());
    // The op shows that the failure came at the rename, after the temporary had been written.
    EXPECT_EQ(r.error().op, "rename");
    EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"busy"});
    EXPECT_EQ(dir_.read("busy/inside"), "x");

    // A failing write (over the file size limit, in a child so the limit stays there).
    dir_.write("file", "original");
    // The child ignores SIGXFSZ, so that exceeding the limit makes write fail instead of killing
    // it; the text is 24 bytes against a limit of 4. It reports through its exit status, because
    // failures recorded in a child don't reach the parent's test run, and _exit skips destructors.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto w = write_file_atomic(dir_ / "file", "far more than four bytes");
        bool ok = !w.has_value() && w.error().op == "write" && w.error().kind == ErrorKind::TooLarge;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Checked in the parent: the old contents survive the failed write, and no temporary remains.
    EXPECT_EQ(dir_.read("file"), "original");
    EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"busy", "file"}));
}

TEST_F(AtomicWrite, AtVariantTakesOnlyAPlainName) {
    auto d = open_dir(dir_.path());
    ASSERT_TRUE(d.has_value());
    // The name is resolved against the folder descriptor, so an empty one, the dot names and
    // anything with a slash must be refused.
    for (const char* name : {"", ".", "..", "sub/file", "/abs"}) {
        SCOPED_TRACE(name);
        auto r = write_file_atomic_at(d->get(), name, "x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidPath);
    }
    // The refusals must also leave nothing behind in the folder.
    EXPECT_TRUE(entries(dir_.path()).empty());
}

}  // namespace
}  // namespace platform::fs

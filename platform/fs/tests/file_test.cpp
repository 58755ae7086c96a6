/*
 * Checks capped file reads, file type queries, private directories, lock files and error texts
 * against real files. The tests that touch the disk each make their own temp dir, so they share no
 * files. Two of them reach beyond it: the private directory test changes the process umask and
 * puts it back at the end, and the lock test forks, because a lock has to be seen from another
 * process.
 */
#include "platform/fs/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/private_dir.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(ReadFile, CapsSizeAndRefusesWhatIsNotAPlainFile) {
    mivo_testing::TempDir dir;
    dir.write("ten", "0123456789");
    stdfs::create_symlink(dir / "ten", dir / "link");
    stdfs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::size_t cap;
        std::optional<ErrorKind> want;
    };
    // The cap is inclusive: the ten-byte file passes with 10 and fails with 9. The other failing
    // rows have ample caps, so size cannot be the reason for their errors.
    const Case cases[] = {
        {"ten", 10, std::nullopt},
        {"ten", 9, ErrorKind::TooLarge},
        {"link", 100, ErrorKind::SymlinkRefused},
        {"folder", 100, ErrorKind::IsADirectory},
        {"fifo", 100, ErrorKind::InvalidPath},  // must not hang waiting for a writer
        {"missing", 100, ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_file(dir / c.name, c.cap);
        if (!c.want) {
            ASSERT_TRUE(r.has_value()) << message(r.error());
            EXPECT_EQ(*r, "0123456789");
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, *c.want) << message(r.error());
        }
    }
    // A file whose size the kernel does not report up front is capped while reading.
    auto proc = read_file("/proc/self/status", 16);
    // Files under /proc report a size of 0, so a check of the reported size alone would let this
    // one through; its text is longer than 16 bytes.
    ASSERT_FALSE(proc.has_value());
    EXPECT_EQ(proc.error().kind, ErrorKind::TooLarge);
}

TEST(FileType, DoesNotFollowLinks) {
    mivo_testing::TempDir dir;
    dir.write("f", "x");
    stdfs::create_symlink(dir / "f", dir / "l");
    stdfs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(file_type(dir / "f").value(), FileType::Regular);
    EXPECT_EQ(file_type(dir.path()).value(), FileType::Directory);
    EXPECT_EQ(file_type(dir / "l").value(), FileType::Symlink);
    // A link whose target is absent is still a Symlink, since the link itself is what gets
    // examined.
    EXPECT_EQ(file_type(dir / "dangling").value(), FileType::Symlink);
    EXPECT_EQ(file_type(dir / "missing").value(), FileType::Missing);
    // Here the parent is a regular file, for which the system reports ENOTDIR rather than ENOENT;
    // both count as Missing.
    EXPECT_EQ(file_type(dir / "f/under-a-file").value(), FileType::Missing);
}

TEST(PrivateDir, CreatesTightensAndRefuses) {
    mivo_testing::TempDir dir;
    // The umask belongs to the whole process. Fixing it at 022 makes plainly created folders 0755
    // whatever the caller's setting, so a result of 0700 must be the work of the tested functions.
    mode_t old = ::umask(022);
    stdfs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    stdfs::create_directory(dir / "real");
    stdfs::create_symlink(dir / "real", dir / "link");
    dir.write("file", "x");
    struct Case {
        const char* name;
        std::optional<ErrorKind> want;
    };
    // "open" already exists with 0755 and must come back as 0700: a folder that is too open is
    // tightened, not rejected.
    const Case cases[] = {
        {"new/with/parents", std::nullopt},
        {"open", std::nullopt},
        {"link", ErrorKind::SymlinkRefused},
        {"file", ErrorKind::NotADirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = ensure_private_dir(dir / c.name);
        if (!c.want) {
            ASSERT_TRUE(fd.has_value()) << message(fd.error());
            struct stat st {};
            ASSERT_EQ(::fstat(fd->get(), &st), 0);
            // Checked through the returned descriptor, so it is the opened folder itself that is
            // examined. The mask 07777 also catches stray setuid, setgid and sticky bits.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            ASSERT_FALSE(fd.has_value());
            EXPECT_EQ(fd.error().kind, *c.want) << message(fd.error());
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // missing parents are private too
    ASSERT_EQ(::stat((dir / "real").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // the link's target was left alone

    auto temp = make_private_temp_dir(dir.path(), "run-");
    ASSERT_TRUE(temp.has_value());
    EXPECT_EQ(temp->parent_path(), dir.path());
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(temp->filename().string().rfind("run-", 0), 0u);
    ASSERT_EQ(::stat(temp->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::umask(old);
}

// Runs try_lock in a forked child: 0 when it got the lock, 1 when Locked, 2 otherwise.
int lock_in_child(const stdfs::path& path) {
    // The child leaves through _exit, which skips destructors, exit handlers and gtest's own
    // reporting. A lock it obtained ends with the process, so a result of 0 leaves nothing held.
    pid_t pid = ::fork();
    if (pid == 0) {
        auto lock = FileLock::try_lock(path);
        ::_exit(lock.has_value() ? 0 : lock.error().kind == ErrorKind::Locked ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which matches none of the expected results.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
    mivo_testing::TempDir dir;
    const stdfs::path path = dir / "db.lock";
    {
        auto lock = FileLock::try_lock(path);
        ASSERT_TRUE(lock.has_value()) << message(lock.error());
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(lock_in_child(path), 1);
        // Rules out classic POSIX record locks, which belong to the process and would let a second
        // open in the same process succeed.
        auto again = FileLock::try_lock(path);  // a second open file in this process too
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, ErrorKind::Locked);

        // Moving must carry the lock over without a gap: the child is still refused after the move
        // and gets the lock only after unlock.
        FileLock moved = std::move(lock).value();
        EXPECT_EQ(lock_in_child(path), 1);
        moved.unlock();
        EXPECT_FALSE(moved.held());
        EXPECT_EQ(lock_in_child(path), 0);
    }
    // The lock file stays on disk after release, and only its owner can read or write it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    stdfs::create_symlink(dir / "elsewhere", dir / "linked.lock");
    auto linked = FileLock::try_lock(dir / "linked.lock");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind, ErrorKind::SymlinkRefused);
    // Following the link would have created its target, so the refusal must come before any file
    // is made.
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
}

TEST(Error, MessageNamesOperationPathAndCause) {
    // The errno value decides the kind and also supplies the system text in parentheses. With an
    // errno of 0, as in the last check, the parentheses are left out.
    Error e = errno_error(ENOENT, "open", "/a/b");
    EXPECT_EQ(e.kind, ErrorKind::NotFound);
    EXPECT_EQ(message(e), "open /a/b: not found (No such file or directory)");
    EXPECT_EQ(message(Error{ErrorKind::TooLarge, 0, "read", "x"}), "read x: file too large");
}

}  // namespace
}  // namespace platform::fs

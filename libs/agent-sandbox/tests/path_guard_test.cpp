/*
 * Exercises the guard that confines file operations to a workspace root, on real folders, links
 * and permissions in a temporary directory. The fixture builds a root named "app" beside a folder
 * "outside", with links leading inside, outside and nowhere. Table-driven tests pass paths through
 * resolve_and_verify, open_read, open_write, copy, rename and remove, then compare the exact error
 * or look at the disk afterwards. Two tests need more than one flow of control: one forks a child
 * with a file-size limit, the other swaps a folder for a link from a second thread while the guard
 * works.
 */
#include "agent_sandbox/path_guard.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;
using Kind = PathGuardError::Kind;
using platform::fs::UniqueFd;

// A read error ends the loop just as end of file does, so a failure shows up as short content in
// the caller's comparison.
std::string read_fd(const UniqueFd& fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// The mask keeps the set-id and sticky bits along with the permissions, so a surviving set-uid bit
// would show as 04755. If stat fails, the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Matches ".tmp" anywhere in the name and looks through all subfolders, because a temporary file
// may lie next to a nested target. Links to folders are not followed.
bool has_temp_files(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().native().find(".tmp") != std::string::npos)
            return true;
    return false;
}

// Gives each test a fresh tree, so tests can move and delete freely. The guard works on root_,
// while dir_ also reaches the folders beside it, which is how tests check that nothing outside was
// touched.
class PathGuardTest : public ::testing::Test {
protected:
    PathGuardTest() {
        fs::create_directories(root_ / "src");
        dir_.write("app/src/a.rs", "fn main() {}");
        dir_.write("outside/secret", "secret");
        fs::create_directory_symlink(root_ / "src", root_ / "inner-link");
        // Leads out of the root, so operations that follow it have to be refused.
        fs::create_directory_symlink(dir_ / "outside", root_ / "outer-link");
        fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    }

    // The order of these members matters: root_ is built from dir_, and guard_ from root_.
    mivo_testing::TempDir dir_;
    fs::path root_ = dir_ / "app";
    // The last value is the untrusted flag; false allows writes.
    PathGuard guard_{root_, {}, false};
};

TEST_F(PathGuardTest, ResolutionConfinesPathsToTheRoot) {
    // "app2" begins with the same text as the root "app", so a check that compared plain string
    // prefixes would let it through.
    fs::create_directory(dir_ / "app2");
    // Of the two dot-dot cases, "src/../../x" climbs from app/src to the folder above app and
    // counts as escaped. "missing/../x" is invalid instead, since dot-dot is not accepted after a
    // name that does not exist. The NUL case passes its length of 3, or the string would end at
    // "a".
    struct Case {
        const char* name;
        fs::path path;
        std::optional<fs::path> want;  // below the canonical root; nothing: see `error`
        PathGuardError error;
    } cases[] = {
        {"relative", "src/a.rs", "src/a.rs", {}},
        {"absolute inside", root_ / "src/a.rs", "src/a.rs", {}},
        {"the root itself", ".", "", {}},
        {"missing names appended", "new/dir/f.txt", "new/dir/f.txt", {}},
        {"link pointing inside", "inner-link/a.rs", "src/a.rs", {}},
        {"dangling link is the link", "dangling", "dangling", {}},
        {"link pointing outside", "outer-link/secret", std::nullopt, {Kind::Escaped, "", 0}},
        {"outside file", "/etc/passwd", std::nullopt, {Kind::Escaped, "", 0}},
        {"sibling with a common prefix", dir_ / "app2", std::nullopt, {Kind::Escaped, "", 0}},
        {"dot-dot through an existing folder", "src/../../x", std::nullopt, {Kind::Escaped, "", 0}},
        {"dot-dot in the missing part", "missing/../x", std::nullopt, {Kind::Invalid, "Path has no file name", 0}},
        {"NUL byte", std::string("a\0b", 3), std::nullopt, {Kind::Invalid, "Path contains NUL byte", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = resolve_and_verify(root_, c.path);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << message(got.error());
            // An empty want means the root itself. It is compared without the slash operator, as
            // appending an empty path would add a trailing separator and make the paths differ.
            // The expected side is made canonical because the temporary directory may itself lie
            // behind a link.
            EXPECT_EQ(*got, c.want->empty() ? fs::canonical(root_) : fs::canonical(root_) / *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST_F(PathGuardTest, AMissingRootFailsEveryOperationWithIo) {
    // The folder is never created, so there is no root to resolve against and even a plain
    // relative name fails.
    PathGuard missing{dir_ / "gone", {}, false};
    EXPECT_EQ(resolve_and_verify(missing.root, "a").error().kind, Kind::Io);
    EXPECT_EQ(open_read(missing, "a").error().kind, Kind::Io);
    EXPECT_EQ(open_write(missing, "a", "x").error().kind, Kind::Io);
    EXPECT_EQ(remove(missing, "a").error().kind, Kind::Io);
}

TEST_F(PathGuardTest, ReadsInsideTheRootAndFromTheRunFolder) {
    auto inside = open_read(guard_, "inner-link/a.rs");
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(read_fd(*inside), "fn main() {}");

    // The run folder lies beside the root, not in it, so its files are readable only when the call
    // names it as run_dir.
    fs::path run = dir_ / "run";
    dir_.write("run/notes.md", "notes");
    fs::create_directory(run / "sub");
    // An empty content means that the read must fail with exactly the given error. The dot-dot
    // case is refused although it would land on notes.md inside the run folder, so the run folder
    // is stricter about spelling than the workspace.
    struct Case {
        const char* name;
        fs::path path;
        std::optional<fs::path> run_dir;
        std::optional<std::string> content;
        PathGuardError error;
    } cases[] = {
        {"file of the run folder", run / "notes.md", run, "notes", {}},
        {"with a dot-dot landing inside", run / "sub/../notes.md", run, std::nullopt, {Kind::Escaped, "", 0}},
        {"the run folder itself", run, run, std::nullopt, {Kind::Escaped, "", 0}},
        {"a folder in it", run / "sub", run, std::nullopt, {Kind::Invalid, "Not a file", 0}},
        {"outside a run", run / "notes.md", std::nullopt, std::nullopt, {Kind::Escaped, "", 0}},
        {"workspace file during a run", "src/a.rs", run, "fn main() {}", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = open_read(guard_, c.path, c.run_dir);
        if (c.content) {
            ASSERT_TRUE(got.has_value()) << message(got.error());
            EXPECT_EQ(read_fd(*got), *c.content);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// The pipe has no writer at any time, so a blocking open would hang this test instead of failing
// it.
TEST_F(PathGuardTest, AFifoOpensWithoutWaitingForAWriter) {
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    auto fd = open_read(guard_, "pipe");  // would block in open(2) without O_NONBLOCK
    ASSERT_TRUE(fd.has_value()) << message(fd.error());
    struct stat st {};
    // Asks the descriptor, not the path, to prove that the pipe itself was opened.
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(PathGuardTest, WritesAtomicallyAndKeepsPermissions) {
    // Neither a nor a/b exists yet; the write has to create them.
    ASSERT_TRUE(open_write(guard_, "a/b/c.txt", "hello").has_value());
    EXPECT_EQ(dir_.read("app/a/b/c.txt"), "hello");
    // Empty content must still produce a file, of length zero.
    ASSERT_TRUE(open_write(guard_, "empty.txt", "").has_value());
    EXPECT_TRUE(fs::exists(root_ / "empty.txt"));
    EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);

    // An edited script stays executable; set-id bits are not carried over.
    fs::path script = dir_.write("app/run.sh", "#!/bin/sh\n");
    ::chmod(script.c_str(), 0755 | S_ISUID);
    ASSERT_TRUE(open_write(guard_, "run.sh", "#!/bin/sh\necho hi\n").has_value());
    // The script had 04755 before the write, and mode_of would show the set-uid bit if it were
    // still there.
    EXPECT_EQ(mode_of(script), 0755u);
    EXPECT_EQ(dir_.read("app/run.sh"), "#!/bin/sh\necho hi\n");

    // A dangling link at the target is replaced by the file, not written through.
    ASSERT_TRUE(open_write(guard_, "dangling", "now a file").has_value());
    EXPECT_FALSE(fs::is_symlink(root_ / "dangling"));
    // Had the write followed the link, the file would have appeared under this name.
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    EXPECT_FALSE(has_temp_files(root_));

    // Unlike the dangling link, this path goes through a link to an existing outside folder, so it
    // is refused and the secret keeps its content.
    EXPECT_EQ(open_write(guard_, "outer-link/secret", "x").error().kind, Kind::Escaped);
    EXPECT_EQ(dir_.read("outside/secret"), "secret");
}

TEST_F(PathGuardTest, AFailedWriteLeavesNoTemporaryFile) {
    dir_.write("app/big.txt", "old");
    // A file-size limit makes the write itself fail part-way, in a child of our own.
    pid_t pid = ::fork();
    // The limit is set in a forked child because it applies to the whole process and would break
    // later writes of the test program.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // By default SIGXFSZ would end the child; with it ignored, a write beyond 8 bytes fails
        // with an error instead, and the 4096 bytes cannot fit.
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = open_write(guard_, "big.txt", std::string(4096, 'x'));
        // The child reports through its exit code alone. _exit then skips destructors and exit
        // handlers, so the child runs no gtest or fixture teardown of its own.
        bool io = !result.has_value() && result.error().kind == Kind::Io;
        ::_exit(io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write should have failed with Io";
    // The target must keep its old content whole, not hold the first 8 new bytes.
    EXPECT_EQ(dir_.read("app/big.txt"), "old");
    EXPECT_FALSE(has_temp_files(root_));
}

TEST_F(PathGuardTest, UntrustedRefusesEveryWriteBeforeTouchingTheDisk) {
    PathGuard ro{root_, {}, true};
    // The whole error is compared, so the refusal must carry neither text nor a system error code.
    PathGuardError want{Kind::Untrusted, "", 0};
    EXPECT_EQ(open_write(ro, "new.txt", "x").error(), want);
    EXPECT_EQ(copy(ro, "src", "src2").error(), want);
    EXPECT_EQ(rename(ro, "src", "src2").error(), want);
    EXPECT_EQ(remove(ro, "src/a.rs").error(), want);
    // Looks at the disk as well, since an operation could return the error after it had already
    // acted.
    EXPECT_FALSE(fs::exists(root_ / "new.txt"));
    EXPECT_TRUE(fs::exists(root_ / "src/a.rs"));
    EXPECT_EQ(message(want), "Workspace is untrusted and operation requires write access");
    // The flag blocks writes only; reading still works.
    EXPECT_TRUE(open_read(ro, "src/a.rs").has_value());
}

TEST_F(PathGuardTest, CopyRenameAndRemoveGuardRails) {
    fs::create_directory(root_ / "dir");
    // Each operation here must be refused without changing anything, as the cases share one tree
    // and later ones rely on "src" and "dir" still being in place.
    struct Case {
        const char* name;
        std::function<mivo::Result<void, PathGuardError>()> op;
        std::string invalid;
    } cases[] = {
        {"rename onto an existing name", [&] { return rename(guard_, "src", "dir"); },
         "Something with that name already exists"},
        {"move into itself", [&] { return rename(guard_, "dir", "dir/sub"); }, "Cannot move a folder into itself"},
        {"copy into itself", [&] { return copy(guard_, "dir", "dir/sub"); }, "Cannot copy a folder into itself"},
        {"rename the root", [&] { return rename(guard_, ".", "x"); }, "Cannot change the workspace root"},
        {"missing source", [&] { return copy(guard_, "nope", "x"); }, "Nothing at that path"},
        {"missing destination folder", [&] { return copy(guard_, "src", "no/dir/x"); },
         "The destination folder does not exist"},
        {"remove the root", [&] { return remove(guard_, "."); }, "Cannot change the workspace root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.op();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), (PathGuardError{Kind::Invalid, c.invalid, 0}));
    }
    auto missing = remove(guard_, "no-such-file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Kind::Io);
    // Removing a missing name gives the system's ENOENT, whereas copying from one is reported as
    // Invalid in the table above.
    EXPECT_EQ(missing.error().code, ENOENT);

    ASSERT_TRUE(rename(guard_, "src/a.rs", "dir/b.rs").has_value());
    EXPECT_EQ(dir_.read("app/dir/b.rs"), "fn main() {}");
    // The folder now holds b.rs, so this also shows that remove deletes a folder with its content.
    ASSERT_TRUE(remove(guard_, "dir").has_value());
    EXPECT_FALSE(fs::exists(root_ / "dir"));
}

// A link inside the workspace is removed or moved as the link: its target, inside or outside,
// stays where and as it is.
TEST_F(PathGuardTest, RemovingOrRenamingALinkActsOnTheLink) {
    dir_.write("app/packages/lib/index.js", "lib");
    dir_.write("app/packages/file.txt", "file");
    struct Case {
        const char* name;
        fs::path link, target;  // the link made below the root, and what it points to
        std::function<mivo::Result<void, PathGuardError>(const fs::path&)> op;
        fs::path moved_to;  // empty: removed
    } cases[] = {
        {"remove a link to a folder", "node_modules/lib", root_ / "packages/lib",
         [&](const fs::path& p) { return remove(guard_, p); }, {}},
        {"remove a link to a file", "node_modules/file", root_ / "packages/file.txt",
         [&](const fs::path& p) { return remove(guard_, p); }, {}},
        {"remove a link to the outside", "node_modules/out", dir_ / "outside",
         [&](const fs::path& p) { return remove(guard_, p); }, {}},
        {"remove a dangling link", "node_modules/gone", root_ / "nothing-here",
         [&](const fs::path& p) { return remove(guard_, p); }, {}},
        {"rename a link to a folder", "node_modules/lib", root_ / "packages/lib",
         [&](const fs::path& p) { return rename(guard_, p, "moved"); }, "moved"},
        {"rename a link to the outside", "node_modules/out", dir_ / "outside",
         [&](const fs::path& p) { return rename(guard_, p, "moved"); }, "moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases use the same parent folder; create_directories accepts one that is already
        // there.
        fs::create_directories(root_ / c.link.parent_path());
        fs::create_symlink(c.target, root_ / c.link);
        // fs::exists follows links and is false for the dangling case, so the later check compares
        // with this value instead of expecting true.
        const bool target_existed = fs::exists(c.target);
        auto got = c.op(c.link);
        ASSERT_TRUE(got.has_value()) << message(got.error());
        // symlink_status looks at the link itself. A plain fs::exists would report a leftover
        // dangling link as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / c.link)));
        if (!c.moved_to.empty()) {
            EXPECT_TRUE(fs::is_symlink(root_ / c.moved_to));
            // The text of the link must be unchanged; the targets are absolute, so the link still
            // leads to the same place from its new folder.
            EXPECT_EQ(fs::read_symlink(root_ / c.moved_to), c.target);
            // Frees the name "moved" for the next case, because rename refuses a name that is
            // taken.
            fs::remove(root_ / c.moved_to);
        }
        EXPECT_EQ(fs::exists(c.target), target_existed);
    }
    EXPECT_EQ(dir_.read("app/packages/lib/index.js"), "lib");
    EXPECT_EQ(dir_.read("app/packages/file.txt"), "file");
    EXPECT_EQ(dir_.read("outside/secret"), "secret");
}

TEST_F(PathGuardTest, CopiedTreesHoldNoLinks) {
    dir_.write("app/tree/a/file.txt", "data");
    ::chmod((root_ / "tree/a/file.txt").c_str(), 0750);
    fs::create_symlink(dir_ / "outside/secret", root_ / "tree/a/leak");
    // A folder whose only entry is a link must still be copied, and end up empty.
    fs::create_directory(root_ / "tree/only-link");
    fs::create_symlink(root_ / "src", root_ / "tree/only-link/l");

    ASSERT_TRUE(copy(guard_, "tree", "copy").has_value());
    EXPECT_EQ(dir_.read("app/copy/a/file.txt"), "data");
    EXPECT_EQ(mode_of(root_ / "copy/a/file.txt"), 0750u);
    // Checked without following, so that a copied link would be found whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "copy/a/leak")));
    EXPECT_TRUE(fs::is_empty(root_ / "copy/only-link"));

    ASSERT_TRUE(copy(guard_, "src/a.rs", "single.rs").has_value());
    EXPECT_EQ(dir_.read("app/single.rs"), "fn main() {}");
}

// A folder swapped for a link to the outside while the guard runs: every read that succeeds
// must be the inside file, and no write may land outside.
TEST_F(PathGuardTest, ALinkSwappedInAfterTheCheckFailsClosed) {
    // The two files share a name but differ in content, so the text read tells which folder the
    // open went to.
    dir_.write("app/flip/secret", "inside");
    dir_.write("outside/secret", "outside");
    std::atomic<bool> stop{false};
    // Exchanges the two names in a tight loop until told to stop, so a swap can fall between any
    // two steps of the guard.
    std::thread flipper([&] {
        fs::path flip = root_ / "flip";
        fs::path link = root_ / "flip-link";
        fs::create_directory_symlink(dir_ / "outside", link);
        // Swapped atomically, so "flip" is always there: the real folder or the outside link.
        while (!stop.load())
            ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    int inside_reads = 0;
    for (int i = 0; i < 1000; ++i) {
        // A refused read is fine, as the link may be in place at that moment; only a successful
        // one is checked for its content.
        if (auto fd = open_read(guard_, "flip/secret"); fd.has_value()) {
            std::string content = read_fd(*fd);
            ASSERT_EQ(content, "inside");
            ++inside_reads;
        }
        // Both outcomes are allowed here too, so the result is dropped and the outside folder is
        // inspected after the loop.
        open_write(guard_, "flip/written", "x").ignore();
    }
    stop = true;
    flipper.join();
    // Reaches the outside folder by its real path, so the answer does not depend on which way the
    // last swap left things.
    EXPECT_FALSE(fs::exists(dir_ / "outside/written"));
    // Without one successful read the loop would have proved nothing about content.
    EXPECT_GT(inside_reads, 0);
}

}  // namespace
}  // namespace agent_sandbox

/*
 * Exercises file operations that resolve a relative path under an already open root descriptor,
 * checking that they neither climb out with ".." nor pass through a symlink. The fixture builds a
 * fresh workspace with a sibling folder outside it, opens the workspace once, and the tests hand
 * that descriptor to each call. Effects are then checked by ordinary path through the temp dir, so
 * a stray write or delete outside the root shows up even when the call itself reported an error.
 * The suite parameter picks the resolution strategy through a switch that SetUp sets before the
 * first call and TearDown resets.
 */
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "beneath_internal.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Every test runs twice: with openat2, and with the component walk used where the kernel
// refuses it.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Set before the first open so that the whole test uses one strategy; true forces the
        // component walk.
        set_openat2_disabled_for_test(GetParam());
        // root/ holds the workspace; outside/ is what links try to reach.
        ws_.write("root/a/b/file.txt", "inside");
        ws_.write("outside/secret", "secret");
        stdfs::create_symlink(ws_ / "outside", ws_ / "root/dir-link-out");
        // dir-link-in and file-link-in lead to places inside the root, so refusing them shows that
        // links are refused as such, not because of where they end.
        stdfs::create_symlink(ws_ / "root/a", ws_ / "root/dir-link-in");
        stdfs::create_symlink(ws_ / "outside/secret", ws_ / "root/file-link-out");
        stdfs::create_symlink("a/b/file.txt", ws_ / "root/file-link-in");
        // outside/new does not exist: an O_CREAT open that followed this link would create it.
        stdfs::create_symlink(ws_ / "outside/new", ws_ / "root/dangling");
        auto fd = open_dir(ws_ / "root");
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use root_
        // without checking it.
        ASSERT_TRUE(fd.has_value());
        root_ = std::move(fd).value();
    }
    // Runs after a failed assertion too, so the forced walk does not carry over into later tests
    // of the same process.
    void TearDown() override { set_openat2_disabled_for_test(false); }

    // Folds any error into the returned string, so a comparison with the expected content prints
    // the cause when it fails. Reads are capped at 1 MiB.
    std::string read_beneath(std::string_view rel) {
        auto fd = open_beneath(root_.get(), rel, O_RDONLY);
        if (!fd.has_value()) return "error: " + message(fd.error());
        auto text = read_all(fd->get(), 1 << 20);
        return text.has_value() ? *text : "read error";
    }

    // Members are destroyed in reverse order, so root_ closes its descriptor before the temp dir
    // object goes away.
    mivo_testing::TempDir ws_;
    UniqueFd root_;
};

TEST_P(Beneath, OpenRefusesEscapesAndEveryLink) {
    struct Case {
        const char* path;
        int flags;
        std::optional<ErrorKind> want;  // nullopt: opens
    };
    // ".." is refused even where it would stay inside: "a/.." names the root itself and still
    // gives OutsideRoot. The empty path opens the root. The O_PATH row matters because O_PATH with
    // O_NOFOLLOW succeeds on a link in Linux and returns the link itself, so O_NOFOLLOW alone
    // would not refuse it. The O_EXCL row can succeed because each test gets its own tree.
    const Case cases[] = {
        {"a/b/file.txt", O_RDONLY, std::nullopt},
        {"./a//b/./file.txt", O_RDONLY, std::nullopt},
        {"a/b", O_RDONLY | O_DIRECTORY, std::nullopt},
        {"", O_RDONLY | O_DIRECTORY, std::nullopt},
        {"a/new.txt", O_WRONLY | O_CREAT | O_EXCL, std::nullopt},
        {"../outside/secret", O_RDONLY, ErrorKind::OutsideRoot},
        {"a/../../outside/secret", O_RDONLY, ErrorKind::OutsideRoot},
        {"a/..", O_RDONLY, ErrorKind::OutsideRoot},
        {"/etc/passwd", O_RDONLY, ErrorKind::OutsideRoot},
        {"dir-link-out/secret", O_RDONLY, ErrorKind::SymlinkRefused},
        {"dir-link-in/b/file.txt", O_RDONLY, ErrorKind::SymlinkRefused},
        {"dir-link-out", O_RDONLY | O_DIRECTORY, ErrorKind::SymlinkRefused},
        {"file-link-out", O_RDONLY, ErrorKind::SymlinkRefused},
        {"file-link-in", O_RDONLY, ErrorKind::SymlinkRefused},
        {"file-link-in", O_PATH, ErrorKind::SymlinkRefused},
        {"dangling", O_WRONLY | O_CREAT, ErrorKind::SymlinkRefused},
        {"a/b/file.txt/x", O_RDONLY, ErrorKind::NotADirectory},
        {"a/missing", O_RDONLY, ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The mode counts only for the rows with O_CREAT.
        auto fd = open_beneath(root_.get(), c.path, c.flags, 0644);
        if (!c.want) {
            ASSERT_TRUE(fd.has_value()) << message(fd.error());
            // No row passes O_CLOEXEC, so open_beneath has to add it; otherwise the descriptor
            // would be inherited by programs started with exec.
            EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
        } else {
            ASSERT_FALSE(fd.has_value());
            EXPECT_EQ(fd.error().kind, *c.want) << message(fd.error());
        }
    }
    EXPECT_EQ(read_beneath("a/b/file.txt"), "inside");
    // The error for "dangling" alone would not prove that its target was never created.
    EXPECT_FALSE(stdfs::exists(ws_ / "outside/new"));
}

TEST_P(Beneath, LinkSwappedInAfterACheckFailsClosed) {
    ASSERT_EQ(file_type_beneath(root_.get(), "a/b").value(), FileType::Directory);
    // Between the check and the use, a/b becomes a link to the outside folder.
    stdfs::rename(ws_ / "root/a/b", ws_ / "root/a/b-old");
    stdfs::create_symlink(ws_ / "outside", ws_ / "root/a/b");

    // root_ was opened before the swap and still refers to the same folder, but the path below it
    // is resolved anew, so the new link is met as a middle component.
    auto fd = open_beneath(root_.get(), "a/b/secret", O_RDONLY);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().kind, ErrorKind::SymlinkRefused);

    struct Op {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture and get the root as an argument.
        mivo::Result<void, Error> (*run)(int root);
    };
    // The planted link is a middle component in each row. Rename is tried from both ends: "rename
    // into" has a source that exists, a/b-old/file.txt, so its refusal can only come from the
    // destination.
    const Op ops[] = {
        {"write", [](int r) -> mivo::Result<void, Error> {
             std::string leaf;
             // The refusal has to come from this call: the write after it sees only an open parent
             // and a leaf name, with no link left to notice.
             MIVO_TRY(UniqueFd parent, open_parent_beneath(r, "a/b/planted", leaf));
             return write_file_atomic_at(parent.get(), leaf, "x");
         }},
        {"mkdir", [](int r) { return make_dir_beneath(r, "a/b/planted"); }},
        {"mkdirs", [](int r) { return make_dirs_beneath(r, "a/b/planted/deeper"); }},
        {"unlink", [](int r) { return unlink_beneath(r, "a/b/secret"); }},
        {"rename from", [](int r) { return rename_beneath(r, "a/b/secret", "stolen"); }},
        {"rename into", [](int r) { return rename_beneath(r, "a/b-old/file.txt", "a/b/planted"); }},
        {"remove all", [](int r) { return remove_all_beneath(r, "a/b/secret"); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        auto r = op.run(root_.get());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::SymlinkRefused) << message(r.error());
    }
    // An error return does not rule out a side effect, so the outside folder and the root are
    // inspected as well.
    EXPECT_EQ(ws_.read("outside/secret"), "secret");
    EXPECT_FALSE(stdfs::exists(ws_ / "outside/planted"));
    EXPECT_FALSE(stdfs::exists(ws_ / "root/stolen"));
}

// The steps share one tree and depend on their order: x/y/z is created first, receives the write
// and the renames, and goes away with x near the end.
TEST_P(Beneath, MutationsStayWithinTheRoot) {
    int root = root_.get();
    ASSERT_TRUE(make_dirs_beneath(root, "x/y/z").has_value());
    ASSERT_TRUE(make_dirs_beneath(root, "x/y/z").has_value());  // existing is fine
    // The single-level call is stricter than make_dirs_beneath: an existing folder is an error,
    // and a missing parent is not created.
    EXPECT_EQ(make_dir_beneath(root, "x/y").error().kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(make_dir_beneath(root, "nope/deeper").error().kind, ErrorKind::NotFound);
    EXPECT_EQ(make_dirs_beneath(root, "dir-link-in/q").error().kind, ErrorKind::SymlinkRefused);
    EXPECT_EQ(file_type_beneath(root, "x/y/z").value(), FileType::Directory);

    // The guard's write path: the parent's fd, then an atomic write beside it.
    std::string leaf;
    auto parent = open_parent_beneath(root, "x/y/z/written.txt", leaf);
    ASSERT_TRUE(parent.has_value()) << message(parent.error());
    // The path is split at its last component: the descriptor is for x/y/z and leaf receives
    // "written.txt".
    EXPECT_EQ(leaf, "written.txt");
    ASSERT_TRUE(write_file_atomic_at(parent->get(), leaf, "w", 0600).has_value());
    EXPECT_EQ(read_beneath("x/y/z/written.txt"), "w");

    ASSERT_TRUE(rename_beneath(root, "a/b/file.txt", "x/y/z/moved.txt").has_value());
    EXPECT_EQ(read_beneath("x/y/z/moved.txt"), "inside");
    ws_.write("root/other", "o");
    // NoReplace must fail without moving anything, because the default-mode rename below still
    // needs "other" as its source. That one replaces the target, so its content goes from "inside"
    // to "o".
    auto clash = rename_beneath(root, "other", "x/y/z/moved.txt", RenameMode::NoReplace);
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind, ErrorKind::AlreadyExists);
    ASSERT_TRUE(rename_beneath(root, "other", "x/y/z/moved.txt").has_value());
    EXPECT_EQ(read_beneath("x/y/z/moved.txt"), "o");
    // A link is moved as a link, never followed.
    ASSERT_TRUE(rename_beneath(root, "dir-link-out", "x/moved-link").has_value());
    EXPECT_TRUE(stdfs::is_symlink(ws_ / "root/x/moved-link"));
    EXPECT_EQ(ws_.read("outside/secret"), "secret");

    // x/y still holds z. Unlinking fails because it is a folder at all, remove_dir_beneath because
    // it is not empty.
    EXPECT_EQ(unlink_beneath(root, "x/y").error().kind, ErrorKind::IsADirectory);
    EXPECT_EQ(remove_dir_beneath(root, "x/y").error().kind, ErrorKind::NotEmpty);
    ASSERT_TRUE(unlink_beneath(root, "file-link-out").has_value());  // the link, not its target
    EXPECT_EQ(ws_.read("outside/secret"), "secret");
    // Missing is a value here, not an error, also when the parent does not exist, as with
    // "missing/deeper".
    EXPECT_EQ(file_type_beneath(root, "file-link-out").value(), FileType::Missing);
    EXPECT_EQ(file_type_beneath(root, "file-link-in").value(), FileType::Symlink);
    EXPECT_EQ(file_type_beneath(root, "missing/deeper").value(), FileType::Missing);

    // Recursive removal takes links inside the tree as links.
    stdfs::create_symlink(ws_ / "outside", ws_ / "root/x/y/link-out");
    // x now holds two links to the outside folder, moved-link and link-out. Descending into either
    // would delete the secret.
    ASSERT_TRUE(remove_all_beneath(root, "x").has_value());
    EXPECT_FALSE(stdfs::exists(ws_ / "root/x"));
    EXPECT_EQ(ws_.read("outside/secret"), "secret");
    EXPECT_EQ(remove_all_beneath(root, "x").error().kind, ErrorKind::NotFound);
    // These name the root itself or something outside it. Either error kind will do; what counts
    // is that nothing gets deleted, which the check on root/a/b after the loop confirms.
    for (const char* bad : {"", ".", "..", "/tmp", "a/../.."}) {
        SCOPED_TRACE(bad);
        auto r = remove_all_beneath(root, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().kind == ErrorKind::InvalidPath || r.error().kind == ErrorKind::OutsideRoot);
    }
    EXPECT_TRUE(stdfs::exists(ws_ / "root/a/b"));
}

// The parameter means "openat2 disabled", so false is the openat2 run. The generator puts the
// strategy into the test name, which tells which one failed.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
}  // namespace platform::fs

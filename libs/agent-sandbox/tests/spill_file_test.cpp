/*
 * Checks how spill files are named and protected, how old folders are pruned, and how private and
 * probe folders are made and removed, all on real files below a TempDir. Ages are set by moving
 * modification times back, so no test has to wait for a folder to grow old.
 */
#include "agent_sandbox/spill_file.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits and drops the file type. If stat fails the zeroed struct gives 0,
// which matches neither mode expected below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Call it after the folder's content is in place, since adding an entry renews the folder's
// modification time.
void set_age(const fs::path& p, std::chrono::seconds age) {
    auto when = fs::file_time_type::clock::now() - age;
    fs::last_write_time(p, when);
}

TEST(SpillFile, NamesArePrivateAndNumberedFromTwo) {
    mivo_testing::TempDir dir;
    fs::path folder = dir / "new/spill";
    auto first = SpillFile::create(folder, "out");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, fs::canonical(folder) / "out.txt");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(first->path), 0600u);
    auto second = SpillFile::create(folder, "out");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->path.filename(), "out-2.txt");
    // "out" and "out-2" exist already, so these 18 bring the total to 20 names, the last being
    // out-20.txt. The next request is refused.
    for (int n = 3; n <= 20; ++n)
        ASSERT_TRUE(SpillFile::create(folder, "out").has_value());
    EXPECT_FALSE(fs::exists(folder / "out-1.txt"));
    auto full = SpillFile::create(folder, "out");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), std::errc::file_exists);
    EXPECT_EQ(full.error().message(), "no free file name");
}

TEST(PruneOldDirs, RemovesOnlyFoldersOlderThanTheLimit) {
    mivo_testing::TempDir dir;
    using std::chrono::seconds;
    const seconds max_age{1000};
    fs::create_directory(dir / "old");
    dir.write("old/f", "x");
    fs::create_directory(dir / "young");
    fs::create_directory(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "old-link");
    dir.write("old-file", "x");
    set_age(dir / "old", max_age + seconds(2));
    // At 995 s of 1000, the test has about five seconds to reach the pruning before this folder
    // would count as old.
    set_age(dir / "young", max_age - seconds(5));
    set_age(dir / "target", max_age + seconds(100));
    set_age(dir / "old-file", max_age + seconds(100));

    prune_old_dirs(dir.path(), max_age);
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_TRUE(fs::exists(dir / "young"));
    // Asks about the link itself: its target is pruned in the same call, and exists() would follow
    // the dangling link and answer false.
    EXPECT_TRUE(fs::is_symlink(dir / "old-link"));
    EXPECT_TRUE(fs::exists(dir / "old-file"));
    EXPECT_FALSE(fs::exists(dir / "target"));  // itself a folder that aged out

    prune_old_dirs(dir / "missing", max_age);  // nothing to do, nothing reported
}

TEST(PrivateDir, RemovesItsFolderWhenDropped) {
    mivo_testing::TempDir dir;
    dir.write("run/home/.config/x", "y");
    {
        PrivateDir owned(dir / "run");
        // Both objects go out of scope here, but the folder has to last until then and be removed
        // despite the move.
        PrivateDir moved(std::move(owned));
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    EXPECT_FALSE(fs::exists(dir / "run"));
    { PrivateDir gone(dir / "never-made"); }  // a missing folder is no error
}

TEST(TempdirIn, MakesANamedFolderWithItsMarker) {
    mivo_testing::TempDir dir;
    auto made = tempdir_in(dir / "parent");
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->filename().native().starts_with("mivo-sandbox-probe-root-"));
    EXPECT_EQ(made->filename().native().size(), std::string("mivo-sandbox-probe-root-").size() + 36);
    EXPECT_EQ(dir.read(fs::relative(*made / ".probe", dir.path()).string()), "probe");
}

}  // namespace
}  // namespace agent_sandbox

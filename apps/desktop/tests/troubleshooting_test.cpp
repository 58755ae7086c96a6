// The pending data reset's file side: emptying the data folder without following links, the
// marker's life, and the store's lock that keeps a reset off a folder another instance uses.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/troubleshooting.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using troubleshooting::Reset;

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A data folder with a file, a tree, a link to an outside folder and the store's lock file;
// the marker in a cache folder beside it.
struct Places {
    mivo_testing::TempDir dir{"mivo-reset"};
    fs::path data = dir / "data";
    fs::path marker = dir / "cache" / "reset-app-data";

    Places() {
        dir.write("data/mivo-agent.db", "db");
        dir.write("data/run-journal/a/b.ndjson", "{}");
        dir.write("data/mivo-agent.db.lock", "");
        dir.write("outside/keep.txt", "mine");
        fs::create_directory_symlink(dir / "outside", data / "linked");
        dir.write("cache/reset-app-data", "");
    }
};

TEST(DataReset, EmptiesTheFolderKeepsNamedEntriesAndNeverFollowsALink) {
    Places p;
    const std::string_view keep[] = {"mivo-agent.db.lock"};
    ASSERT_TRUE(troubleshooting::empty_dir(p.data, keep).has_value());
    EXPECT_EQ(names(p.data), std::vector<std::string>{"mivo-agent.db.lock"});
    EXPECT_EQ(p.dir.read("outside/keep.txt"), "mine");
    // Nothing to empty is not a failure; the folder itself stays.
    EXPECT_TRUE(troubleshooting::empty_dir(p.dir / "absent").has_value());
    ASSERT_TRUE(troubleshooting::empty_dir(p.data).has_value());
    EXPECT_TRUE(fs::is_directory(p.data));
    EXPECT_TRUE(names(p.data).empty());
}

TEST(DataReset, MarkerDecidesAndTheStartThatHonoursItRemovesIt) {
    Places p;
    // No marker (or no cache folder): nothing happens.
    fs::remove(p.marker);
    EXPECT_EQ(troubleshooting::erase_pending(p.marker, p.data), Reset::None);
    EXPECT_EQ(troubleshooting::erase_pending(std::nullopt, p.data), Reset::None);
    EXPECT_EQ(names(p.data).size(), 4u);

    // With it: everything goes but the lock file and WebKit's folder, and the marker with it.
    p.dir.write("cache/reset-app-data", "");
    p.dir.write("data/webkit/localstorage", "x");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(troubleshooting::erase_pending(p.marker, p.data), Reset::Done);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names(p.data), (std::vector<std::string>{"mivo-agent.db.lock", "webkit"}));
    EXPECT_FALSE(fs::exists(p.marker));
    EXPECT_EQ(p.dir.read("outside/keep.txt"), "mine");

    // A marker with no data folder yet: consumed, nothing made, nothing said.
    p.dir.write("cache/reset-app-data", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(troubleshooting::erase_pending(p.marker, p.dir / "never-made"), Reset::Done);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(p.marker));
    EXPECT_FALSE(fs::exists(p.dir / "never-made"));
}

// The single-instance hand-over can miss (no session bus): a second start must not wipe the
// folder a live instance has open.
TEST(DataReset, AFolderAnotherProcessHoldsIsLeftWholeAndTheMarkerKept) {
    Places p;
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string lock_path = (p.data / "mivo-agent.db.lock").string();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
        char wait = 0;
        if (::read(release[0], &wait, 1) < 0) ::_exit(2);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(troubleshooting::erase_pending(p.marker, p.data), Reset::Deferred);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("another Mivo process is using it"), std::string::npos) << said;
    EXPECT_EQ(names(p.data), (std::vector<std::string>{"linked", "mivo-agent.db", "mivo-agent.db.lock", "run-journal"}));
    EXPECT_EQ(p.dir.read("data/run-journal/a/b.ndjson"), "{}");
    EXPECT_TRUE(fs::exists(p.marker));

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    // Once the other process has ended, the kept marker resets at the next start.
    EXPECT_EQ(troubleshooting::erase_pending(p.marker, p.data), Reset::Done);
    EXPECT_EQ(names(p.data), std::vector<std::string>{"mivo-agent.db.lock"});
}

// As a user who cannot remove one entry (CI runs as root, who can remove anything): the erase
// stops there, later entries stay, one line on standard error, and the reset still counts.
TEST(DataReset, AnEntryThatCannotBeRemovedStopsTheEraseThere) {
    mivo_testing::TempDir dir{"mivo-reset"};
    const fs::path data = dir / "data";
    const fs::path marker = dir / "cache" / "reset-app-data";
    dir.write("data/a-file", "1");
    dir.write("data/b-sealed/inner", "2");
    dir.write("data/c-file", "3");
    dir.write("cache/reset-app-data", "");
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        // The sealed folder stays root's: its entry cannot be removed by that user.
        ASSERT_EQ(::chown((data / "b-sealed").c_str(), 0, 0), 0);
        ASSERT_EQ(::chown((data / "b-sealed" / "inner").c_str(), 0, 0), 0);
    } else {
        ASSERT_EQ(::chmod((data / "b-sealed").c_str(), 0555), 0);
    }
    const fs::path said = dir / "stderr";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, 2) < 0) ::_exit(4);
        ::_exit(troubleshooting::erase_pending(marker, data) == Reset::Done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod((data / "b-sealed").c_str(), 0755);
    EXPECT_EQ(names(data), (std::vector<std::string>{"b-sealed", "c-file", "mivo-agent.db.lock"}));
    EXPECT_FALSE(fs::exists(marker));
    const std::string text = dir.read("stderr");
    EXPECT_TRUE(text.starts_with("could not erase the data folder: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace desktop

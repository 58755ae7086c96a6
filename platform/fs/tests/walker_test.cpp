/*
 * Builds a small git repository in a temp dir, walks it with various settings, and compares the
 * visited paths with git's own listing or with fixed sets. The fixture's constructor lays out the
 * files and ignore rules, settings() points a walk at them, and files_of() collects the files a
 * parallel walk reports. Git serves as the reference for ignore rules, apart from .ignore files,
 * which it does not know. The last test stands alone and only reads a config file.
 */
#include "platform/fs/walker.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mivo_testing/command_output.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::set<std::string>;

std::string run(const std::string& command) { return mivo_testing::command_output(command); }

// A repository whose ignore rules cover nesting, negation, anchoring, folder-only rules,
// info/exclude and a global file.
class WalkerTest : public ::testing::Test {
protected:
    WalkerTest() {
        // Nothing is ever added to the index, so every file stays untracked and shows up in git's
        // listing unless a rule hides it.
        run("git init -q " + root().string());
        const char* files[] = {
            "a.txt", "b.log", "keep.log", "root_only.txt", "sub/root_only.txt", "build/x.txt", "sub/build/y.txt",
            "sub/build.txt", "src/main.rs", "src/generated.rs", "src/nested/generated.rs", "src/nested/other.rs",
            "src/important.log", "src/x.bak", "docs/a/b/c.tmp", "docs/c.tmp", "docs/readme.md", "secret.txt",
            "notes.swp", ".hidden/file.txt", ".hfile", "src/.cache/x.rs", "dir with space/f.txt", "deep/a/b/c/d.txt",
        };
        for (const char* f : files) dir_.write(std::string("repo/") + f, "x\n");
        dir_.write("repo/.gitignore", "*.log\n!keep.log\nbuild/\n/root_only.txt\ndocs/**/*.tmp\n");
        // Deeper files override shallower ones: important.log comes back although the root ignores
        // "*.log", and src/nested brings back the generated.rs that this file ignores.
        dir_.write("repo/src/.gitignore", "generated.rs\n!important.log\n*.bak\n");
        dir_.write("repo/src/nested/.gitignore", "!generated.rs\n");
        dir_.write("repo/deep/.ignore", "b/\n");
        dir_.write("repo/.git/info/exclude", "secret.txt\n");
        global_ = dir_.write("global-ignore", "*.swp\n");
    }

    stdfs::path root() const { return dir_ / "repo"; }

    // git's listing of untracked files that are not ignored, hidden paths left out.
    Paths git_listing() const {
        // HOME, XDG_CONFIG_HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings from
        // adding ignore rules. With -z the paths come unquoted and each ends in a NUL, so "dir
        // with space/f.txt" needs no decoding.
        const std::string listing = run("env HOME=" + dir_.path().string() + " XDG_CONFIG_HOME=" +
                                        dir_.path().string() + "/xdg GIT_CONFIG_NOSYSTEM=1 git -C '" + root().string() +
                                        "' -c core.excludesFile=" + global_.string() +
                                        " ls-files -z --others --exclude-standard");
        Paths out;
        std::size_t pos = 0;
        // Relies on the NUL after each record, the last one included. For "a.txt" at position 0,
        // end is 5 and the next record starts at 6.
        while (pos < listing.size()) {
            const std::size_t end = listing.find('\0', pos);
            std::string path = listing.substr(pos, end - pos);
            pos = end + 1;
            // Git lists hidden files but a default walk does not. The first character catches
            // ".hfile", and "/." catches "src/.cache/x.rs".
            if (path.empty() || path.front() == '.' || path.find("/.") != std::string::npos) continue;
            out.insert(path);
        }
        return out;
    }

    WalkSettings settings(const stdfs::path& start) const {
        WalkSettings s;
        s.start = start;
        // Stays at the repository root even when start lies below it, as in the test that starts
        // in src and still expects the root's rules to apply.
        s.ceiling = root();
        s.global_excludes = global_;
        return s;
    }

    static Paths files_of(const WalkSettings& s) {
        Paths out;
        std::mutex mutex;
        // The outer lambda makes visitors, and all of them write to the same set. With several
        // threads they can run at the same time, hence the mutex around the insert.
        walk_parallel(s, [&]() -> WalkVisitor {
            return [&](const WalkEntry& e) {
                // Folders are left out because git lists only files.
                if (e.type != FileType::Directory) {
                    std::lock_guard lock(mutex);
                    out.insert(std::string(e.relative));
                }
                return WalkAction::Continue;
            };
        });
        return out;
    }

    mivo_testing::TempDir dir_;
    stdfs::path global_;
};

TEST_F(WalkerTest, MatchesGitsListing) {
    Paths want = git_listing();
    ASSERT_TRUE(want.contains("src/nested/generated.rs"));  // sanity: git ran
    // deep/.ignore hides the folder b from the walk. The count of 1 also confirms that git did
    // list the file.
    EXPECT_EQ(want.erase("deep/a/b/c/d.txt"), 1u);          // .ignore files are ours, not git's
    EXPECT_EQ(files_of(settings(root())), want);

    WalkSettings parallel = settings(root());
    parallel.threads = 4;
    EXPECT_EQ(files_of(parallel), want);
}

TEST_F(WalkerTest, AStartBelowTheRootStillHonoursTheParentsRules) {
    Paths want;
    // Entries are reported relative to the start, so the four characters of "src/" are cut from
    // git's paths.
    for (const std::string& path : git_listing())
        if (path.starts_with("src/")) want.insert(path.substr(4));
    EXPECT_EQ(files_of(settings(root() / "src")), want);
    // These look at the expected set itself, to be sure it holds the interesting cases: one file
    // ignored in src and one brought back there.
    EXPECT_FALSE(want.contains("generated.rs"));
    EXPECT_TRUE(want.contains("important.log"));
}

TEST_F(WalkerTest, HiddenDepthAndOverrides) {
    WalkSettings hidden = settings(root());
    hidden.hidden = true;
    const Paths with_hidden = files_of(hidden);
    EXPECT_TRUE(with_hidden.contains(".hidden/file.txt"));
    EXPECT_TRUE(with_hidden.contains("src/.cache/x.rs"));

    WalkSettings top = settings(root());
    top.max_depth = 1;
    // Depth 1 covers only what lies directly in the root. Ignore rules and the hidden filter
    // remove the other files there, which leaves two.
    EXPECT_EQ(files_of(top), (Paths{"a.txt", "keep.log"}));

    WalkSettings only_md = settings(root());
    // A plain pattern keeps only the files that match, yet folders are still entered, or
    // docs/readme.md would not be found.
    auto rules = override_rules({"*.md"});
    ASSERT_TRUE(rules.has_value());
    only_md.overrides = *rules;
    EXPECT_EQ(files_of(only_md), (Paths{"docs/readme.md"}));

    WalkSettings no_docs = settings(root());
    // In overrides "!" excludes, the reverse of its meaning in ignore files. A list made only of
    // exclusions keeps everything else.
    rules = override_rules({"!docs", "!*.rs"});
    ASSERT_TRUE(rules.has_value());
    no_docs.overrides = *rules;
    for (const std::string& path : files_of(no_docs)) {
        EXPECT_FALSE(path.starts_with("docs/")) << path;
        EXPECT_FALSE(path.ends_with(".rs")) << path;
    }
    // One bad pattern fails the whole list, even after a valid one.
    EXPECT_FALSE(override_rules({"ok", "src/[x"}).has_value());
}

TEST_F(WalkerTest, QuitStopsAndSkipLeavesAFolderOut) {
    WalkSettings s = settings(root());
    Paths seen;
    // The visitor sees the folder before its Skip takes effect, so "src" is recorded but nothing
    // below it. The set is filled without a lock, so walk must call the visitor one entry at a
    // time.
    walk(s, [&](const WalkEntry& e) {
        seen.insert(std::string(e.relative));
        return e.name == "src" ? WalkAction::Skip : WalkAction::Continue;
    });
    EXPECT_TRUE(seen.contains("src"));
    EXPECT_FALSE(seen.contains("src/main.rs"));

    std::size_t visits = 0;
    walk(s, [&](const WalkEntry&) { return ++visits == 3 ? WalkAction::Quit : WalkAction::Continue; });
    // The third visit returns Quit, so a higher count would mean the walk went on after it.
    EXPECT_EQ(visits, 3u);
}

TEST(GitGlobalExcludes, ReadsCoreExcludesFileFromTheRepositoryConfig) {
    mivo_testing::TempDir dir;
    // Section and key names ignore case, the section may appear twice, and the quotes are not part
    // of the value. The same key under [other] must not count, although it comes last.
    dir.write(".git/config", "[core]\n\tbare = false\n[Core]\n    excludesFile = \"/x/ignore-me\"\n[other]\nexcludesfile=/no\n");
    EXPECT_EQ(git_global_excludes(dir.path()), stdfs::path("/x/ignore-me"));
}

}  // namespace
}  // namespace platform::fs

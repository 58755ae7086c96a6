/*
 * Runs the indexer on temporary folders and checks which files it keeps, what it parses again and
 * what survives in the cache. Most indexer tests build a Tree, open an Indexer on it and call
 * update with a time budget and the counting reader, then compare files(), the returned status and
 * the number of reads or full walks. Watched updates are checked against full walks of the same
 * folder. The cache tests at the end call the cache functions directly, waiting for background
 * saves before they load the result.
 */
#include "agent_index/indexer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>

#include "agent_index/rank.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/file.hpp"

namespace agent_index {
namespace {

using namespace std::chrono_literals;
constexpr auto kBudget = 120s;  // a hang guard only

// Reads from the tree; counts reads and refuses the paths it is told to.
class FakeReader final : public SourceReader {
public:
    explicit FakeReader(std::filesystem::path root) : root_(std::move(root)) {}
    mivo::Result<std::string, SourceReadError> read(std::string_view path, std::size_t cap) const override {
        // Counted before the refusal check, so a refused read adds to the total too.
        reads_.fetch_add(1);
        if (refused.contains(std::string(path)))
            return mivo::fail(SourceReadError{std::make_error_code(std::errc::permission_denied), "refused"});
        auto bytes = platform::fs::read_file(root_ / path, cap);
        if (!bytes)
            return mivo::fail(SourceReadError{std::make_error_code(std::errc::io_error), "unreadable"});
        return std::move(*bytes);
    }
    int reads() const { return reads_.load(); }
    // A plain set without a lock, so fill it while no update is running.
    std::set<std::string> refused;

private:
    std::filesystem::path root_;
    // Mutable because read() is const, and atomic so that the count stays right when several
    // threads read at once.
    mutable std::atomic<int> reads_{0};
};

struct Tree {
    // This body runs before the members are destroyed, so background saves finish while the cache
    // folder still exists.
    ~Tree() { cache::wait_all_saved(); }  // before the folders go

    // Declared before reader, which takes its root from dir when it is initialised.
    mivo_testing::TempDir dir;
    mivo_testing::TempDir cache;
    FakeReader reader{dir.path()};

    Indexer open() {
        auto ix = Indexer::open(dir.path(), cache.path());
        EXPECT_TRUE(ix.has_value());
        return std::move(*ix);
    }
    // Sets access and modification time to whole seconds; 1000 here shows up as mtime_ms
    // 1'000'000. The assertion inside leaves just this helper, not the calling test.
    void set_mtime(std::string_view path, std::int64_t secs) {
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / path).c_str(), times, 0), 0);
    }
};

std::set<std::string> paths(const Indexer& ix) {
    std::set<std::string> out;
    for (const auto& [path, entry] : ix.files())
        out.insert(path);
    return out;
}

TEST(Indexer, WalkKeepsOnlyIndexableFiles) {
    Tree t;
    t.dir.write("src/main.rs", "fn main() {}\n");
    t.dir.write("package-lock.json", "{}");
    // Dropped despite the capitals in its extension. Folder names are treated differently:
    // Node_Modules below is kept while node_modules is skipped.
    t.dir.write("LOGO.PNG", "x");
    t.dir.write("data.tar.gz", "x");
    t.dir.write("yarn.lock", "x");
    t.dir.write(".env", "x");
    t.dir.write(".hidden/a.py", "x");
    t.dir.write("web/node_modules/a.js", "x");
    t.dir.write("Node_Modules/b.js", "x");
    // The size limit is inclusive: a file of exactly kMaxFileBytes is kept, and one byte more
    // drops it.
    t.dir.write("big.py", std::string(kMaxFileBytes + 1, 'a'));
    t.dir.write("max.py", std::string(kMaxFileBytes, 'a'));
    // A backslash is an ordinary character in a POSIX file name, so this is a different file from
    // a/b.rs and needs a key of its own.
    t.dir.write("a\\b.rs", "fn back() {}\n");
    t.dir.write("a/b.rs", "fn slash() {}\n");
    // The byte 0xff is not valid UTF-8, and a file with such a name is left out of the index.
    t.dir.write(std::string("bad\xff.rs"), "fn x() {}\n");
    // The link is not indexed, so main.rs appears once, under its own path.
    ASSERT_EQ(::symlink((t.dir / "src/main.rs").c_str(), (t.dir / "link.rs").c_str()), 0);
    // Ignore files apply without a repository, also those of the folders above the root.
    t.dir.write(".gitignore", "ignored.rs\n");
    t.dir.write("src/ignored.rs", "fn x() {}\n");
    t.dir.write("src/.ignore", "local.py\n");
    t.dir.write("src/local.py", "x = 1\n");
    t.dir.write("proj/generated.go", "package p\n");
    t.dir.write("proj/kept.go", "package p\n");
    t.dir.write("proj/dist/out.js", "x");
    t.dir.write("proj/.gitignore", "");
    t.dir.write(".ignore", "proj/generated.go\n");

    // Opening proj as the root still applies the .ignore file one level up, which removes
    // generated.go; the empty .gitignore in proj does not cancel it.
    auto sub = Indexer::open(t.dir / "proj", t.cache.path());
    ASSERT_TRUE(sub.has_value());
    sub->update(kBudget, t.reader);
    EXPECT_EQ(paths(*sub), (std::set<std::string>{"kept.go"}));

    Indexer ix = t.open();
    const IndexStatus status = ix.update(kBudget, t.reader);
    EXPECT_EQ(paths(ix), (std::set<std::string>{"Node_Modules/b.js", "a/b.rs", "a\\b.rs", "max.py", "package-lock.json",
                                                "proj/kept.go", "src/main.rs"}));
    EXPECT_TRUE(status.complete);
    // Seven files are listed but total is 6, because package-lock.json is kept without being
    // source to parse.
    EXPECT_EQ(status.total, 6u);
    EXPECT_EQ(status.files, 7u);
    // The symbols show that the two similar paths kept their own contents and were not mixed up.
    EXPECT_EQ(ix.files().at("a\\b.rs")->symbols.at(0).name, "back");
    EXPECT_EQ(ix.files().at("a/b.rs")->symbols.at(0).name, "slash");
}

TEST(Indexer, UpdatesIncrementallyAndResumesFromTheCache) {
    Tree t;
    t.dir.write("a.py", "def alpha(): pass\n");
    t.dir.write("b.py", "def beta(): pass\n");
    // The NUL sits at offset 8191 here and at offset 8192 in text.py, so one file has it within
    // its first 8192 bytes and the other just after them.
    t.dir.write("bin.py", std::string(8191, 'a') + '\0');
    t.dir.write("text.py", std::string(8192, '#') + '\0' + "\ndef late(): pass\n");
    t.dir.write("secret.py", "def hidden(): pass\n");
    t.reader.refused.insert("secret.py");
    t.set_mtime("a.py", 1000);
    t.set_mtime("b.py", 1000);
    {
        Indexer ix = t.open();
        // With no time at all the update lists no files, reports itself incomplete and leaves no
        // cache file behind.
        const IndexStatus zero = ix.update(0s, t.reader);
        EXPECT_FALSE(zero.complete);
        EXPECT_EQ(zero.files, 0u);
        EXPECT_FALSE(std::filesystem::exists(ix.cache_path()));

        const IndexStatus first = ix.update(kBudget, t.reader);
        EXPECT_TRUE(first.complete);
        EXPECT_EQ(first.parsed_now, 5u);
        EXPECT_TRUE(ix.files().at("bin.py")->symbols.empty());
        // A file that cannot be read is recorded as parsed with no symbols, so the next update
        // does not try it again.
        EXPECT_TRUE(ix.files().at("secret.py")->parsed);
        EXPECT_TRUE(ix.files().at("secret.py")->symbols.empty());
        EXPECT_EQ(ix.files().at("a.py")->mtime_ms, 1'000'000u);
        EXPECT_EQ(t.reader.reads(), 5);

        // Touched: parsed again. Same size and time with new content: kept as it was.
        t.set_mtime("a.py", 2000);
        // "gama" is as long as "beta", so the size stays the same, and the next line restores the
        // time. With both unchanged the file is not read, and the old symbol remains.
        t.dir.write("b.py", "def gama(): pass\n");
        t.set_mtime("b.py", 1000);
        std::filesystem::remove(t.dir / "text.py");
        const IndexStatus second = ix.update(kBudget, t.reader);
        // Just a.py is parsed again, which takes the reads from 5 to 6; the unchanged files, the
        // refused one among them, cost nothing.
        EXPECT_EQ(second.parsed_now, 1u);
        EXPECT_EQ(t.reader.reads(), 6);
        EXPECT_EQ(ix.files().at("b.py")->symbols.at(0).name, "beta");
        EXPECT_FALSE(ix.files().contains("text.py"));
        EXPECT_EQ(second.files, 4u);
    }
    // A fresh process: everything comes from the cache, nothing is read.
    Indexer again = t.open();
    // The loaded entries count as parsed before update has been called, so a new index can report
    // complete straight from the cache.
    EXPECT_EQ(again.status().parsed, 4u);
    EXPECT_TRUE(again.status().complete);
    const IndexStatus resumed = again.update(kBudget, t.reader);
    EXPECT_EQ(resumed.parsed_now, 0u);
    EXPECT_EQ(t.reader.reads(), 6);
}

TEST(Indexer, ParseResultsDoNotDependOnTheThreadCount) {
    Tree t;
    std::vector<ParseJob> jobs;
    for (int i = 0; i < 200; ++i) {
        // Odd numbers become Go files and even ones Python, so neighbouring jobs use different
        // grammars.
        const std::string path = "f" + std::to_string(i) + (i % 2 ? ".go" : ".py");
        if (i % 2)
            t.dir.write(path, "package p\nfunc F" + std::to_string(i) + "() { callee" + std::to_string(i % 7) + "() }\n");
        else
            t.dir.write(path, "def F" + std::to_string(i) + "():\n    return callee" + std::to_string(i % 5) + "()\n");
        jobs.push_back(ParseJob{path, i % 2 ? Lang::Go : Lang::Python});
    }
    const auto until = std::chrono::steady_clock::now() + kBudget;
    ParsePool one(ParsePoolSettings{1, 0});
    ParsePool four(ParsePoolSettings{4, 0});
    // Results come back in job order whatever thread did the work, which is what lets the loops
    // below compare them index by index.
    const auto results = parse_all(one, jobs, t.reader, until);
    ASSERT_EQ(results.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(results[i].path, jobs[i].path);
        ASSERT_EQ(results[i].symbols.size(), 1u);
        EXPECT_EQ(results[i].symbols[0].name, "F" + std::to_string(i));
    }
    // The second call passes no pool of its own; it must agree with both explicit pools.
    for (const auto& other : {parse_all(four, jobs, t.reader, until), parse_all(jobs, t.reader, until)}) {
        ASSERT_EQ(other.size(), results.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(other[i].path, results[i].path);
            EXPECT_EQ(other[i].symbols, results[i].symbols);
            EXPECT_EQ(other[i].refs, results[i].refs);
        }
    }
    // The deadline has already passed when the call starts, so it returns an empty list.
    EXPECT_TRUE(parse_all(jobs, t.reader, std::chrono::steady_clock::now()).empty());
}

// One update parses both kinds of pending file: new ones the walk finds and unchanged ones an
// earlier update left unparsed (here from the cache). Without time for it nothing is read.
TEST(Indexer, ParsesNewFilesAndThoseLeftPending) {
    Tree t;
    // Ten files go into each folder: number 27 is written to m2/f27.py.
    auto write = [&](int i) {
        t.dir.write("m" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".py",
                    "def f" + std::to_string(i) + "():\n    return g()\n");
    };
    for (int i = 0; i < 20; ++i)
        write(i);
    cache::Entries left;
    {
        Indexer first = t.open();
        ASSERT_TRUE(first.update(kBudget, t.reader).complete);
        for (const auto& [path, entry] : first.files()) {
            // Works on a copy, keeping path, size and time, so the file later looks unchanged but
            // still waits to be parsed.
            FileEntry pending = *entry;
            pending.parsed = false;
            pending.symbols.clear();
            pending.refs.clear();
            left.emplace(path, std::move(pending));
        }
        // The index saves in the background after its update. Without this wait that save could
        // land after the one below and replace the pending entries with parsed ones.
        cache::wait_saved(first.cache_path());
        ASSERT_TRUE(cache::save(first.cache_path(), first.root(), left));
    }
    for (int i = 20; i < 40; ++i)
        write(i);

    Indexer ix = t.open();
    // With watching off, the updates below find the new files by walking the tree.
    ix.set_watching(false);
    EXPECT_EQ(ix.status().parsed, 0u);
    const int reads = t.reader.reads();
    EXPECT_FALSE(ix.update(0s, t.reader).complete);
    // Neither the 20 pending files nor the 20 new ones are read when there is no time.
    EXPECT_EQ(t.reader.reads(), reads);

    const IndexStatus all = ix.update(kBudget, t.reader);
    EXPECT_TRUE(all.complete);
    // The 20 entries left pending in the cache and the 20 files written since are parsed in the
    // same update.
    EXPECT_EQ(all.parsed_now, 40u);
    EXPECT_EQ(t.reader.reads(), reads + 40);
    for (int i = 0; i < 40; ++i) {
        const auto& entry = ix.files().at("m" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".py");
        ASSERT_EQ(entry->symbols.size(), 1u) << i;
        EXPECT_EQ(entry->symbols[0].name, "f" + std::to_string(i));
        EXPECT_TRUE(entry->parsed);
    }
}

// Watched updates look only where something changed; after any mix of edits they must find
// exactly what a walk of the whole tree finds, and fall back to that walk when the ignore
// rules change or a repository appears inside the tree.
TEST(Indexer, WatchedUpdatesMatchFullWalksAfterRandomEdits) {
    Tree t;
    mivo_testing::TempDir fresh_cache;
    // The fixed seed gives the same sequence of random numbers on every run, so a failing round
    // can be repeated.
    std::mt19937 rng(4'711);
    std::vector<std::string> dirs = {"", "src", "src/core", "web", "pkg/a"};
    t.dir.write(".gitignore", "ignored/\n*.gen.py\n");
    for (const std::string& dir : dirs)
        t.dir.write((dir.empty() ? "" : dir + "/") + "seed.py", "def seed(): pass\n");
    Indexer watched = t.open();
    watched.update(kBudget, t.reader);
    // The first update has nothing to start from and walks the whole tree, which is why
    // expected_full_walks begins at 1.
    ASSERT_EQ(watched.full_walks(), 1u);
    if (!watched.watching())
        GTEST_SKIP() << "no change events for this folder (no inotify, its limits, or a network file system)";

    const char* names[] = {"a.py", "b.rs", "c.ts", "d.go", "e.tsx", "x.gen.py", ".hidden.py", "img.png", "notes.md"};
    const char* dir_names[] = {"lib", "ignored", "node_modules", ".cache", "deep", "Node_Modules"};
    // Captures dirs by reference, so it picks from the folders as they stand after earlier edits.
    // The list must not be empty, since its size is the divisor.
    auto pick_dir = [&] { return dirs[rng() % dirs.size()]; };
    // The root is the empty string, and joining it must not put a slash in front of the name.
    auto in = [](const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; };
    std::uint64_t expected_full_walks = 1;
    for (int round = 0; round < 40; ++round) {
        for (int edit = 0, edits = 1 + static_cast<int>(rng() % 5); edit < edits; ++edit) {
            const std::string dir = pick_dir();
            const std::string file = in(dir, names[rng() % std::size(names)]);
            switch (rng() % 8) {
                case 0:
                case 1:  // new or grown file (the size always changes)
                    // Appending to the old text makes the size grow. An edit that kept both size
                    // and time would be invisible to an update.
                    t.dir.write(file, (std::filesystem::exists(t.dir / file) ? t.dir.read(file) : std::string()) +
                                          "def f" + std::to_string(rng() % 1000) + "(): pass\n");
                    break;
                case 2:  // touched
                    // At most five edits happen per round, so round * 10 + edit gives each one its
                    // own time: round 3, edit 2 sets 1'032 seconds.
                    if (std::filesystem::exists(t.dir / file))
                        t.set_mtime(file, 1'000 + round * 10 + edit);
                    break;
                case 3:  // deleted
                    // Removing a file that does not exist returns false without throwing, so no
                    // check is needed.
                    std::filesystem::remove(t.dir / file);
                    break;
                case 4: {  // a new folder with files (some of them ignored or skipped)
                    // Several of these names are ignored or skipped, so the watched index must
                    // leave out a new folder with its subfolders just as a walk does.
                    const std::string sub = in(dir, dir_names[rng() % std::size(dir_names)]);
                    t.dir.write(in(sub, "inner.rs"), "fn inner() {}\n");
                    t.dir.write(in(sub, "more/deeper.go"), "package p\nfunc Deeper() {}\n");
                    if (std::find(dirs.begin(), dirs.end(), sub) == dirs.end())
                        dirs.push_back(sub);
                    break;
                }
                case 5:  // a folder removed with everything in it
                    if (!dir.empty() && std::filesystem::exists(t.dir / dir)) {
                        std::filesystem::remove_all(t.dir / dir);
                        // The slash in the prefix limits the match to real subfolders: removing
                        // "src" also drops "src/core" but would not drop a sibling whose name
                        // merely starts with "src".
                        std::erase_if(dirs, [&](const std::string& d) { return d == dir || d.starts_with(dir + "/"); });
                    }
                    break;
                case 6:  // a folder renamed
                    if (!dir.empty() && std::filesystem::exists(t.dir / dir)) {
                        // Round and edit together make the name unique, so the rename cannot hit a
                        // folder moved earlier.
                        const std::string to = "moved" + std::to_string(round) + "_" + std::to_string(edit);
                        std::filesystem::rename(t.dir / dir, t.dir / to);
                        std::vector<std::string> renamed;
                        // Paths below the renamed folder follow it: if "src" becomes "moved7_2",
                        // then "src/core" becomes "moved7_2/core".
                        for (const std::string& d : dirs)
                            renamed.push_back(d == dir ? to : d.starts_with(dir + "/") ? to + d.substr(dir.size()) : d);
                        dirs = std::move(renamed);
                    }
                    break;
                default:  // a file renamed, a link made
                    if (std::filesystem::exists(t.dir / file)) {
                        // The target folder is picked anew, so the file may cross folders, even
                        // into an ignored one, and its extension changes to .rs.
                        std::filesystem::rename(t.dir / file, t.dir / in(pick_dir(), "renamed" + std::to_string(round) + ".rs"));
                    } else if (std::filesystem::exists(t.dir / dir)) {
                        std::error_code ec;
                        // Passing an error code means a link that cannot be made is passed over
                        // instead of throwing.
                        std::filesystem::create_symlink(t.dir / "seed.py", t.dir / file, ec);
                    }
                    break;
            }
            // Keep the list of folders to the ones that still exist.
            std::erase_if(dirs, [&](const std::string& d) { return !std::filesystem::is_directory(t.dir / d); });
            if (dirs.empty())
                dirs.push_back("");
        }
        // The new *.go rule affects files whose folders saw no other event, so updating just the
        // changed places would leave them in the index.
        if (round == 20) {  // the rules change: everything is walked again
            t.dir.write(".gitignore", "ignored/\n*.gen.py\n*.go\n");
            ++expected_full_walks;
        }
        // The nested folder is not added to dirs, so the random edits of later rounds do not
        // choose it.
        if (round == 30) {  // a repository inside the tree has rules of its own
            t.dir.write("nested/.git/HEAD", "ref: x\n");
            t.dir.write("nested/.gitignore", "*.rs\n");
            t.dir.write("nested/kept.py", "def kept(): pass\n");
            t.dir.write("nested/gone.rs", "fn gone() {}\n");
            ++expected_full_walks;
        }
        watched.update(kBudget, t.reader);
        // Every round gets its own cache folder, so the comparison index starts empty and builds
        // its entries from the files as they are now.
        auto fresh = Indexer::open(t.dir.path(), fresh_cache / std::to_string(round));
        ASSERT_TRUE(fresh.has_value());
        // Without watching, this index has to walk the whole tree, which makes it the reference
        // for the watched one.
        fresh->set_watching(false);
        fresh->update(kBudget, t.reader);
        // The path sets must match before the loop below, which looks up each path with at() and
        // would throw on a missing one.
        ASSERT_EQ(paths(watched), paths(*fresh)) << "round " << round;
        for (const auto& [path, entry] : fresh->files())
            EXPECT_EQ(*watched.files().at(path), *entry) << path << " in round " << round;
    }
    // The total must be 3: the first update, round 20 and round 30. A fallback walk in any other
    // round would give correct files but fail here.
    EXPECT_EQ(watched.full_walks(), expected_full_walks);
    EXPECT_FALSE(watched.files().contains("nested/gone.rs"));

    // Out of time: nothing changes, and the change waits for the next update.
    t.dir.write("late.py", "def late(): pass\n");
    EXPECT_FALSE(watched.update(0s, t.reader).complete);
    EXPECT_FALSE(watched.files().contains("late.py"));
    EXPECT_TRUE(watched.update(kBudget, t.reader).complete);
    EXPECT_TRUE(watched.files().contains("late.py"));
    EXPECT_EQ(watched.full_walks(), expected_full_walks);
}

TEST(Indexer, ATreeAtTheFileLimitIsStillUpdatedFromItsWatches) {
    Tree t;
    for (std::size_t i = 0; i < kMaxFiles; ++i) {
        // Each folder holds 1000 files, so f7007.md is in d7, the folder used below.
        const auto folder = t.dir / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0)
            std::filesystem::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(i) + ".md"));
    }
    Indexer ix = t.open();
    ASSERT_TRUE(ix.update(kBudget, t.reader).complete);
    if (!ix.watching())
        GTEST_SKIP() << "no change events for this folder (no inotify, its limits, or a network file system)";
    ASSERT_EQ(ix.files().size(), kMaxFiles);

    // A tree exactly at the limit is not over it, so this change is picked up from the watches and
    // the walk count stays at 1.
    t.set_mtime("d7/f7007.md", 1'000);
    EXPECT_TRUE(ix.update(kBudget, t.reader).complete);
    EXPECT_EQ(ix.files().at("d7/f7007.md")->mtime_ms, 1'000'000u);
    EXPECT_EQ(ix.full_walks(), 1u);

    // One file over the limit: the walk decides, and the index says it is incomplete.
    t.dir.write("d7/extra.md", "");
    EXPECT_FALSE(ix.update(kBudget, t.reader).complete);
    EXPECT_EQ(ix.full_walks(), 2u);
}

TEST(Indexer, RepositoryExcludesApplyAndTheirChangesAreSeen) {
    Tree t;
    // One pattern hides a whole folder and the other matches names anywhere; neither file is
    // mentioned in a .gitignore.
    t.dir.write(".git/info/exclude", "secret/\n*.tmp.py\n");
    t.dir.write("secret/a.py", "def a(): pass\n");
    t.dir.write("b.tmp.py", "def b(): pass\n");
    t.dir.write("src/c.py", "def c(): pass\n");
    t.dir.write("src/d.py", "def d(): pass\n");
    Indexer ix = t.open();
    ix.update(kBudget, t.reader);
    EXPECT_EQ(paths(ix), (std::set<std::string>{"src/c.py", "src/d.py"}));
    // The exclude file lies outside every watched folder; a watched update still notices it.
    t.dir.write(".git/info/exclude", "secret/\n*.tmp.py\nsrc/c.py\n");
    ix.update(kBudget, t.reader);
    EXPECT_EQ(paths(ix), (std::set<std::string>{"src/d.py"}));
    // The changed exclude file causes a second full walk, because its rules can affect any folder.
    EXPECT_EQ(ix.full_walks(), 2u);
}

TEST(Indexer, AWatchedRootReplacedUnderItsPathIsWalkedAgain) {
    Tree t;
    t.dir.write("p/proj/old.py", "def old(): pass\n");
    auto ix = Indexer::open(t.dir / "p/proj", t.cache.path());
    ASSERT_TRUE(ix.has_value());
    ix->update(kBudget, t.reader);
    // A folder above the root moves away and another tree takes the root's path: the root's
    // own watch sees nothing of it.
    std::filesystem::rename(t.dir / "p", t.dir / "q");
    t.dir.write("p/proj/new.py", "def new(): pass\n");
    ix->update(kBudget, t.reader);
    EXPECT_EQ(paths(*ix), (std::set<std::string>{"new.py"}));
}

TEST(Indexer, KeepsItsRankingGraphUntilTheEntriesChange) {
    Tree t;
    t.dir.write("src/core.rs", "pub struct Core;\n");
    t.dir.write("src/user.rs", "fn user() { let c = Core; let d = Core; }\n");
    t.dir.write("tests/t.py", "def test_core(): Core()\n");
    Indexer ix = t.open();
    ix.update(kBudget, t.reader);
    const auto graph = ix.graph();
    // Nothing changed on disk, so this update must leave the graph as it is.
    ix.update(kBudget, t.reader);
    EXPECT_EQ(ix.graph(), graph);
    // The kept graph ranks exactly as ranking the entries afresh.
    const auto kept = rank::rank(ix, 1'000);
    const auto fresh = rank::rank(ix.files(), 1'000);
    ASSERT_EQ(kept.files.size(), 3u);
    EXPECT_EQ(kept.files, fresh.files);
    EXPECT_EQ(kept.refcount, fresh.refcount);

    // A new time alone, with the content untouched, has the file parsed again and the graph
    // replaced.
    t.set_mtime("src/user.rs", 5'000);
    ix.update(kBudget, t.reader);
    EXPECT_NE(ix.graph(), graph);
    EXPECT_EQ(rank::rank(ix, 1'000).files, rank::rank(ix.files(), 1'000).files);
}

TEST(Indexer, SharedByCanonicalRoot) {
    Tree t;
    std::filesystem::create_directories(t.dir / "proj/sub");
    ASSERT_EQ(::symlink((t.dir / "proj").c_str(), (t.dir / "alias").c_str()), 0);
    auto a = shared(t.dir / "proj", t.cache.path());
    // This path passes through a link and a ".." but resolves to the same folder as the first, so
    // both callers must receive the same index object.
    auto b = shared(t.dir / "alias/sub/..", t.cache.path());
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->get(), b->get());
    EXPECT_FALSE(shared(t.dir / "missing", t.cache.path()).has_value());
}

TEST(Cache, DefaultFolder) {
    using Env = std::map<std::string, std::string>;
    // The lookup reads from the given map instead of the real environment, and tells an unset
    // variable (nullopt) from an empty one.
    auto dir = [](Env env) {
        return cache::default_cache_dir([&](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end())
                return std::nullopt;
            return it->second;
        });
    };
    // The dedicated variable wins and is used as it is, while the other locations get mivo/index
    // appended. An empty value counts as unset: the empty MIVO_INDEX_CACHE_DIR in the next case
    // falls through to XDG_CACHE_HOME.
    EXPECT_EQ(dir({{"MIVO_INDEX_CACHE_DIR", "/c"}, {"HOME", "/h"}}), "/c");
    EXPECT_EQ(dir({{"MIVO_INDEX_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}), "/x/mivo/index");
    EXPECT_EQ(dir({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}), "/h/.cache/mivo/index");
    EXPECT_EQ(dir({{"HOME", ""}, {"XDG_RUNTIME_DIR", "/run/u"}}), "/run/u/mivo/index");
    // Neither: a private folder of this process, the same one every time.
    mivo_testing::TempDir tmp;
    const auto fallback = dir({{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(fallback, dir({{"TMPDIR", tmp.path().string()}}));
    EXPECT_NE(fallback.string().find("mivo-index-"), std::string::npos);
}

TEST(Cache, SavesPrivatelyAndLoadsOnlyWhatIsSafe) {
    mivo_testing::TempDir tmp;
    const std::filesystem::path root = "/some/root";
    const auto path = cache::cache_path(tmp / "a/b", root);
    // The name is derived from the root and is stable, so a later process finds the same file,
    // while another root gets a different one.
    EXPECT_EQ(path.filename().string().size(), 16u + 5u);
    EXPECT_EQ(path, cache::cache_path(tmp / "a/b", root));
    EXPECT_NE(path, cache::cache_path(tmp / "a/b", "/other"));

    cache::Entries entries = {{"x.rs", FileEntry{"x.rs", 1, 2, Lang::Rust, true, {}, {{"abc", 1}}}}};
    // The folders a/b do not exist yet; saving creates them, and the modes checked below are those
    // it chose.
    ASSERT_TRUE(cache::save(path, root, entries));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(cache::load(path, root), entries);
    EXPECT_TRUE(cache::load(path, "/other").empty());  // a shared name never gives foreign entries

    const std::string body = tmp.read("a/b/" + path.filename().string());
    // One byte too many, one byte too few, and another version number. The last replaces
    // everything before the first comma. Each must make load return nothing rather than part of
    // the entries.
    const std::string damaged[] = {body + "x", body.substr(0, body.size() - 1),
                                   "{\"version\":2" + body.substr(body.find(','))};
    for (const std::string& text : damaged) {
        tmp.write("a/b/" + path.filename().string(), text);
        EXPECT_TRUE(cache::load(path, root).empty());
    }
    std::string extra = body;
    // Unknown keys must be skipped at both levels. The first goes right after the opening brace
    // and nests a "version" that must not be taken for the real one; the second goes inside the
    // entry.
    extra.insert(1, "\"extra\":[1,{\"version\":9}],");
    extra.insert(extra.find("\"mtime_ms\""), "\"more\":null,");
    tmp.write("a/b/" + path.filename().string(), extra);
    EXPECT_EQ(cache::load(path, root), entries);

    // A folder others may write to is not trusted, for reading or writing.
    ASSERT_TRUE(cache::save(path, root, entries));
    ASSERT_EQ(::chmod(path.parent_path().c_str(), 0777), 0);
    EXPECT_TRUE(cache::load(path, root).empty());
    // The folder still has mode 0777 here and is now reached through a link; saving there must be
    // refused.
    const auto link = tmp / "linked";
    std::filesystem::create_directory_symlink(path.parent_path(), link);
    EXPECT_FALSE(cache::save(cache::cache_path(link, root), root, entries));
}

TEST(Cache, BackgroundSavesEndWithTheLatestSnapshot) {
    mivo_testing::TempDir tmp;
    const std::filesystem::path root = "/some/root";
    const auto path = cache::cache_path(tmp / "c", root);
    const auto other = cache::cache_path(tmp / "c", "/other/root");
    cache::Entries last;
    for (int i = 0; i < 50; ++i) {
        auto entry = std::make_shared<const FileEntry>(
            FileEntry{"f" + std::to_string(i) + ".rs", static_cast<std::uint64_t>(i), 1, Lang::Rust, true, {}, {}});
        last.emplace(entry->path, *entry);
        // The entries are copied into the snapshot, so adding to last in later rounds cannot
        // change one already handed over.
        cache::Snapshot snapshot;  // in path order
        for (const auto& [p, e] : last)
            snapshot.push_back(std::make_shared<const FileEntry>(e));
        cache::save_later(path, root, std::move(snapshot));
        // Each snapshot for this path holds one entry, so the file must end with f49.rs alone.
        // Saves for two paths are interleaved to show that they do not mix.
        cache::save_later(other, "/other/root", {entry});
    }
    cache::wait_saved(path);
    // The last snapshot has 50 entries and every earlier one has fewer, so an older save finishing
    // last would show up here.
    EXPECT_EQ(cache::load(path, root), last);
    cache::wait_all_saved();
    EXPECT_EQ(cache::load(other, "/other/root").size(), 1u);
    EXPECT_TRUE(cache::load(other, "/other/root").contains("f49.rs"));
}

}  // namespace
}  // namespace agent_index

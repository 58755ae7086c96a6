/*
 * Pins the short text that describes a project folder and the cache that keeps it per root. The
 * text is checked by writing small trees into temporary folders and comparing the result of
 * compute. The cache is checked without a disk, through an injected clock and walk function.
 */
#include "agent_index/summary.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_index::summary {
namespace {

using namespace std::chrono_literals;

std::string summarise(const mivo_testing::TempDir& dir) {
    return compute(dir.path(), std::chrono::steady_clock::now() + 120s);  // a hang guard only
}

TEST(Summary, CountsLanguagesFoldersAndKeyFiles) {
    mivo_testing::TempDir dir;
    // Thirteen of these count: node_modules, target, the hidden folder and the ignored file drop
    // out. Shares are taken over the 12 files with a known language, so Makefile is left out and
    // four Markdown files make 33%. Key files must lie at the top level in the exact spelling,
    // which excludes readme.md and docs/README.md.
    for (const char* path : {"README.md", "src/main.rs", "src/lib/a.rs", "web/app.ts", "Makefile", "AGENTS.md",
                             "Cargo.toml", "readme.md", "docs/README.md", "node_modules/x.js", "target/y.rs",
                             "build/z.go", "bower_components/w.js", ".hidden/q.py", "ignored.py", "Main.RS",
                             "types/index.d.ts"})
        dir.write(path, "x");
    dir.write(".gitignore", "ignored.py\n");
    EXPECT_EQ(summarise(dir),
              "13 files; languages: Markdown 33%, Rust 25%, TypeScript 17%, Go 8%, JavaScript 8%, TOML 8%\n"
              "Top-level folders: src/ (2), bower_components/ (1), build/ (1), docs/ (1), types/ (1), web/ (1)\n"
              "Key files: AGENTS.md, Cargo.toml, Makefile, README.md\n");
}

TEST(Summary, SharesAndEmptyFolders) {
    mivo_testing::TempDir empty;
    empty.write(".env", "x");
    empty.write("node_modules/a.js", "x");
    EXPECT_EQ(summarise(empty), "");
    EXPECT_EQ(compute(empty / "missing"), "");

    mivo_testing::TempDir thirds;
    for (const char* path : {"a.py", "b.py", "c.go", "notes"})
        thirds.write(path, "x");
    // "notes" counts as a file but not towards the shares, so Python has 2 of 3. Lines without
    // content are omitted altogether.
    EXPECT_EQ(summarise(thirds), "4 files; languages: Python 67%, Go 33%\n");
}

TEST(Summary, StopsAtTheFileLimit) {
    mivo_testing::TempDir dir;
    for (int i = 0; i < 20'000; ++i)
        dir.write("d" + std::to_string(i % 10) + "/" + std::to_string(i), "");
    // Exactly 20000 files is still an exact count; one more file switches to "about". The names
    // have no extension, so the first line ends right after "files".
    EXPECT_TRUE(summarise(dir).starts_with("20000 files\n")) << summarise(dir).substr(0, 40);
    dir.write("one_more", "");
    EXPECT_TRUE(summarise(dir).starts_with("about 20000 files\n"));
}

TEST(Summary, CachedForTenMinutesPerRoot) {
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    int walks = 0;
    // The walk number becomes part of the text, so a repeated "/a1" proves a cached answer and a
    // new number proves another walk.
    SummaryCache cache([&] { return now; },
                       [&](const std::filesystem::path& root) { return root.string() + std::to_string(++walks); });
    EXPECT_EQ(cache.get("/a"), "/a1");
    now += 599s + 999ms;
    EXPECT_EQ(cache.get("/a"), "/a1");
    EXPECT_EQ(cache.get("/b"), "/b2");
    // Brings the age of "/a" to exactly 600 seconds, which already counts as expired.
    now += 1ms;
    EXPECT_EQ(cache.get("/a"), "/a3");
    now -= 10s;  // a stamp after now counts as fresh
    EXPECT_EQ(cache.get("/a"), "/a3");
}

}  // namespace
}  // namespace agent_index::summary

// Workspace search on temporary trees: positions and previews in characters, the limits, the
// walk's rules, the glob lists; and the match sets against rg on the same tree.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "desktop/workspace_search.hpp"
#include "harness.hpp"
#include "mivo_testing/command_output.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/regex/regex.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;
using namespace desktop::workspace_search;

// Sets the query alone, so every other option keeps its SearchOptions default; a test that depends
// on case, whole word or regex sets that field itself.
SearchOptions query(std::string q) {
    SearchOptions o;
    o.query = std::move(q);
    return o;
}

// An error from search() is recorded as a test failure, but the caller goes on with an empty
// result, so later checks on the file list must cope with having no files. Tests that expect an
// error call search() directly instead.
SearchResult found(const fs::path& root, const SearchOptions& o, const SearchLimits& limits = {}) {
    auto r = search(root, o, limits);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : SearchResult{};
}

TEST(SearchLocate, ColumnsAndPreviewsCountCharacters) {
    struct Case {
        std::string name, line, match;
        std::size_t nth;  // which occurrence of `match`
        // Columns are 1-based and counted in characters of the whole line: with four leading
        // blanks, `foo` at index 12 gives column 13.
        std::uint32_t column, length;
        std::string preview;
        // Both count characters within the preview, from 0. Once the four blanks are dropped, the
        // same `foo` starts at 8. A leading ellipsis counts as one character, so 40 kept
        // characters before a match put its start at 41.
        std::uint32_t preview_start, preview_length;
    };
    const std::string long_tail(480, 'z');
    const std::string before100 = "a" + std::string(99, 'b');
    // The expected previews fix two cuts. A match far from the line's start keeps 40 characters
    // before it, even when the whole line is only 103 long. The text then runs to 220 characters
    // before a closing ellipsis: 3 of `foo` plus 217 of the tail. In the last case the match
    // outruns the preview, so its preview length is the 210 characters left plus the ellipsis,
    // 211, while its length stays 300.
    const Case cases[] = {
        {"leading blanks dropped", "    let x = foo();", "foo", 0, 13, 3, "let x = foo();", 8, 3},
        {"far match cut in front", before100 + "foo", "foo", 0, 101, 3, "\u2026" + std::string(40, 'b') + "foo", 41, 3},
        {"long line cut at its end", "foo" + long_tail, "foo", 0, 1, 3, "foo" + long_tail.substr(0, 217) + "\u2026", 0, 3},
        {"after a two-byte letter", "\u00e9foo", "foo", 0, 2, 3, "\u00e9foo", 1, 3},
        {"match past the window", std::string(10, 'a') + std::string(300, 'q'), std::string(300, 'q'), 0, 11, 300,
         std::string(10, 'a') + std::string(210, 'q') + "\u2026", 10, 211},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t at = c.line.find(c.match);
        for (std::size_t k = 0; k < c.nth; ++k) at = c.line.find(c.match, at + 1);
        // locate() appends to a buffer that may already hold other previews. The text put there
        // first makes an offset that ignores the existing content fail.
        std::string previews = "before";
        auto m = locate(c.line, at, at + c.match.size(), previews);
        EXPECT_EQ(m.column, c.column);
        EXPECT_EQ(m.length, c.length);
        EXPECT_EQ(previews.substr(m.preview_at, m.preview_bytes), c.preview);
        // The new preview must be the last thing in the buffer, with nothing appended after it.
        EXPECT_EQ(m.preview_at + m.preview_bytes, previews.size());
        EXPECT_EQ(m.preview_start, c.preview_start);
        EXPECT_EQ(m.preview_length, c.preview_length);
    }
}

TEST(SearchQueries, LiteralsPatternsWordsAndCase) {
    mivo_testing::TempDir dir;
    dir.write("a.txt", "axb a.b\nfoo bar\n(foo)\nfoobar\nFOO\nfoo(x\nété été\r\nxx y\n");
    struct Case {
        std::string name;
        SearchOptions options;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> at;  // line, column
    };
    // The three flags are, in order, regex, whole word and case sensitive.
    auto opts = [](std::string q, bool regex, bool word, bool cs) {
        SearchOptions o = query(std::move(q));
        o.regex = regex;
        o.whole_word = word;
        o.case_sensitive = cs;
        return o;
    };
    const Case cases[] = {
        {"literal dot", opts("a.b", false, false, false), {{1, 5}}},
        {"plain text, case kept", opts("oo", false, false, true), {{2, 2}, {3, 3}, {4, 2}, {6, 2}}},
        {"plain text, every match of a line", opts("\u00e9", false, false, true), {{7, 1}, {7, 3}, {7, 5}, {7, 7}}},
        {"regex dot", opts("a.b", true, false, false), {{1, 1}, {1, 5}}},
        {"whole word", opts("foo", false, true, true), {{2, 1}, {3, 2}, {6, 1}}},
        {"word with a parenthesis", opts("foo(", false, true, true), {{6, 1}}},
        {"case folded", opts("foo", false, true, false), {{2, 1}, {3, 2}, {5, 1}, {6, 1}}},
        {"unicode word", opts("\\bété\\b", true, false, true), {{7, 1}, {7, 5}}},
        {"empty matches passed over", opts("x*", true, false, true), {{1, 2}, {6, 5}, {8, 1}}},
        {"carriage return never seen", opts("été$", true, false, true), {{7, 5}}},
        {"a line feed finds nothing", opts("foo\\nbar", true, false, true), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = found(dir.path(), c.options);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
        for (const auto& f : r.files) {
            for (const auto& m : f.matches) at.emplace_back(m.line, m.column);
        }
        EXPECT_EQ(at, c.at);
        EXPECT_EQ(r.total_matches, c.at.size());
    }
    // Comparing rfind(prefix, 0) with 0 asks whether the message starts with the prefix; the regex
    // library's own wording after it is left open.
    EXPECT_EQ(search(dir.path(), opts("(", true, false, false)).error().rfind("That is not a valid regular expression: ", 0), 0u);
}

// Where most lines holding a pattern's literal do not match, the line search hands over each
// line's first match whole; what the search then reports must not differ from a file where
// every line is matched on its own.
TEST(SearchQueries, MatchesHandedOverByTheLineSearchAreTheRegexOwn) {
    mivo_testing::TempDir dir;
    const std::string lines =
        "handler a_config handler b_config\n"
        "x handler handler c_config, handler\n"
        "\u00fchandler \u00e9_config \u00e9t\u00e9\n"
        "   handler  parse_config\r\n"
        "handler x_config_config y\n";
    std::string misses;
    for (int i = 0; i < 40; ++i) misses += "handler; _config no\n";
    dir.write("alone.txt", lines);
    dir.write("after_misses.txt", misses + lines);
    // The third pattern is in capitals with case sensitivity switched on, so its inline `(?i)` has
    // to win for it to find anything.
    for (const std::string q :
         {"handler\\s+\\w+_config", "handler\\s+\\w+?_config", "(?i)HANDLER \\w+", "\\w+_config\\s*$"}) {
        for (const bool word : {false, true}) {
            SCOPED_TRACE(q + (word ? " word" : ""));
            SearchOptions o = query(q);
            o.regex = true;
            o.case_sensitive = true;
            o.whole_word = word;
            const auto r = found(dir.path(), o);
            // A fatal check, because both entries are taken by index next. Results are sorted by
            // path, which puts `after_misses.txt` before `alone.txt`.
            ASSERT_EQ(r.files.size(), 2u);
            const FileMatches& shifted = r.files[0];  // "after_misses.txt"
            const FileMatches& alone = r.files[1];
            // Equal counts must hold before the loop, which uses one index for both lists.
            ASSERT_EQ(shifted.matches.size(), alone.matches.size());
            EXPECT_FALSE(alone.matches.empty());
            for (std::size_t i = 0; i < alone.matches.size(); ++i) {
                const SearchMatch& a = alone.matches[i];
                const SearchMatch& b = shifted.matches[i];
                // Takes off the 40 lines put in front. The value needs a name of its own because
                // std::tie binds only to lvalues.
                const std::uint32_t line = b.line - 40;
                EXPECT_EQ(std::tie(a.line, a.column, a.length, a.preview_start, a.preview_length),
                          std::tie(line, b.column, b.length, b.preview_start, b.preview_length));
                // Each match is resolved through the file entry it belongs to, since its preview
                // is a position in that entry's text.
                EXPECT_EQ(alone.preview(a), shifted.preview(b));
            }
        }
    }
}

// Plain text is found without the regex where it can be; it must find exactly what the escaped
// pattern finds, with the same positions and previews, whole word and case or not.
TEST(SearchQueries, PlainTextFindsWhatItsEscapedPatternFinds) {
    mivo_testing::TempDir dir;
    std::string many;
    // Each repeat is 10 characters but 11 bytes, so byte and character positions drift further
    // apart along the line. The k-th `foo`, from 0, is at byte 11k + 3 and column 10k + 3.
    for (int i = 0; i < 60; ++i) many += "\u00e9 foo\tFOO ";
    // The last line holds the Kelvin sign and the long s, which Unicode case folding maps to `k`
    // and `s`. The one-letter queries below thus test whether both ways of searching treat
    // non-ASCII partners of an ASCII letter alike.
    dir.write("a.txt", "foo foo\n\u00e9foo foo_x (foo) foo\u00e9 foo\nfoofoo a.b a.bfoo(x\n  \tfoo(\r\n" + many +
                           "\n\u00dcn\u00efcode fOo.\nx\u212a x\u017f k s\n");
    for (const std::string q : {"foo", "foo(", "(foo)", "a.b", "oo", "\u00e9 foo", "k", "s"}) {
        for (const bool cs : {true, false}) {
            for (const bool word : {true, false}) {
                SCOPED_TRACE(q + (cs ? " case" : "") + (word ? " word" : ""));
                SearchOptions plain = query(q);
                plain.case_sensitive = cs;
                plain.whole_word = word;
                SearchOptions pattern = plain;
                pattern.regex = true;
                pattern.query = platform::regex::escape(q);
                // Comparing the JSON covers paths, positions, previews and totals in one step.
                EXPECT_EQ(to_json(found(dir.path(), plain)), to_json(found(dir.path(), pattern)));
            }
        }
    }
    // A long line's matches are counted on from the one before: each is placed as on its own.
    auto r = found(dir.path(), [] {
        SearchOptions o = query("foo");
        // Needed because std::string::find below is case sensitive: the `FOO` in each repeat must
        // not appear among the matches.
        o.case_sensitive = true;
        return o;
    }());
    const std::string& line = many;
    std::size_t at = 0;
    const FileMatches& file = r.files.at(0);
    for (const auto& m : file.matches) {
        if (m.line != 5) continue;
        at = line.find("foo", at);
        std::string previews;
        const SearchMatch alone = locate(line, at, at + 3, previews);
        EXPECT_EQ(std::tie(m.column, m.length, m.preview_start, m.preview_length),
                  std::tie(alone.column, alone.length, alone.preview_start, alone.preview_length));
        EXPECT_EQ(file.preview(m), previews);
        // Steps past this match so that the next find() gives the following one, keeping `at` in
        // step with the list.
        at += 3;
    }
    // Proves that the list reached the last `foo`; a list that ended early would leave `at` short
    // of it.
    EXPECT_EQ(at, line.rfind("foo") + 3);
}

// Each file but the ignore files contains the query, so a path absent from the result was left out
// by a rule of the walk or of reading. Hidden files are searched, `.git` is not, and the symlink
// is not followed.
TEST(SearchWalk, FilesSkippedAndIgnored) {
    mivo_testing::TempDir dir;
    const std::string hit = "needle\n";
    dir.write(".env", hit);
    dir.write(".git/config", hit);
    dir.write(".gitignore", "ignored.txt\n");
    dir.write("ignored.txt", hit);
    dir.write("sub/.ignore", "*.log\n");
    dir.write("sub/x.log", hit);
    dir.write("back\\slash.txt", hit);
    // The two NUL files fix how far the binary check looks. A NUL as byte 8192 excludes the file;
    // one byte later the file is still searched, and the match on its second line is found.
    std::string bin(8191, 'a');
    dir.write("nul-inside.txt", bin + std::string(1, '\0') + hit);
    dir.write("nul-after.txt", bin + "a" + std::string(1, '\0') + "\n" + hit);
    // The lone byte 0xE9 is not valid UTF-8, and the file is expected to give no match although
    // the query is in it.
    dir.write("latin1.txt", "needle \xe9\n");
    // Exactly 2 MiB, query included, is still searched; the next file is one byte larger and is
    // skipped.
    dir.write("exact.txt", std::string(2097152 - hit.size(), 'a') + hit);
    dir.write("over.txt", std::string(2097153 - hit.size(), 'a') + hit);
    fs::create_symlink(dir / ".env", dir / "link.txt");
    auto r = found(dir.path(), query("needle"));
    std::set<std::string> paths;
    for (const auto& f : r.files) paths.insert(f.path);
    EXPECT_EQ(paths, (std::set<std::string>{".env", "back\\slash.txt", "exact.txt", "nul-after.txt"}));
    EXPECT_EQ(r.large_files_skipped, 1u);  // over.txt, said to the person
    // The count is the last member of the JSON. It is left out when zero, as the exact JSON
    // expected in the SearchCommand test shows.
    EXPECT_NE(to_json(r).find(R"(,"largeFilesSkipped":1})"), std::string::npos);
    EXPECT_TRUE(std::is_sorted(r.files.begin(), r.files.end(), [](auto& a, auto& b) { return a.path < b.path; }));
    // A root that does not exist, like an empty query, is a success with no files, not an error.
    EXPECT_EQ(found(dir / "gone", query("needle")).files.size(), 0u);
    EXPECT_EQ(found(dir.path(), query("")).files.size(), 0u);
}

TEST(SearchWalk, LimitsAreExactAcrossThreads) {
    mivo_testing::TempDir dir;
    for (int i = 0; i < 40; ++i) dir.write("f" + std::to_string(i) + ".txt", "x x x x x\n");
    for (std::size_t threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        // 23 is not a multiple of the 5 matches per file, so the limit must fall inside a file's
        // matches. Which files are listed is not checked, as that may vary between threads.
        auto by_matches = found(dir.path(), query("x"), {.max_matches = 23, .max_files = 2000, .threads = threads});
        EXPECT_TRUE(by_matches.limit_hit);
        EXPECT_EQ(by_matches.total_matches, 23u);
        std::size_t listed = 0;
        for (const auto& f : by_matches.files) listed += f.matches.size();
        EXPECT_EQ(listed, 23u);
        auto by_files = found(dir.path(), query("x"), {.max_matches = 10000, .max_files = 7, .threads = threads});
        EXPECT_TRUE(by_files.limit_hit);
        EXPECT_EQ(by_files.files.size(), 7u);
        EXPECT_EQ(by_files.total_matches, 35u);
        // Both limits equal what the tree holds, 40 files of 5 matches. Nothing is lost, yet
        // limit_hit is set: it reports a limit reached, not one exceeded.
        auto all = found(dir.path(), query("x"), {.max_matches = 200, .max_files = 40, .threads = threads});
        EXPECT_TRUE(all.limit_hit);  // the 40th file reaches the file limit
        EXPECT_EQ(all.total_matches, 200u);
    }
}

// Empty groups nested `depth` deep: a pattern that matches empty at every character, and whose
// program grows with its depth.
std::string nested_groups(std::size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); }

TEST(SearchWalk, APatternTooLargeOrASearchTooLongFailsClearly) {
    mivo_testing::TempDir dir;
    std::string text;
    // Stops just past 1 MiB, below the 2 MiB size at which files are skipped, so the slow search
    // really does read this file.
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i) + " of some ordinary text here\n";
    dir.write("big.txt", text);
    dir.write("small.txt", "a few words\n");
    SearchOptions o = query(nested_groups(20000));
    o.regex = true;
    auto refused = search(dir.path(), o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "That is not a valid regular expression: pattern too large - compile failed");
    // A program under that size is still slow where it matches empty at every place: the search
    // ends at its time limit, between two runs of the regex inside one file.
    o.query = nested_groups(8000);
    for (std::size_t threads : {1u, 4u}) {
        // The limit of 200 milliseconds is what the message below gives as 0.2 seconds.
        auto stopped = search(dir.path(), o, {.threads = threads, .time_limit = std::chrono::milliseconds(200)});
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(),
                  "The search took longer than 0.2 seconds and was stopped. Try a narrower pattern, or include fewer files.");
    }
    // The same search with time enough, over the small file only.
    o.include = "small.txt";
    auto r = found(dir.path(), o);
    EXPECT_EQ(r.total_matches, 0u);  // empty matches are not reported
}

// Enough files that each thread's share is sorted on a thread of its own and then merged.
TEST(SearchWalk, ManyFilesComeBackSortedFromEveryThread) {
    mivo_testing::TempDir dir;
    // std::set orders the paths by bytes, the order search() must return: `d1/` comes before
    // `d10/`, and `f1.txt` before `f10.txt`.
    std::set<std::string> written;
    for (int d = 0; d < 50; ++d) {
        for (int f = 0; f < 100; ++f) {
            const std::string path = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
            dir.write(path, "x\n");
            written.insert(path);
        }
    }
    // Both limits lie above the 5000 files of one match each, so nothing is cut and limit_hit must
    // stay false.
    auto r = found(dir.path(), query("x"), {.max_matches = 10000, .max_files = 10000, .threads = 8});
    std::vector<std::string> paths;
    for (const auto& f : r.files) paths.push_back(f.path);
    EXPECT_EQ(paths, std::vector<std::string>(written.begin(), written.end()));
    EXPECT_EQ(r.total_matches, 5000u);
    EXPECT_FALSE(r.limit_hit);
}

TEST(SearchGlobs, ListsExpandAndFail) {
    mivo_testing::TempDir dir;
    for (const char* p : {"a.ts", "x/b.ts", "src/c.js", "x/src/d.js", "src/gen/e.js", "x/src/gen/f.js", "dist/g.js",
                          "a/dist/h.js", "i.js"})
        dir.write(p, "hit\n");
    auto paths = [&](std::string include, std::string exclude) {
        SearchOptions o = query("hit");
        o.include = std::move(include);
        o.exclude = std::move(exclude);
        std::set<std::string> out;
        for (const auto& f : found(dir.path(), o).files) out.insert(f.path);
        return out;
    };
    // Entries without a leading `./` match at any depth, so `src/` also takes in `x/src/`.
    EXPECT_EQ(paths("*.ts, src/", ""),
              (std::set<std::string>{"a.ts", "x/b.ts", "src/c.js", "x/src/d.js", "src/gen/e.js", "x/src/gen/f.js"}));
    // A leading `./` ties the entry to the root: `x/src/gen/f.js` is not matched.
    EXPECT_EQ(paths("./src/gen", ""), (std::set<std::string>{"src/gen/e.js"}));
    // Blank entries are dropped, and a list with nothing else in it restricts nothing. Excluding
    // `dist` at any depth then takes 2 of the 9 files away.
    EXPECT_EQ(paths(" , ,", "dist").size(), 7u);
    auto bad = globs("[a");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().rfind("\u201c[a\u201d is not a valid pattern: error parsing glob '[a': ", 0), 0u) << bad.error();
}

TEST(SearchCommand, ArgumentsAndNoWorkspace) {
    Harness h;
    // Called before any workspace is open, so it must fail with NotFound even though an empty
    // query is valid in itself.
    auto none = h.call("workspace_search", {{"options", {{"query", ""}}}});
    EXPECT_EQ(none.value["type"], "NotFound");
    mivo_testing::TempDir dir;
    dir.write("a.txt", "hello\n");
    ASSERT_TRUE(h.app->host->workspace().open(dir.path()).has_value());
    // The options may come as an array in fixed order as well as an object with names. With all
    // three flags false, capitals find the lowercase text.
    auto hit = h.call("workspace_search", {{"options", nlohmann::json::array({"HELLO", false, false, false, "", ""})}});
    ASSERT_TRUE(hit.ok) << hit.value;
    EXPECT_EQ(hit.value, nlohmann::json::parse(
                             R"({"files":[{"path":"a.txt","matches":[{"line":1,"column":1,"length":5,"preview":"hello",)"
                             R"("previewStart":0,"previewLength":5}]}],"totalMatches":1,"limitHit":false})"));
    // An object must carry a query, and the query must be a string; both calls are refused.
    EXPECT_FALSE(h.call("workspace_search", {{"options", {{"caseSensitive", true}}}}).ok);
    EXPECT_FALSE(h.call("workspace_search", {{"options", {{"query", 1}}}}).ok);
}

// The same files and lines as rg finds with the search's own rules, on a tree with ignore files.
TEST(SearchAgainstRg, SameMatchSets) {
    if (mivo_testing::command_output("command -v rg").empty()) GTEST_SKIP() << "rg is not installed";
    mivo_testing::TempDir dir;
    dir.write(".gitignore", "build/\n*.tmp\n");
    dir.write("build/out.txt", "alpha\n");
    dir.write("x.tmp", "alpha\n");
    dir.write("src/main.cpp", "int alpha = 1;\n// Alpha beta\nalphabet\n");
    dir.write("src/.hidden/h.txt", "ALPHA alpha\n");
    dir.write("docs/readme.md", "über alpha, Ünïcode alpha\n\tindented alpha\n");
    // The explicit length keeps the NUL, which a plain C string would lose, so the file counts as
    // binary.
    dir.write("bin.dat", std::string("alpha\0", 6));
    for (const auto& [pattern, flags] : std::vector<std::pair<std::string, std::string>>{
             {"alpha", "-i"}, {"alpha", "-s"}, {"\\balpha\\b", "-i"}, {"al.ha", "-s"}, {"[Üü]\\w+", "-s"}}) {
        SCOPED_TRACE(pattern + " " + flags);
        SearchOptions o = query(pattern);
        o.regex = true;
        o.case_sensitive = flags == "-s";
        // One entry per match: "path:line" (rg's columns count bytes, ours characters).
        std::multiset<std::string> ours;
        for (const auto& f : found(dir.path(), o).files) {
            for (const auto& m : f.matches) ours.insert(f.path + ":" + std::to_string(m.line));
        }
        // The flags bring rg to the same rules: no user configuration, ignore files honoured
        // without a git repository, hidden files but not `.git`, and the 2 MiB limit. With
        // --only-matching each match is printed on a line of its own, and sed removes the leading
        // `./` so that paths compare equal.
        const std::string rg = mivo_testing::command_output(
            "cd '" + dir.path().string() + "' && rg --no-config --no-require-git --hidden -g '!.git' --max-filesize 2M "
            "--column -n --no-heading --only-matching " + flags + " -e '" + pattern + "' . | sed 's|^\\./||'");
        std::multiset<std::string> theirs;
        std::istringstream lines(rg);
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find(':');
            // Keeps `path:line` by cutting at the second colon, which works because no path in
            // this tree contains one.
            theirs.insert(line.substr(0, line.find(':', first + 1)));
        }
        // If rg failed and printed nothing, two empty sets would compare equal; this keeps such a
        // run from passing.
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace desktop_test

/*
 * Pins the ranking of indexed files and the two texts or lists built from it, the repo map and the
 * symbol search. Small builders make symbols, files and an index; rank::rank turns the index into
 * files with scores plus reference counts, and that result is passed on to render. Expected orders
 * therefore depend on the path factors and references chosen in the fixtures as well as on the
 * renderer. Most rankings pass 0 as the current time, which keeps the clock out of the results.
 */
#include "agent_index/render.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace agent_index {
namespace {

// The name also forms the signature, "fn name()", and start and end line are the same, so a test
// can find a symbol in rendered text by name or line alone.
Symbol sym(std::string name, std::uint32_t line, std::optional<std::string> parent = std::nullopt,
           SymbolKind kind = SymbolKind::Function) {
    return Symbol{name, kind, "fn " + name + "()", line, line, std::move(parent)};
}

// The language follows from the path, so a file such as "README" gets none.
FileEntry file(std::string path, std::vector<Symbol> symbols = {}, Refs refs = {}, std::uint64_t mtime = 0) {
    FileEntry e;
    e.path = std::move(path);
    e.mtime_ms = mtime;
    e.lang = lang_from_path(e.path);
    e.parsed = true;
    e.symbols = std::move(symbols);
    e.refs = std::move(refs);
    return e;
}

cache::Entries index_of(std::vector<FileEntry> files) {
    cache::Entries out;
    for (FileEntry& f : files)
        out.emplace(f.path, std::move(f));
    return out;
}

// Drops the scores and keeps the order. Ranked files are reached through a pointer-like entry, so
// keep the index in a local that lives as long as the ranking is used.
std::vector<std::string> order(const rank::Ranked& r) {
    std::vector<std::string> out;
    for (const auto& [entry, score] : r.files)
        out.push_back(entry->path);
    return out;
}

TEST(Rank, PathFactor) {
    // Factors multiply: "src/__tests__/app.test.tsx" gets 0.3 for being a test and 1.15 for src,
    // and "gen/src/a.go" gets 0.2 times 1.15. Two test marks on one path still count once. Folder
    // names must match whole, so "application/" and "testing/" stay at 1.0, while case is ignored,
    // as "Tests/X.py" shows.
    const std::pair<std::string_view, double> cases[] = {
        {"tests/unit/foo_test.go", 0.3}, {"gen/src/a.go", 0.2 * 1.15},         {"web/static/app.min.js", 0.2},
        {"src/__tests__/app.test.tsx", 0.3 * 1.15}, {"docs/readme.md", 1.0}, {"application/x.rs", 1.0},
        {"app/x.rs", 1.15},              {"Tests/X.py", 0.3},                  {"testing/x.py", 1.0},
        {"contest.py", 1.0},             {"my.test.ts", 0.3},                  {"test_util.py", 0.3},
        {"test", 0.3},                   {"types/index.d.ts", 0.2},
    };
    for (const auto& [path, factor] : cases)
        EXPECT_DOUBLE_EQ(rank::path_factor(path), factor) << path;
}

TEST(Rank, ScoresFollowReferences) {
    const cache::Entries none;
    EXPECT_TRUE(rank::rank(none, 0).files.empty());
    const auto single = index_of({file("src/main.rs", {sym("main", 1)})});
    const auto one = rank::rank(single, 0);
    ASSERT_EQ(one.files.size(), 1u);
    // With one file there is nothing to compare against, and the score comes out as exactly the
    // path factor for src.
    EXPECT_DOUBLE_EQ(one.files[0].second, 1.15);

    // b and c use a name that a defines; d only uses its own name; equal files tie in path order.
    const auto files = index_of({
        file("a.py", {sym("Core", 1)}, {{"Core", 1}}),
        file("b.py", {sym("b", 1)}, {{"Core", 3}}),
        file("c.py", {sym("c", 1)}, {{"Core", 3}}),
        file("d.py", {sym("Own", 1)}, {{"Own", 2}}),
        file("README"),
    });
    const auto r = rank::rank(files, 0);
    // "README" precedes "a.py" in byte order, so its last place comes from a lower score and not
    // from the tie rule.
    EXPECT_EQ(order(r), (std::vector<std::string>{"a.py", "b.py", "c.py", "d.py", "README"}));
    // References from the defining file count too: 1 from a.py plus 3 each from b.py and c.py make
    // 7.
    EXPECT_EQ(r.refcount.at("Core"), 7u);
    EXPECT_EQ(r.refcount.at("Own"), 2u);
    EXPECT_EQ(r.files[1].second, r.files[2].second);

    // A name with nine definers makes no edges, so nobody gains from it.
    std::vector<FileEntry> many;
    for (int i = 0; i < 9; ++i)
        many.push_back(file("def" + std::to_string(i) + ".py", {sym("Common", 1)}));
    many.push_back(file("user.py", {sym("u", 1)}, {{"Common", 50}}));
    const auto many_entries = index_of(many);
    const auto flat = rank::rank(many_entries, 0);
    for (const auto& [entry, score] : flat.files)
        EXPECT_DOUBLE_EQ(score, flat.files[0].second) << entry->path;
}

TEST(Rank, RecentFilesWeighMore) {
    // One hundred days in milliseconds, the unit of mtime_ms.
    const std::uint64_t now = 100ull * 86'400'000;
    // new.py is stamped 5 ms in the future. It must count as age zero; unsigned subtraction
    // without that case would wrap to an enormous age.
    const auto entries = index_of({file("old.py", {sym("a", 1)}, {}, 0), file("new.py", {sym("b", 1)}, {}, now + 5)});
    const auto r = rank::rank(entries, now);
    EXPECT_EQ(order(r), (std::vector<std::string>{"new.py", "old.py"}));
    // The recency weight is 1 + 0.5 * exp(-days / 14). Age zero gives 1.5 and 100 days gives about
    // 1.0004, so the ratio is near 1.499.
    EXPECT_NEAR(r.files[0].second / r.files[1].second, 1.5 / (1 + 0.5 * std::exp(-100.0 / 14)), 1e-12);
}

TEST(RepoMap, EmptyIndexAndStatusLines) {
    const cache::Entries none;
    const auto empty = rank::rank(none, 0);
    IndexStatus done;
    done.complete = true;
    // With no files the heading, the layout title, the status line and the closing hint are still
    // printed.
    EXPECT_EQ(render::repo_map(empty, {}, 3000, done),
              "Repo map (files ranked by importance; symbols shown as signatures)\nLayout:\n\n"
              "[index: complete files]\nUse grep to find usages and read_file to open a file; line numbers are "
              "1-based.\n");
    const IndexStatus partial{120, 500, 0, 500, false};
    EXPECT_NE(render::repo_map(empty, {}, 3000, partial)
                  .find("[index: partial 120/500 files (still indexing; call again for more)]\n"),
              std::string::npos);
}

TEST(RepoMap, LayoutCountsFolders) {
    std::vector<FileEntry> files = {file("README.md"), file("Makefile"), file("src/a.rs"), file("src/lib/b.rs"),
                                    file("src/lib/x/c.rs"), file("Zeta/z.go"), file("alpha/a.go")};
    // Makes folders d0 to d5 holding 1 to 6 files, 21 in total. The line for wide/ stops after
    // four sub-folders, so d1/ is missing although it has two files.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j <= i; ++j)
            files.push_back(file("wide/d" + std::to_string(i) + "/f" + std::to_string(j) + ".py"));
    const auto entries = index_of(files);
    const auto r = rank::rank(entries, 0);
    // Folder counts include nested files: src/lib/ has 2 because of x/c.rs. Larger folders come
    // first and equal ones go in byte order, which puts "Zeta" before "alpha".
    EXPECT_EQ(render::skeleton(r.files, 10'000),
              "Layout:\n"
              "  ./ (2 files at the top level)\n"
              "  wide/ (21 files): d5/ 6, d4/ 5, d3/ 4, d2/ 3\n"
              "  src/ (3 files): lib/ 2\n"
              "  Zeta/ (1 files)\n"
              "  alpha/ (1 files)\n");
    // Even a budget of zero keeps the first line, and "..." marks what was cut.
    EXPECT_EQ(render::skeleton(r.files, 0), "Layout:\n  ./ (2 files at the top level)\n  ...\n");
}

TEST(RepoMap, FocusBudgetAndSymbolChoice) {
    std::vector<Symbol> many;
    // Thirty symbols exceed both limits tested below, 12 for a file without focus and 24 for one
    // whose path matches.
    for (std::uint32_t i = 1; i <= 30; ++i)
        many.push_back(sym("helper" + std::to_string(i), i));
    const auto entries = index_of({
        file("web/oauth.rs", many),
        file("src/core.rs", {sym("rare", 1), sym("popular", 2), sym("Method", 3, "Type"), sym("AuthService", 4)},
             {{"popular", 9}}),
    });
    const auto r = rank::rank(entries, 0);
    IndexStatus done;
    done.complete = true;

    // No focus: core.rs (src, referenced) ranks first; oauth.rs shows 12 symbols.
    const std::string plain = render::repo_map(r, {}, 8000, done);
    EXPECT_LT(plain.find("src/core.rs:\n"), plain.find("web/oauth.rs:\n"));
    EXPECT_NE(plain.find("  1: fn helper1()\n"), std::string::npos);
    EXPECT_EQ(plain.find("fn helper13()"), std::string::npos);
    // A symbol with a parent is indented by four spaces instead of two.
    EXPECT_NE(plain.find("    3: fn Method()\n"), std::string::npos);

    // A path match moves the file up and shows up to 24 symbols.
    const std::string focused = render::repo_map(r, {"  Auth "}, 8000, done);
    EXPECT_LT(focused.find("web/oauth.rs:\n"), focused.find("src/core.rs:\n"));
    EXPECT_NE(focused.find("fn helper24()"), std::string::npos);
    EXPECT_EQ(focused.find("fn helper25()"), std::string::npos);

    // Twelve of fourteen shown: a focused symbol first, then the referenced one, then by line;
    // printed in line order.
    std::vector<Symbol> fourteen;
    for (std::uint32_t i = 1; i <= 12; ++i)
        fourteen.push_back(sym("s" + std::to_string(i), i));
    fourteen.push_back(sym("popular", 13));
    fourteen.push_back(sym("AuthService", 14));
    const auto one = index_of({file("src/core.rs", fourteen, {{"popular", 9}})});
    const auto r1 = rank::rank(one, 0);
    const std::string unfocused = render::repo_map(r1, {}, 8000, done);
    EXPECT_NE(unfocused.find("  11: fn s11()\n  13: fn popular()\n[index"), std::string::npos) << unfocused;
    const std::string chosen = render::repo_map(r1, {"auth"}, 8000, done);
    // AuthService and popular now take two places, so the plain symbols stop at s10.
    EXPECT_NE(chosen.find("  10: fn s10()\n  13: fn popular()\n  14: fn AuthService()\n[index"), std::string::npos)
        << chosen;
}

TEST(RepoMap, BudgetCountsCharactersAndSkipsFilesThatDoNotFit) {
    IndexStatus done;
    done.complete = true;
    Symbol wide = sym("wide", 1);
    // src/ ranks this file first, yet its 1300 characters do not fit. It must be passed over
    // without ending the list, or b.rs would be lost too.
    wide.signature = std::string(1300, 'w');
    Symbol accents = sym("accents", 1);
    // Each "é" is two bytes, so the signature is 900 characters but 1800 bytes.
    for (int i = 0; i < 900; ++i)  // fits by characters, not by bytes
        accents.signature += "é";
    const auto entries = index_of({file("src/a_wide.rs", {wide}), file("b.rs", {accents})});
    const auto r = rank::rank(entries, 0);
    // The budget is not a plain character count: 300 has room for a 900-character signature.
    const std::string map = render::repo_map(r, {}, 300, done);
    EXPECT_EQ(map.find("src/a_wide.rs:"), std::string::npos) << map;
    EXPECT_NE(map.find("b.rs:\n  1: " + accents.signature + "\n"), std::string::npos);
}

TEST(SymbolSearch, MatchClassesThenRankThenLine) {
    const auto entries = index_of({
        file("src/lib.rs", {sym("getFoo", 1), sym("Foo", 7, std::nullopt, SymbolKind::Struct), sym("Foo", 3)}),
        file("z.rs", {sym("FooBar", 1), sym("foo", 2), sym("Foo", 9, "T", SymbolKind::Method)}),
        file("tests/x_test.rs", {sym("Foo", 1)}),
    });
    const auto r = rank::rank(entries, 0);
    auto names = [](const std::vector<render::SymbolHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits)
            out.push_back(h.name + "@" + h.file + ":" + std::to_string(h.line));
        return out;
    };
    // The kind of match decides first: same case, then same letters in another case, then prefix,
    // then inner match. That is why getFoo comes last although its file ranks highest. Within one
    // kind the file's rank decides, then the line; the query's outer spaces are ignored.
    EXPECT_EQ(names(render::symbol_search(r, "  Foo ", std::nullopt, 20)),
              (std::vector<std::string>{"Foo@src/lib.rs:3", "Foo@src/lib.rs:7", "Foo@z.rs:9", "Foo@tests/x_test.rs:1",
                                        "foo@z.rs:2", "FooBar@z.rs:1", "getFoo@src/lib.rs:1"}));
    EXPECT_EQ(names(render::symbol_search(r, "Foo", SymbolKind::Method, 20)), (std::vector<std::string>{"Foo@z.rs:9"}));
    EXPECT_TRUE(render::symbol_search(r, "   ", std::nullopt, 20).empty());
    // A limit of 0 is raised to 1, whereas a blank query gives no hits.
    EXPECT_EQ(render::symbol_search(r, "foo", std::nullopt, 0).size(), 1u);
    const auto hit = render::symbol_search(r, "Foo", SymbolKind::Method, 1).at(0);
    EXPECT_EQ(hit.parent, "T");
    EXPECT_EQ(hit.signature, "fn Foo()");
}

}  // namespace
}  // namespace agent_index

/*
 * Checks the built-in filter list as data and in use: its order, the settings its filters share,
 * the line cap of each, and how a rule file that can't be loaded is handled. build_registry makes
 * a new list from rule files, while REGISTRY() hands out one shared list, and apply runs a single
 * filter over a text. Several tests rely on list order, either by index or by taking back() as the
 * catch-all.
 */
#include "quarle_compression/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_sink.hpp"

namespace quarle_compression {
namespace {

TEST(Registry, HoldsTheBuiltInFiltersInFileThenNameOrderWithoutWarnings) {
    CaptureSink sink;
    // Built afresh because REGISTRY() may already have been filled by an earlier test, before this
    // sink existed; warnings from that build would not be seen here.
    auto rebuilt = build_registry(builtin_rule_files());
    EXPECT_TRUE(sink.take().empty());

    std::vector<std::string> names;
    for (const auto& filter : REGISTRY()) names.push_back(filter.name);
    // Names are sorted within a file, not across the list, which is why cargo-build follows
    // zz-git-generic. The zz- prefix puts a generic filter after the specific ones of its file,
    // and generic-catchall must stay last.
    const std::vector<std::string> expected{
        "git-diff",     "git-log",          "git-status",      "zz-git-generic", "cargo-build",
        "cargo-test",   "zz-cargo-generic", "npm-install",     "zz-npm-generic", "pnpm-install",
        "zz-pnpm-generic", "pytest",        "docker-build",    "zz-docker-generic", "generic-catchall",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(rebuilt.size(), expected.size());
    for (const auto& filter : REGISTRY()) {
        SCOPED_TRACE(filter.name);
        // The built-in filters share one shape: they strip escapes, may drop lines by pattern and
        // may cap the line count, and they use none of the other features.
        EXPECT_TRUE(filter.strip_ansi);
        EXPECT_TRUE(filter.replace.empty());
        EXPECT_TRUE(filter.match_output.empty());
        EXPECT_NE(filter.line_filter.kind, LineFilter::Keep);
        EXPECT_FALSE(filter.head_lines || filter.tail_lines || filter.on_empty);
    }
}

TEST(Registry, EachBuiltInFilterCapsItsOutputAtItsOwnLimit) {
    struct Case {
        const char* name;
        std::optional<std::size_t> max_lines;  // nullopt: no cap of its own
    };
    // Rows must stand in registry order, since row i is compared with REGISTRY()[i]; a new
    // built-in filter needs its row at the same position.
    const Case cases[] = {
        {"git-diff", 400},     {"git-log", 60},          {"git-status", std::nullopt}, {"zz-git-generic", 120},
        {"cargo-build", 200},  {"cargo-test", 250},      {"zz-cargo-generic", 200},    {"npm-install", 120},
        {"zz-npm-generic", 200}, {"pnpm-install", 150},  {"zz-pnpm-generic", 200},     {"pytest", 250},
        {"docker-build", 200}, {"zz-docker-generic", 200}, {"generic-catchall", 400},
    };
    // 1000 lines that no built-in strip pattern touches.
    std::string output;
    for (int i = 1; i <= 1000; ++i) output += "row " + std::to_string(i) + "\n";
    // Stops the test before the loop could index past the end of a shorter registry.
    ASSERT_EQ(REGISTRY().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const CompiledFilter& filter = REGISTRY()[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(filter.name, c.name);
        const std::string result = quarle_compression::apply(filter, output);
        if (!c.max_lines) {
            // Without a cap all 1000 rows survive, and the one change is the loss of the final
            // line feed.
            EXPECT_EQ(result, output.substr(0, output.size() - 1));
            continue;
        }
        // The leading line feed ties the match to a whole row. For git-log the text must end in
        // row 60, then a marker for 1000 - 60 = 940 lines.
        const std::string last_kept = "\nrow " + std::to_string(*c.max_lines) + "\n";
        EXPECT_TRUE(result.ends_with(last_kept + "... (" + std::to_string(1000 - *c.max_lines) + " lines truncated)"))
            << result.substr(result.size() > 80 ? result.size() - 80 : 0);
    }
}

TEST(Registry, AFailingFileIsLeftOutWithAWarning) {
    // The bad file sits between two good ones, to show that loading goes on after a failure and
    // that the remaining filters keep their order.
    const std::array files{
        BuiltinRuleFile{"first", "schema_version = 1\n[filters.a]\nmatch_command = 'a'\n"},
        BuiltinRuleFile{"future", "schema_version = 3\n"},
        BuiltinRuleFile{"last", "schema_version = 1\n[filters.b]\nmatch_command = 'b'\n"},
    };
    CaptureSink sink;
    auto filters = build_registry(files);
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].name, "a");
    EXPECT_EQ(filters[1].name, "b");
    auto records = sink.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Warning);
    EXPECT_EQ(records[0].target, "quarle_compression::toml_rules");
    EXPECT_EQ(records[0].message,
              "compression: builtin rules 'future' failed: unsupported schema_version 3 in future (expected 1)");
}

TEST(Registry, FirstUseFromManyThreadsBuildsOneList) {
    // Sized up front so that each thread writes just its own element; the vector never reallocates
    // and needs no lock.
    std::vector<const std::vector<CompiledFilter>*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = &REGISTRY();
            // Applying the shared filters at once must be safe too.
            EXPECT_EQ(quarle_compression::apply(REGISTRY().back(), "a\n\nb\n"), "a\nb");
        });
    // Joining comes before the reads of seen, and a std::thread destroyed while still joinable
    // would end the program.
    for (auto& t : threads) t.join();
    // Compares addresses, not contents: two equal lists built by racing threads would still fail.
    for (const auto* list : seen) EXPECT_EQ(list, seen[0]);
}

TEST(Apply, EmptyOutputAndLongOutputsUnderTheCatchAll) {
    const CompiledFilter& catchall = REGISTRY().back();
    // Guards the use of back(): if the order changed, the checks below would test another filter.
    ASSERT_EQ(catchall.name, "generic-catchall");
    EXPECT_EQ(quarle_compression::apply(catchall, ""), "");

    std::string output;
    for (int i = 1; i <= 1000; ++i) output += "row " + std::to_string(i) + "\n";
    std::string result = quarle_compression::apply(catchall, output);
    EXPECT_TRUE(result.ends_with("\nrow 400\n... (600 lines truncated)"));

    // A single line is limited to 2000 characters with the dots included, hence 1997 kept
    // characters plus 3.
    const std::string long_line(2500, 'y');
    EXPECT_EQ(quarle_compression::apply(catchall, long_line), std::string(1997, 'y') + "...");
}

}  // namespace
}  // namespace quarle_compression

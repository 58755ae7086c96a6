#include "quarle_compression/registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "capture_sink.hpp"

namespace quarle_compression {
namespace {

TEST(Registry, HoldsTheBuiltInFiltersInFileThenNameOrderWithoutWarnings) {
    CaptureSink sink;
    auto rebuilt = build_registry(builtin_rule_files());
    EXPECT_TRUE(sink.take().empty());

    std::vector<std::string> names;
    for (const auto& filter : REGISTRY()) names.push_back(filter.name);
    const std::vector<std::string> expected{
        "git-diff",     "git-log",          "git-status",      "zz-git-generic", "cargo-build",
        "cargo-test",   "zz-cargo-generic", "npm-install",     "zz-npm-generic", "pnpm-install",
        "zz-pnpm-generic", "pytest",        "docker-build",    "zz-docker-generic", "generic-catchall",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(rebuilt.size(), expected.size());
    for (const auto& filter : REGISTRY()) {
        SCOPED_TRACE(filter.name);
        EXPECT_TRUE(filter.strip_ansi);
        EXPECT_TRUE(filter.replace.empty());
        EXPECT_TRUE(filter.match_output.empty());
        EXPECT_NE(filter.line_filter.kind, LineFilter::Keep);
        EXPECT_FALSE(filter.head_lines || filter.tail_lines || filter.on_empty);
    }
}

TEST(Registry, AFailingFileIsLeftOutWithAWarning) {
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
    std::vector<const std::vector<CompiledFilter>*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = &REGISTRY();
            // Applying the shared filters at once must be safe too.
            EXPECT_EQ(quarle_compression::apply(REGISTRY().back(), "a\n\nb\n"), "a\nb");
        });
    for (auto& t : threads) t.join();
    for (const auto* list : seen) EXPECT_EQ(list, seen[0]);
}

TEST(Apply, EmptyOutputAndLongOutputsUnderTheCatchAll) {
    const CompiledFilter& catchall = REGISTRY().back();
    ASSERT_EQ(catchall.name, "generic-catchall");
    EXPECT_EQ(quarle_compression::apply(catchall, ""), "");

    std::string output;
    for (int i = 1; i <= 1000; ++i) output += "row " + std::to_string(i) + "\n";
    std::string result = quarle_compression::apply(catchall, output);
    EXPECT_TRUE(result.ends_with("\nrow 400\n... (600 lines truncated)"));

    const std::string long_line(2500, 'y');
    EXPECT_EQ(quarle_compression::apply(catchall, long_line), std::string(1997, 'y') + "...");
}

}  // namespace
}  // namespace quarle_compression

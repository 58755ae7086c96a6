/*
 * Checks the helpers that the search tools share: reading arguments from JSON, recognising folder
 * names and file types, and shortening paths and lines. They are called directly, without a
 * workspace or a tool. The expected values sit at the limits, where a shift by one byte or
 * character would show.
 */
#include "agent_tools/fs/search.hpp"

#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace agent_tools::fs::search {
namespace {

using nlohmann::json;

TEST(SearchHelpers, ArgumentReaders) {
    const json input = {{"s", "x"}, {"e", ""}, {"a", {"p", "q"}}, {"bad", {"p", 1}}, {"n", 5}, {"f", 5.0},
                        {"neg", -1},  {"b", true}, {"bs", "true"}, {"null", nullptr}, {"empty", json::array()}};
    // One string becomes a list of one, and an empty string stays in it as an element; a missing
    // member gives an empty list.
    EXPECT_EQ(*strings_arg(input, "s"), std::vector<std::string>{"x"});
    EXPECT_EQ(*strings_arg(input, "e"), std::vector<std::string>{""});
    EXPECT_EQ(*strings_arg(input, "a"), (std::vector<std::string>{"p", "q"}));
    EXPECT_TRUE(strings_arg(input, "empty")->empty());
    EXPECT_TRUE(strings_arg(input, "missing")->empty());
    EXPECT_EQ(strings_arg(input, "bad").error().display(), "Validation failed: `bad` must be a string or array of strings");
    EXPECT_EQ(*uint_arg(input, "n"), std::optional<std::uint64_t>(5));
    // Null counts as not given, while a value of the wrong type is an error.
    EXPECT_EQ(*uint_arg(input, "null"), std::nullopt);
    EXPECT_EQ(uint_arg(input, "f").error().display(), "Validation failed: `f` must be a non-negative integer");
    EXPECT_FALSE(uint_arg(input, "neg").has_value());
    EXPECT_TRUE(*bool_arg(input, "b"));
    EXPECT_FALSE(*bool_arg(json::array(), "b"));  // not an object: no members
    EXPECT_EQ(bool_arg(input, "bs").error().display(), "Validation failed: `bs` must be a boolean");
}

TEST(SearchHelpers, NamesTypesAndThreads) {
    for (const char* heavy : {".git", ".hg", ".svn", "node_modules", "target", "dist", ".next", ".venv", "__pycache__"})
        EXPECT_TRUE(is_heavy_dir(heavy)) << heavy;
    // Names are compared whole and by case, so near misses are not heavy.
    for (const char* light : {"Node_Modules", "target2", ".github", "src"}) EXPECT_FALSE(is_heavy_dir(light)) << light;
    ASSERT_TRUE(globs_for_type("ts"));
    EXPECT_EQ(std::vector<std::string_view>(globs_for_type("ts")->begin(), globs_for_type("ts")->end()),
              (std::vector<std::string_view>{"*.ts", "*.mts", "*.cts"}));
    EXPECT_FALSE(globs_for_type("TS"));
    EXPECT_FALSE(globs_for_type("rs,ts"));
    EXPECT_GE(thread_count(), 1u);
    EXPECT_LE(thread_count(), 8u);
}

TEST(SearchHelpers, PathsAndLinesAreShortened) {
    const std::string exact(300, 'p');
    EXPECT_EQ(cap_path(exact), exact);
    // Has 301 characters; the result has 300 with the ellipsis included.
    const std::string longer = "é" + std::string(300, 'p');
    EXPECT_EQ(cap_path(longer), "…" + std::string(299, 'p'));

    const std::string short_line(280, 's');
    EXPECT_EQ(clip_line("  " + short_line + "\r\n", 300, true, 10), short_line);
    std::string line;
    for (int i = 0; i < 1000; ++i) line += static_cast<char>('a' + i % 26);
    // The window opens 80 bytes before the position: 500 - 80 = 420. With false, as on the next
    // line, the position is ignored and the start of the line is kept.
    EXPECT_EQ(clip_line(line, 300, true, 500), "…" + line.substr(420, 300) + "…");
    EXPECT_EQ(clip_line(line, 300, false, 500), line.substr(0, 300) + "…");
    EXPECT_EQ(clip_line(" \t\r\n\f", 300, false, 0), "");
    // A vertical tab is not trimmed, unlike the blanks in the line before.
    EXPECT_EQ(clip_line("\v", 300, false, 0), "\v");
    // A window starting inside a character moves to the next one.
    EXPECT_EQ(clip_line(std::string(81, 'x') + "é" + std::string(400, 'y'), 300, true, 162),
              "…" + std::string(300, 'y') + "…");
}

}  // namespace
}  // namespace agent_tools::fs::search

/*
 * Checks the short texts shown for a helper's tool calls: a one-line summary of the arguments, and
 * clipped results that must not split a UTF-8 character.
 */
#include "agent_core/helper_tool/relay.hpp"

#include <gtest/gtest.h>

namespace agent_core::helper_tool {
namespace {

using nlohmann::json;

TEST(Relay, ArgumentSummaries) {
    struct Case {
        const char* tool;
        json args;
        std::string want;
    };
    // For read_file, offset 10 and limit 50 give `10-60`, while a missing offset gives `1-50`; a
    // negative offset or fractional limit is ignored. An unknown tool shows its first string value
    // in key order, so the number under `a` is passed over.
    const Case cases[] = {
        {"grep", {{"pattern", " parse_args "}, {"path", "src"}, {"glob", "*.rs"}}, "parse_args  in src  (*.rs)"},
        {"read_file", {{"file_path", "a.txt"}, {"offset", 10}, {"limit", 50}}, "a.txt:10-60"},
        {"read_file", {{"file_path", "a.txt"}, {"limit", 50}}, "a.txt:1-50"},
        {"read_file", {{"path", "a.txt"}, {"offset", 10}}, "a.txt:10-"},
        {"read_file", {{"file_path", "a.txt"}, {"offset", -1}, {"limit", 2.5}}, "a.txt"},
        {"list_dir", json::object(), "."},
        {"list_dir", json::array(), "."},
        {"grep", json::array(), ""},
        {"repo_map", {{"focus", {"a", 3, "b"}}}, "a, b"},
        {"other", {{"b", "x"}, {"a", 1}, {"c", "y"}}, "x"},
        {"symbol_search", {{"query", "Foo"}, {"kind", " class "}}, "Foo  (class)"},
        {"glob", {{"pattern", "a\nb"}}, "a b"},
        {"other", {{"a", std::string(250, 'z')}}, std::string(199, 'z') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(args_summary(c.tool, c.args), c.want) << c.tool << " " << c.args;
}

TEST(Relay, ClipAndPreviewCountCharactersAndKeepThemWhole) {
    EXPECT_EQ(clip("abcde", 5), "abcde");
    EXPECT_EQ(clip("abcde", 4), "abcd\u2026");
    EXPECT_EQ(clip("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\u2026");
    std::string big;
    while (big.size() < 5000) big += "\xC3\xA9";
    // The limit is 2048 bytes with the three-byte ellipsis included: 1022 two-byte characters make
    // 2044 + 3 = 2047, and one more would make 2049.
    const auto preview = preview_of(big);
    EXPECT_LE(preview.size(), 2048u);
    EXPECT_TRUE(preview.ends_with("\u2026"));
    EXPECT_EQ(preview.size(), 2044u + 3u);  // 1022 whole characters, then the ellipsis
    EXPECT_EQ(preview_of("short"), "short");
}

}  // namespace
}  // namespace agent_core::helper_tool

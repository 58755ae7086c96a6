/*
 * Checks line splitting, hunk layout and unified diff output against exact strings, and checks
 * diffs of other inputs by applying them. Two helpers act as independent judges: one rebuilds the
 * new text from the old text and a diff, the other computes the largest number of lines two texts
 * can share. Fixed cases pin down headers, terminators and context; seeded random texts then test
 * the round trip and the script length together. The last two tests use large inputs, one with no
 * common lines and one with a cost limit. The tests share no state, so their order does not
 * matter.
 */
#include "platform/text/diff.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// Applies a unified diff to `old_text` the way patch(1) would, checking every context and
// removed line against the old text. nullopt when the diff does not fit.
std::optional<std::string> apply_patch(std::string_view old_text, std::string_view diff) {
    const std::vector<std::string_view> old_lines = split_lines(old_text);
    // Diff lines end like text lines: a removed "x\r" line is followed directly by the next one.
    const std::vector<std::string_view> diff_lines_ = split_lines(diff);
    // Both label lines are required, so the empty diff that equal texts produce gives nullopt
    // here, not the old text.
    if (diff_lines_.size() < 2 || !diff_lines_[0].starts_with("--- ") || !diff_lines_[1].starts_with("+++ "))
        return std::nullopt;

    std::string out;
    // Together with out this tracks progress: old lines before next_old have been copied, kept as
    // context or removed, and next_old never moves back.
    std::size_t next_old = 0;  // index of the first old line not yet copied
    std::size_t i = 2;
    while (i < diff_lines_.size()) {
        std::size_t a = 0, b = 1, c = 0, d = 1;
        const std::string header(diff_lines_[i]);
        if (std::sscanf(header.c_str(), "@@ -%zu,%zu +%zu,%zu @@", &a, &b, &c, &d) != 4) {
            // A count left out of a header means 1. For "@@ -1,0 +2 @@" the full form converts
            // only three numbers, so the counts are reset and the third short form reads a = 1, b
            // = 0, c = 2, while d stays 1.
            b = d = 1;
            if (std::sscanf(header.c_str(), "@@ -%zu +%zu,%zu @@", &a, &c, &d) != 3 &&
                std::sscanf(header.c_str(), "@@ -%zu,%zu +%zu @@", &a, &b, &c) != 3 &&
                std::sscanf(header.c_str(), "@@ -%zu +%zu @@", &a, &c) != 2)
                return std::nullopt;
        }
        // Headers count lines from 1, but an empty old range names the line before it. So "-2"
        // starts at index 1, while "-1,0" also gives index 1, meaning insert after the first line,
        // and "-0,0" gives 0 without wrapping below zero.
        const std::size_t first_old = b == 0 ? a : a - 1;
        // Hunks must come in order and not overlap. Equality with old_lines.size() is allowed
        // because an insertion at the very end starts there.
        if (first_old < next_old || first_old > old_lines.size())
            return std::nullopt;
        // Lines between hunks do not appear in the diff, so they are carried over from the old
        // text unchanged.
        for (; next_old < first_old; ++next_old)
            out += old_lines[next_old];
        ++i;
        std::size_t old_seen = 0, new_seen = 0;
        // Testing for "@@" at the start is enough to find the next hunk: a text line that itself
        // begins with "@@" carries a sign in front of it here.
        while (i < diff_lines_.size() && !diff_lines_[i].starts_with("@@")) {
            std::string_view line = diff_lines_[i];
            const char sign = line[0];
            std::string_view body = line.substr(1);
            if (sign == '\\') {  // handled with the line before it
                ++i;
                continue;
            }
            // A line followed by the marker had no terminator: the "\n" before the marker is the diff's.
            const bool followed_by_marker =
                i + 1 < diff_lines_.size() && diff_lines_[i + 1].starts_with("\\ No newline at end of file");
            // The body keeps its own terminator, so "-b\n" followed by the marker becomes "b",
            // which equals an unterminated last old line; without the cut it would be compared as
            // "b\n".
            std::string_view text = followed_by_marker ? body.substr(0, body.size() - 1) : body;
            if (sign == ' ' || sign == '-') {
                // The comparison includes terminators, so a diff that turned "\r\n" into "\n" on a
                // context line is refused.
                if (next_old >= old_lines.size() || old_lines[next_old] != text)
                    return std::nullopt;
                ++next_old;
                ++old_seen;
            }
            // A context line passes through both this branch and the one above, so it advances the
            // old text, is written out, and counts towards both totals.
            if (sign == ' ' || sign == '+') {
                out += text;
                ++new_seen;
            }
            if (sign != ' ' && sign != '-' && sign != '+')
                return std::nullopt;
            ++i;
        }
        // A hunk whose body disagrees with its header is refused even if its lines matched, which
        // catches wrong counts that the rebuilt text alone would not show.
        if (old_seen != b || new_seen != d)
            return std::nullopt;
    }
    // The last hunk usually stops short of the end of the old text; what follows it is unchanged.
    for (; next_old < old_lines.size(); ++next_old)
        out += old_lines[next_old];
    return out;
}

// Length of a longest common subsequence of lines, by the textbook table.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // Cell t[i][j] holds the answer for the first i lines of a and the first j of b. The extra row
    // and column stand for empty prefixes and stay 0, so i - 1 and j - 1 are always in range. Time
    // and memory grow with the product of the line counts, so keep the inputs small.
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[a.size()][b.size()];
}

// Both ends are included, and from greater than to gives an empty string, which the zero-gap case
// below relies on.
std::string numbered_lines(int from, int to, std::string_view tag = "") {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "line " + std::to_string(i) + std::string(tag) + "\n";
    return out;
}

TEST(Diff, SplitsLinesAfterEachKindOfTerminator) {
    // The "\r\r\n" in the input separates the rules: the first "\r" ends the line "c", and the
    // following "\r\n" is one terminator of an otherwise empty line.
    const std::vector<std::string_view> want = {"a\n", "b\r\n", "c\r", "\r\n", "d"};
    EXPECT_EQ(split_lines("a\nb\r\nc\r\r\nd"), want);
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_EQ(split_lines("\n").size(), 1u);
}

TEST(Diff, FormatsHunksLikeGnuDiff) {
    struct Case {
        const char* name;
        std::string old_text, new_text, want;
    };
    const Case cases[] = {
        {"equal texts give nothing", "a\nb\n", "a\nb\n", ""},
        {"both empty", "", "", ""},
        {"one-line file replaced", "a\n", "b\n", "--- f\n+++ f\n@@ -1 +1 @@\n-a\n+b\n"},
        {"empty old file", "", "x\ny\n", "--- f\n+++ f\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
        {"emptied file", "x\ny\n", "", "--- f\n+++ f\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
        {"insert after line 2 names line 2", "a\nb\n", "a\nb\nc\n", "--- f\n+++ f\n@@ -1,2 +1,3 @@\n a\n b\n+c\n"},
        {"last line without newline changed", "a\nb", "a\nc",
         "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
        {"newline added at end", "a", "a\n", "--- f\n+++ f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
        {"carriage returns kept", "a\r\nb\r\n", "a\r\nc\r\n", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
        {"lone carriage return ends a line", "a\rb\r", "a\rc\r", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\r-b\r+c\r"},
        {"context is cut to three lines", numbered_lines(1, 10), numbered_lines(1, 4) + "new\n" + numbered_lines(6, 10),
         "--- f\n+++ f\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+new\n line 6\n line 7\n line 8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unified_diff(c.old_text, c.new_text, {.old_label = "f", .new_label = "f"}), c.want);
    }
}

TEST(Diff, ChangesSixLinesApartShareAHunkAndSevenDoNot) {
    struct Case {
        int gap;
        std::size_t hunks;
    };
    for (const Case& c : {Case{6, 1}, Case{7, 2}, Case{0, 1}}) {
        SCOPED_TRACE(c.gap);
        const std::string old_text = "x\n" + numbered_lines(1, c.gap) + "y\n" + numbered_lines(100, 105);
        const std::string new_text = "X\n" + numbered_lines(1, c.gap) + "Y\n" + numbered_lines(100, 105);
        const auto hunks = diff_hunks(old_text, new_text);
        ASSERT_EQ(hunks.size(), c.hunks);
        EXPECT_EQ(hunks.front().old_start, 1u);
        EXPECT_EQ(hunks.back().lines.back().text, "line 102\n");  // three lines of context after the last change
    }
    // Without context an empty range names the line before it.
    EXPECT_EQ(unified_diff("a\nb\nc\n", "a\nc\n", {.old_label = "f", .new_label = "f", .context = 0}),
              "--- f\n+++ f\n@@ -2 +1,0 @@\n-b\n");
    EXPECT_EQ(unified_diff("a\nc\n", "a\nb\nc\n", {.old_label = "f", .new_label = "f", .context = 0}),
              "--- f\n+++ f\n@@ -1,0 +2 @@\n+b\n");
    const std::string labels_diff = unified_diff("a\n", "b\n", {.old_label = "a/x.txt", .new_label = "b/x.txt"});
    EXPECT_TRUE(labels_diff.starts_with("--- a/x.txt\n+++ b/x.txt\n@@"));
}

TEST(Diff, PatchingTheOldTextGivesTheNewText) {
    struct Case {
        const char* name;
        std::string old_text, new_text;
    };
    const Case cases[] = {
        {"empty to text", "", "a\nb"},
        {"text to empty", "a\nb", ""},
        {"no final newline either side", "one\ntwo\nthree", "one\n2\nthree"},
        {"final newline removed", "a\nb\n", "a\nb"},
        {"mixed terminators", "a\r\nb\rc\n", "a\nb\r\nc"},
        {"far apart changes", numbered_lines(1, 40), "top\n" + numbered_lines(2, 20) + numbered_lines(22, 40, "!")},
        {"repeated lines", "a\na\na\nb\na\n", "a\nb\na\na\na\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string diff = unified_diff(c.old_text, c.new_text, {.old_label = "f", .new_label = "f"});
        const auto patched = apply_patch(c.old_text, diff);
        // This must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(patched) << diff;
        EXPECT_EQ(*patched, c.new_text) << diff;
    }
}

TEST(Diff, RandomEditsRoundTripWithAShortestScript) {
    // The fixed seed, with plain remainders in place of library distributions, makes the same
    // texts on each run, so a failing round can be repeated.
    std::mt19937 rng(11);
    // The first four entries form the body of a text; the last three are used only as a final
    // line, since "a" without a terminator would merge with whatever followed it.
    const char* pool[] = {"a\n", "b\n", "c\n", "d\n", "a", "b\r\n", "e\r"};
    for (int round = 0; round < 400; ++round) {
        // Mostly shared lines, some that only one side has; the last line's ending varies.
        auto random_text = [&](std::string_view own_line) {
            std::string text;
            const int lines = static_cast<int>(rng() % 30);
            for (int i = 0; i < lines; ++i)
                text += rng() % 8 == 0 ? own_line : pool[rng() % 4];
            if (rng() % 3 == 0)
                text += pool[4 + rng() % 3];
            return text;
        };
        const std::string old_text = random_text("old only\n");
        const std::string new_text = random_text("new only\n");
        const auto old_lines = split_lines(old_text);
        const auto new_lines = split_lines(new_text);

        const auto script = diff_lines(old_lines, new_lines);
        const auto changes = static_cast<std::size_t>(std::count_if(
            script.begin(), script.end(), [](const DiffEdit& e) { return e.op != DiffOp::Equal; }));
        // A shortest script keeps a longest common subsequence and touches the remaining lines
        // once each. For lines a, b, c against a, c that is 3 + 2 - 2 * 2 = 1 change.
        ASSERT_EQ(changes, old_lines.size() + new_lines.size() - 2 * lcs_length(old_lines, new_lines))
            << testing::PrintToString(old_text) << " -> " << testing::PrintToString(new_text);

        const std::string diff = unified_diff(old_text, new_text, {.old_label = "f", .new_label = "f"});
        const auto patched = apply_patch(old_text, diff);
        ASSERT_TRUE(patched) << diff;
        ASSERT_EQ(*patched, new_text) << diff;
    }
}

TEST(Diff, LargeDisjointTextsFinish) {
    // Nothing in common: the linear-space search must not build a quadratic table.
    std::string old_text, new_text;
    for (int i = 0; i < 20000; ++i) {
        old_text += "old " + std::to_string(i) + "\n";
        new_text += "new " + std::to_string(i) + "\n";
    }
    // A full table for 20000 lines on each side would need about 400 million cells.
    const auto hunks = diff_hunks(old_text, new_text);
    ASSERT_EQ(hunks.size(), 1u);
    EXPECT_EQ(hunks[0].old_count, 20000u);
    EXPECT_EQ(hunks[0].new_count, 20000u);
}

TEST(Diff, PastItsBudgetTheChangedMiddleIsRemovedAndAdded) {
    // Lines repeating a few texts make the shortest script expensive to find; with a budget the
    // diff still patches correctly, keeps the unchanged ends as context and reports the middle
    // as removed and added lines.
    const char* texts[] = {"alpha\n", "beta\n", "gamma\n", "delta\n"};
    std::string old_text = "head\n", new_text = "head\n";
    for (int i = 0; i < 3000; ++i) {
        old_text += texts[i % 4];
        // The i / 3 term shifts the cycle every third line, so the new text drifts against the old
        // one: it starts alpha, delta, gamma, gamma where the old has alpha, beta, gamma, delta.
        new_text += texts[(i * 7 + i / 3) % 4];
    }
    old_text += "tail\n";
    new_text += "tail\n";
    const UnifiedDiffOptions budgeted{.old_label = "f", .new_label = "f", .max_cost = 1000};
    const std::string diff = unified_diff(old_text, new_text, budgeted);
    const auto patched = apply_patch(old_text, diff);
    ASSERT_TRUE(patched);
    EXPECT_EQ(*patched, new_text);
    EXPECT_NE(diff.find("@@ -1,"), std::string::npos);  // "head" kept as context

    const auto bounded = diff_hunks(old_text, new_text, kDefaultDiffContext, 1000);
    const auto exact = diff_hunks(old_text, new_text);
    // Counts only removed and added lines, so differences in how much context the hunks carry do
    // not affect the comparison.
    auto changed = [](const std::vector<Hunk>& hunks) {
        std::size_t n = 0;
        for (const Hunk& h : hunks)
            for (const HunkLine& l : h.lines) n += l.op != DiffOp::Equal;
        return n;
    };
    // Strictly more changed lines than the run without the explicit limit shows that the budget
    // really took effect; equal counts would mean this input no longer exercises it.
    EXPECT_GT(changed(bounded), changed(exact));
}

}  // namespace
}  // namespace platform::text

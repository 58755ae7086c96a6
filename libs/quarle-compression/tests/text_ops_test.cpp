/*
 * Pins the text primitives one by one: splitting and counting lines, measuring savings, removing
 * terminal escapes, shortening a line and cutting a long text down to its structural lines. Most
 * tests run a table of inputs with exact expected results, and SCOPED_TRACE names the failing row.
 * The small helpers further down build numbered texts, so that the expected output of
 * smart_truncate can be put together from line ranges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarle_compression/ansi.hpp"
#include "quarle_compression/compression_stats.hpp"
#include "quarle_compression/lines.hpp"
#include "quarle_compression/truncate.hpp"

namespace quarle_compression {
namespace {

TEST(Lines, CountAndSplitFollowTheLineRule) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    // A line feed ends a line rather than starting another, so "a\n" is one line and "\n" is one
    // empty line. The carriage return of a CRLF pair belongs to the break and is dropped.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a\rb\r"}},  // a carriage return not before a line feed stays
        {"\r\n", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        // count_lines and split_lines must agree on every row, because both follow the same rule.
        EXPECT_EQ(count_lines(c.text), c.lines.size());
        std::vector<std::string> got;
        for (auto line : split_lines(c.text)) got.emplace_back(line);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(CompressionStats, MeasuresBytesLinesAndSavings) {
    CompressionStats s = CompressionStats::measure("aaaa\nbbbb\n", "aaaa");
    EXPECT_EQ(s.before_bytes, 10u);
    EXPECT_EQ(s.after_bytes, 4u);
    EXPECT_EQ(s.before_lines, 2u);
    EXPECT_EQ(s.after_lines, 1u);
    // (10 - 4) / 10 is 60 percent.
    EXPECT_DOUBLE_EQ(s.savings_pct, 60.0);

    // With nothing before there is no base to divide by, so the saving is defined as 0, even when
    // the text grew.
    EXPECT_EQ(CompressionStats::measure("", "").savings_pct, 0.0);
    EXPECT_EQ(CompressionStats::measure("", "grew").savings_pct, 0.0);
    // Growth gives a negative value, (2 - 4) / 2 = -100 percent; a subtraction in unsigned bytes
    // would wrap instead.
    EXPECT_DOUBLE_EQ(CompressionStats::measure("ab", "abcd").savings_pct, -100.0);
}

TEST(Ansi, StripRemovesControlSequencesAndOperatingSystemCommands) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A title command may end in BEL or in ESC and a backslash. What fits neither recognised form
    // stays whole, including its escape byte.
    const Case cases[] = {
        {"colour", "\x1b[1;31mred\x1b[0m", "red"},
        {"cursor with ?", "\x1b[?25lhidden\x1b[?25h", "hidden"},
        {"title ended by BEL", "\x1b]0;title\x07text", "text"},
        {"title ended by ESC \\", "\x1b]2;title\x1b\\text", "text"},
        {"lone escape stays", "a\x1bZb", "a\x1bZb"},
        {"final byte not a letter stays", "\x1b[1~x", "\x1b[1~x"},
        {"no escape at all", "plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ansi::strip(c.in), c.out);
    }
}

TEST(Ansi, TruncateCountsCharactersAndEndsWithDots) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    };
    // The limit includes the dots: 5 leaves 2 characters and "...". At 3 or below a text that is
    // too long becomes just the dots, so for limits 0 to 2 the result exceeds the limit. A text
    // that fits is unchanged, as with the 7 characters of the coloured "ab".
    const Case cases[] = {
        {"abcdef", 5, "ab..."},   {"abcdef", 2, "..."},     {"abcdef", 0, "..."},
        {"abcdef", 3, "..."},     {"abcdef", 6, "abcdef"},  {"", 0, ""},
        {"äöüßéè", 5, "äö..."},   // cut on characters, not bytes
        {"\x1b[31mab", 7, "\x1b[31mab"},
        {"\x1b[31mab", 6, "\x1b[3..."},  // escape bytes count as characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " / " + std::to_string(c.n));
        EXPECT_EQ(ansi::truncate(c.in, c.n), c.out);
    }
}

std::vector<std::string> numbered(int count) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

std::string joined(const std::vector<std::string>& lines, const char* tail = "\n") {
    std::string out;
    for (const auto& l : lines) out += l + tail;
    return out;
}

// Both bounds are 1-based and inclusive, in step with numbered(), where element i - 1 holds "line
// i".
std::string range(const std::vector<std::string>& lines, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += lines[i - 1] + "\n";
    return out;
}

TEST(SmartTruncate, KeepsTheFirstHalfThenStructuralLines) {
    auto plain = numbered(700);
    auto with_signature = plain;
    with_signature[199] = "fn important() {";
    std::vector<std::string> all_important(320, "pub fn x() {}");
    std::vector<std::string> not_important = {"x", "y", "z"};
    std::vector<std::string> starts_important = {"}", "x", "y"};

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::size_t max_lines;
        std::string want;
    };
    // Half of max_lines is kept as the head, then only structural lines such as signatures or a
    // closing brace. In the signature case 700 - 150 = 550 lines are not yet kept when the gap
    // marker is written, and keeping the signature leaves 549 for the end marker. With 320
    // signatures, 299 are kept and the end marker takes the 300th place, reporting 21.
    const Case cases[] = {
        {"exactly max_lines is unchanged", numbered(300), 300, joined(numbered(300))},
        {"one more line is cut", numbered(301), 300,
         range(numbered(301), 1, 150) + "// ... 151 more lines (total: 301)"},
        {"no important line: head and end marker", plain, 300,
         range(plain, 1, 150) + "// ... 550 more lines (total: 700)"},
        {"gap marker counts the lines not yet kept", with_signature, 300,
         range(with_signature, 1, 150) + "    // ... 550 lines omitted\nfn important() {\n" +
             "// ... 549 more lines (total: 700)"},
        {"first 299 important lines, then the end marker", all_important, 300,
         range(all_important, 1, 299) + "// ... 21 more lines (total: 320)"},
        {"max_lines 0, first line not important", not_important, 0, "// ... 3 more lines (total: 3)"},
        {"max_lines 1, first line important", starts_important, 1, "}\n// ... 2 more lines (total: 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An unchanged text keeps its final line feed, while a cut one ends at the marker without
        // one.
        EXPECT_EQ(smart_truncate(joined(c.lines), c.max_lines), c.want);
    }
}

TEST(SmartTruncate, CarriageReturnsGoWithTheBreaksOfACutText) {
    // Half of 2 keeps one line, and its break comes out as a plain line feed.
    EXPECT_EQ(smart_truncate("a\r\nb\r\nc\r\n", 2), "a\n// ... 2 more lines (total: 3)");
}

}  // namespace
}  // namespace quarle_compression

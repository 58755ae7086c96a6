#include "platform/search/searcher.hpp"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace platform::search {
namespace {

struct Event {
    char kind;  // 'm' match, 'b' before, 'a' after
    std::uint64_t line;
    std::string text;
    bool operator==(const Event&) const = default;
};

class Recorder final : public SearchSink {
public:
    explicit Recorder(std::size_t stop_after = 0) : stop_after_(stop_after) {}
    bool matched(const FoundLines& found) override {
        events.push_back({'m', found.line_number, std::string(found.text)});
        starts.push_back(found.match_start);
        // Whole first matches (lines ending in "\r" left out: there "$" takes the "\r" too).
        if (found.match_end != std::string_view::npos && !found.text.ends_with('\r'))
            spans.push_back({found.line_number, found.match_start, found.match_end});
        return stop_after_ == 0 || ++matches_ < stop_after_;
    }
    void context(ContextKind kind, std::uint64_t line, std::string_view text) override {
        events.push_back({kind == ContextKind::Before ? 'b' : 'a', line, std::string(text)});
    }
    std::vector<Event> events;
    std::vector<std::size_t> starts;
    std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> spans;  // line, first match

private:
    std::size_t stop_after_;
    std::size_t matches_ = 0;
};

// What one search of `text` reported.
Recorder recorded(std::string_view text, std::string_view pattern, MatcherOptions options = {},
                  std::size_t context = 0, bool match_start_wanted = true) {
    Recorder sink;
    auto matcher = LineMatcher::compile(pattern, options);
    EXPECT_TRUE(matcher.has_value()) << pattern;
    if (!matcher.has_value()) return sink;
    FileSearcher searcher(1 << 20, context);
    searcher.set_match_start_wanted(match_start_wanted);
    EXPECT_EQ(searcher.search_bytes(text, *matcher, sink), SearchOutcome::Searched);
    return sink;
}

std::vector<Event> search(std::string_view text, std::string_view pattern, MatcherOptions options = {},
                          std::size_t context = 0, bool match_start_wanted = true) {
    return recorded(text, pattern, options, context, match_start_wanted).events;
}

// Line by line, the obvious way: the reference for the buffer search. `spans`: the first match
// of each line that does not end in "\r".
std::vector<Event> per_line(std::string_view text, std::string_view pattern, bool case_insensitive,
                            std::map<std::uint64_t, std::pair<std::size_t, std::size_t>>* spans = nullptr) {
    regex::RegexOptions options;
    options.case_insensitive = case_insensitive;
    options.unicode_classes = true;
    auto regex = regex::Regex::compile(pattern, options);
    std::vector<Event> out;
    std::uint64_t number = 1;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        std::string_view body = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
        if (regex->matches(body)) out.push_back({'m', number, std::string(line)});
        if (const auto first = regex->search_span(body); spans && first && body.size() == line.size())
            (*spans)[number] = {first->begin, first->end};
        ++number;
        pos = end + 1;
    }
    return out;
}

TEST(Searcher, BufferSearchAgreesWithLineByLine) {
    const std::string text =
        "fn main() {\n"
        "    let foo = bar(1);\r\n"
        "\n"
        "  FOO_BAR = 2  \n"
        "été foo\tfoobar\n"
        "x = foo\n"
        // Case-insensitive literals are looked for in a lower-cased copy: the long s and the
        // Kelvin sign fold to "s" and "k" only through the pattern's own matching.
        "PARSE_Config here\n"
        "call parſe_config()\n"
        "bac\u212Aend and BACKEND\n"
        "last line without newline foo";
    const char* patterns[] = {"foo", "foo$", "^\\s*let", "bar\\(\\d\\)", "[^a]+", "\\s", "^$", "é+t",
                              "foo|bar", "(?i)foo_bar", "\\bfoo\\b", "o+b", "x = f.o$", "\\w+\\s+\\w+", "\\S$",
                              "parse_config", "backend", "PARSE_c.nfig\\b", "ba.kend", "_CONFIG here"};
    for (const char* pattern : patterns)
        for (bool ci : {false, true}) {
            SCOPED_TRACE(std::string(pattern) + (ci ? " (i)" : ""));
            EXPECT_EQ(search(text, pattern, {.case_insensitive = ci}), per_line(text, pattern, ci));
            EXPECT_EQ(search(text, pattern, {.case_insensitive = ci}, 0, false), per_line(text, pattern, ci));
        }
    // Line numbers across long stretches between matches (line feeds are counted in blocks).
    std::string longer;
    for (int line = 1; line <= 700; ++line)
        longer += (line == 3 || line == 420 || line == 421 || line == 700 ? "a foo" : "filler " + std::to_string(line)) + "\n";
    EXPECT_EQ(search(longer, "foo"), per_line(longer, "foo", false));
}

TEST(Searcher, LiteralsAreFoundWhereverTheyStand) {
    // The literal at every offset within and across the finder's sixteen-byte steps, a near
    // miss for each of its characters, its pieces split by a line feed, and the very end;
    // literals that start or end every match, found first where the line does not match;
    // characters written as escapes, which are no literal text; patterns that end at the
    // line's end and some that only seem to.
    const std::string needle = "parse_config";
    std::string text;
    for (std::size_t at = 0; at < 40; ++at) {
        text += std::string(at, '.') + needle + std::string(40 - at, '.') + "\n";
        text += std::string(at, ' ') + "PARSE_" + "\n" + "CONFIG parse_co\n";
        std::string miss = needle;
        miss[at % needle.size()] = '#';
        text += std::string(at, 'x') + miss + "\n" + miss + std::string(at, 'p') + "\n";
    }
    // Lines that hold the literal close together and far apart, after enough that do not
    // match for them to be searched in windows, and matches that would have to take the line
    // feed.
    for (int i = 0; i < 12; ++i) text += "handler; parse_config; x_c\n";
    for (std::size_t gap : {0, 3, 200, 300}) {
        text += "handler\nparse_config\nhandler \t parse_config\n" + std::string(gap, 'z') + "\n";
        text += "x handler\n" + std::string(gap, '_') + " parse_config\r\n";
    }
    text += "xpars\ne_config\naaaa\naa\na\naaXaa\npars\u017Fe_config\nPARSE_CONFI\nbac\u212Aend\n"
            "handler; handler parse_config\n=_config a_config\nx$ a1\ncode \u00DCn\u00EFcode\nxAbc\ntail Parse_Config";
    const char* patterns[] = {"parse_config", "PARSE_CONFIG", "parse_c.nfig", "e_confi", "aa", "aaa", "\\w+_config", "backend",
                              "handler\\s+\\w+_config", "_c\\w+g$", "^\\s*parse_", "[^x]+_config\\s*$",
                              "parse_\\w+", "\\p{Lu}\\p{Ll}+code", "\\x41bc", "\\101b",
                              "\\w\\d$", "handler|g$", "[a-z]\\$", "(\\w$)"};
    for (const char* pattern : patterns)
        for (bool ci : {false, true}) {
            SCOPED_TRACE(std::string(pattern) + (ci ? " (i)" : ""));
            std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> first_matches;
            const auto want = per_line(text, pattern, ci, &first_matches);
            for (const bool starts : {true, false}) {
                const Recorder found = recorded(text, pattern, {.case_insensitive = ci}, 0, starts);
                EXPECT_EQ(found.events, want);
                // A match the search reports whole is the line's first, wherever it was found
                // (without starts wanted, only the windows find whole matches).
                if (!first_matches.empty() && (starts || std::string_view(pattern) == "handler\\s+\\w+_config")) {
                    EXPECT_FALSE(found.spans.empty());
                }
                for (const auto& [line, begin, end] : found.spans) {
                    SCOPED_TRACE(line);
                    EXPECT_EQ(std::pair(begin, end), first_matches[line]);
                }
            }
        }
}

TEST(Searcher, OnlyTheKelvinSignAndTheLongSFoldToAsciiLetters) {
    // Plain case-insensitive text is matched without the engine, on this knowledge of its
    // case folding: every code point past ASCII that matches an ASCII letter.
    std::string all;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x800) {
            all += static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            all += static_cast<char>(0xE0 | (c >> 12));
            all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            all += static_cast<char>(0xF0 | (c >> 18));
            all += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        all += static_cast<char>(0x80 | (c & 0x3F));
    }
    auto letters = regex::Regex::compile("[a-z]", {.case_insensitive = true, .unicode_classes = true});
    ASSERT_TRUE(letters.has_value());
    std::vector<std::string> found;
    for (const auto& match : letters->find_all(all)) found.emplace_back(match.text());
    EXPECT_EQ(found, (std::vector<std::string>{"\u017F", "\u212A"}));
}

TEST(Searcher, OwnCopiesAndSearchesWithoutLineNumbers) {
    auto matcher = LineMatcher::compile("b\\w+_config", {});
    ASSERT_TRUE(matcher.has_value());
    const LineMatcher copy = matcher->own_copy();
    EXPECT_EQ(copy.required_literal(), matcher->required_literal());
    const std::string text = "a\nbe_config\nxx\n" + std::string(100, 'y') + "\nbig_config!\n";
    FileSearcher searcher(1 << 20, 0);
    Recorder numbered;
    searcher.search_bytes(text, copy, numbered);
    EXPECT_EQ(numbered.events, (std::vector<Event>{{'m', 2, "be_config"}, {'m', 5, "big_config!"}}));
    searcher.set_line_numbers_wanted(false);
    Recorder bare;
    searcher.search_bytes(text, copy, bare);
    EXPECT_EQ(bare.events, (std::vector<Event>{{'m', 0, "be_config"}, {'m', 0, "big_config!"}}));
    // Context lines still need the numbers.
    FileSearcher with_context(1 << 20, 1);
    with_context.set_line_numbers_wanted(false);
    Recorder context;
    with_context.search_bytes(text, copy, context);
    EXPECT_EQ(context.events.at(1), (Event{'m', 2, "be_config"}));
}

TEST(Searcher, LineModeRefusesALineFeedAndNeverSpansOne) {
    auto refused = LineMatcher::compile("a\\nb", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("line terminator"), std::string::npos);
    EXPECT_TRUE(LineMatcher::compile("a\\\\nb", {}).has_value());  // an escaped backslash, then "n"

    EXPECT_EQ(search("a\nb\n", "a\\sb"), std::vector<Event>{});
    EXPECT_EQ(search("a\nb\n", "a\\nb", {.multiline = true}), (std::vector<Event>{{'m', 1, "a\nb"}}));
    EXPECT_EQ(search("x\r\nab\r\n", "b$"), (std::vector<Event>{{'m', 2, "ab\r"}}));
}

TEST(Searcher, ContextLinesAreReportedOnce) {
    std::string text;
    for (int i = 1; i <= 20; ++i) text += (i == 10 || i == 14 ? "hit " : "line ") + std::to_string(i) + "\n";
    const std::vector<Event> want = {
        {'b', 8, "line 8"},  {'b', 9, "line 9"},   {'m', 10, "hit 10"},  {'a', 11, "line 11"}, {'a', 12, "line 12"},
        {'b', 13, "line 13"}, {'m', 14, "hit 14"}, {'a', 15, "line 15"}, {'a', 16, "line 16"},
    };
    EXPECT_EQ(search(text, "hit", {}, 2), want);
    EXPECT_EQ(search("hit\nhit\nx\n", "hit", {}, 1),
              (std::vector<Event>{{'m', 1, "hit"}, {'m', 2, "hit"}, {'a', 3, "x"}}));
}

TEST(Searcher, BinaryTooLargeAndStop) {
    auto matcher = LineMatcher::compile("a", {});
    ASSERT_TRUE(matcher.has_value());
    FileSearcher searcher(8, 0);
    Recorder sink;
    EXPECT_EQ(searcher.search_bytes(std::string("a\na\0", 4), *matcher, sink), SearchOutcome::Binary);
    EXPECT_TRUE(sink.events.empty());

    // With a binary window, only a NUL inside it counts; one after it is text.
    searcher.set_binary_window(3);
    Recorder windowed;
    EXPECT_EQ(searcher.search_bytes(std::string("a\na\0", 4), *matcher, windowed), SearchOutcome::Searched);
    EXPECT_EQ(windowed.events, (std::vector<Event>{{'m', 1, "a"}, {'m', 2, std::string("a\0", 2)}}));
    EXPECT_EQ(searcher.search_bytes(std::string("a\0\na", 4), *matcher, windowed), SearchOutcome::Binary);
    searcher.set_binary_window(SIZE_MAX);

    Recorder first_only(1);
    EXPECT_EQ(searcher.search_bytes("a\na\na\n", *matcher, first_only), SearchOutcome::Searched);
    EXPECT_EQ(first_only.events.size(), 1u);

    EXPECT_EQ(matcher->required_literal(), std::nullopt);  // one byte is not worth a prefilter
    auto literal = LineMatcher::compile("fo+bar\\.rs", {});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->required_literal(), std::optional<std::string>("bar.rs"));
}

}  // namespace
}  // namespace platform::search

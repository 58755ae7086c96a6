/*
 * Checks the regex wrapper from outside: compiling, searching, groups, replacement, whole-word
 * tests, pattern sets and use from several threads. Most tests are tables of small cases run in a
 * loop, with the pattern or input pushed as a trace so that a failure names its row. Patterns go
 * through one helper that expects them to compile, while the tests for refused patterns call the
 * compile functions directly. Texts are UTF-8 bytes and expected positions are byte offsets, so an
 * accented letter takes two. Several tables run the same pattern with and without Unicode classes,
 * which pins down where the two modes differ.
 */
#include "platform/regex/regex.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::regex {
namespace {

Regex compiled(std::string_view pattern, const RegexOptions& options = {}) {
    auto re = Regex::compile(pattern, options);
    // A failed compile is reported here with the pattern and the engine's message. The condition
    // in the message keeps error() from being read on a result that holds a value.
    EXPECT_TRUE(re.has_value()) << pattern << ": " << (re.has_value() ? "" : to_string(re.error()));
    return std::move(re).value();
}

// "<none>" when nothing matches.
std::string first_match(const Regex& re, std::string_view text) {
    auto m = re.search(text);
    return m ? std::string(m->text()) : std::string("<none>");
}

TEST(Regex, UnicodeClassesOnlyWhereAsked) {
    struct Case {
        const char* pattern;
        // A literal is split after a \x escape when the next character is a hex digit, because the
        // escape would take it in: "\xA0b" is a single escape, "\xA0" "b" is two characters.
        const char* text;
        const char* unicode;  // first match with unicode_classes
        const char* ascii;    // first match without
    };
    // The bracket rows cover the branches of the class rewriting. "[\\W\\d]+" becomes
    // (?:[\p{Nd}]|[^...])+ with the word items in the negated part, so on é, Arabic three and "!"
    // the match starts at the digit: é is a word character and no digit. "[\\S]+" has no other
    // items, so its leading '|' is dropped. "[^\\W\\d]+" is copied through whole, so its \d stays
    // ASCII too.
    const Case cases[] = {
        {"\\d+", "x\xD9\xA3\xD9\xA4 7", "\xD9\xA3\xD9\xA4", "7"},  // Arabic-Indic three, four
        {"\\w+", "h\xC3\xA9llo", "h\xC3\xA9llo", "h"},
        {"\\s", "a\xC2\xA0" "b", "\xC2\xA0", "<none>"},                   // no-break space
        {"\\S+", "\xE3\x80\x80" "abc\xE3\x80\x80", "abc", "\xE3\x80\x80" "abc\xE3\x80\x80"},  // ideographic space
        {"\\W", "\xC3\xA9!", "!", "\xC3\xA9"},
        {"\\D", "\xD9\xA3" "a", "a", "\xD9\xA3"},
        {"[\\w-]+", "na\xC3\xAFve-word!", "na\xC3\xAFve-word", "na"},
        {"[^\\d\\s]+", "\xD9\xA3 x\xC3\xA9", "x\xC3\xA9", "\xD9\xA3"},
        {"[\\W\\d]+", "\xC3\xA9\xD9\xA3!", "\xD9\xA3!", "\xC3\xA9\xD9\xA3!"},
        {"[\\S]+", "\xC2\xA0" "ab", "ab", "\xC2\xA0" "ab"},
        {"[^\\W\\d]+", "1ab", "ab", "ab"},          // needs intersection: keeps the ASCII meaning
        {"\\\\d", "\\d", "\\d", "\\d"},             // an escaped backslash, then a plain d
        {"\\Q\\w\\E", "\\w", "\\w", "\\w"},         // quoted text is left alone
        {"[]\\d]+", "x]5", "]5", "]5"},             // ']' first in a class is a literal
        {"\\p{Greek}+", "a\xCE\xB1\xCE\xB2", "\xCE\xB1\xCE\xB2", "\xCE\xB1\xCE\xB2"},
        {"[[:alpha:]\\d]+", "-a1\xD9\xA3", "a1\xD9\xA3", "a1"},
        {"\\bis\\b", "this is", "is", "is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(first_match(compiled(c.pattern, {.unicode_classes = true}), c.text), c.unicode);
        // The same pattern without the option must keep the engine's ASCII meaning, so a row fails
        // if the rewriting leaks into the default mode.
        EXPECT_EQ(first_match(compiled(c.pattern), c.text), c.ascii);
    }
    EXPECT_EQ(map_unicode_classes("a\\d"), "a\\p{Nd}");
    // \D can stay inside a negated class because \P{Nd} is a single item. \W and \S have no such
    // item and take other paths.
    EXPECT_EQ(map_unicode_classes("[^\\D]"), "[^\\P{Nd}]");
}

TEST(Regex, WordBoundariesHonourUnicodeLettersWhereAsked) {
    struct Case {
        const char* pattern;
        const char* text;
        const char* unicode;
        const char* ascii;
    };
    // The engine's ASCII \b errs in both directions on these texts. Between é and "foo" it sees a
    // boundary that Unicode does not have, and between a space and é it misses one. The first kind
    // can be filtered out after a match, but the second is never found unless the search runs
    // without the ASCII \b.
    const Case cases[] = {
        {"\\bfoo", "\xC3\xA9" "foo", "<none>", "foo"},         // é before: no boundary in Unicode terms
        {"foo\\b", "foo\xC3\xA9", "<none>", "foo"},
        {"\\bfoo\\b", "\xC3\xA9" "foo foo", "foo", "foo"},     // the later, whole word (see spans below)
        {"\\b(?:go|gopher)\\b", "gopher", "gopher", "gopher"},
        {"\\b\\w+\\b", "\xC3\xA9t\xC3\xA9 x", "\xC3\xA9t\xC3\xA9", "t"},
        {"\\b\\w", " \xC3\xA9", "\xC3\xA9", "<none>"},  // a boundary the engine's ASCII \\b never sees
        {"\\bis\\b", "this is", "is", "is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(first_match(compiled(c.pattern, {.unicode_classes = true}), c.text), c.unicode);
        EXPECT_EQ(first_match(compiled(c.pattern), c.text), c.ascii);
    }
    const Regex whole = compiled("\\bfoo\\b", {.unicode_classes = true});
    // The table cannot tell the two "foo" apart, so the offset does: é takes bytes 0-1, the
    // refused "foo" 2-4, the space 5, and the whole word starts at 6.
    EXPECT_EQ(whole.search("\xC3\xA9" "foo foo")->begin(), 6u);
    EXPECT_FALSE(whole.matches("\xC3\xA9" "foo"));
    EXPECT_FALSE(whole.full_matches("foo\xC3\xA9"));
    EXPECT_TRUE(whole.full_matches("foo"));

    // A pathological pattern on a long line settles for the engine's \\b after a few rescans.
    const std::string long_line = std::string(200000, 'a') + " \xC3\xA9" + std::string(100, '!');
    // Only the presence of a match is asserted. Its span is left open, since the fallback may end
    // at a different place than the Unicode rule would.
    EXPECT_TRUE(compiled("\\b.*\\b", {.unicode_classes = true}).search(long_line));

    // The boundary checks do not show as groups: numbers and names stay the user's.
    const Regex groups = compiled("\\b(?P<head>\\w)(\\w*)\\b(x)?", {.unicode_classes = true});
    // In the marking forms the rewritten pattern holds five groups: 1 and 4 are the empty markers
    // for the two \b, and 2, 3 and 5 are the user's. Numbers must be mapped through user_groups
    // {2, 3, 5}, or "head" would come out as group 2.
    EXPECT_EQ(groups.capture_count(), 3u);
    EXPECT_EQ(groups.group_index("head"), 1u);
    const auto m = groups.search("-h\xC3\xA9llo");
    ASSERT_TRUE(m);
    // Group 0, the whole match, is counted here but not in capture_count(), hence 4 against 3.
    EXPECT_EQ(m->group_count(), 4u);
    EXPECT_EQ(m->group("head"), "h");
    EXPECT_EQ(m->group(2), "\xC3\xA9llo");
    EXPECT_FALSE(m->group(3));
    // Replacement must map group numbers as well: $2 is "éllo" and $1 is "h", giving "élloh".
    EXPECT_EQ(groups.replace_all("h\xC3\xA9llo w\xC3\xB6rld", "$2$1"), "\xC3\xA9lloh \xC3\xB6rldw");
}

TEST(Regex, ErrorsCarryTheEngineMessage) {
    struct Case {
        const char* pattern;
        RegexOptions options;
        RegexError::Kind kind;
        const char* in_message;
    };
    // Lookbehind and backreferences are refused because RE2 has neither. Each \pL{1000} is within
    // RE2's repeat limit, so that row fails on the size of the compiled program and not on syntax.
    const Case cases[] = {
        {"(ab", {}, RegexError::Kind::InvalidPattern, "(ab"},
        {"(\\w", {.unicode_classes = true}, RegexError::Kind::InvalidPattern, "(\\w"},  // the user's text
        {"[a", {}, RegexError::Kind::InvalidPattern, "[a"},
        {"a**", {}, RegexError::Kind::InvalidPattern, "**"},
        {"(?<=a)b", {}, RegexError::Kind::InvalidPattern, "(?<"},
        {"\\1", {}, RegexError::Kind::InvalidPattern, "\\1"},
        {"\\pL{1000}\\pL{1000}\\pL{1000}", {}, RegexError::Kind::PatternTooLarge, ""},
        {"\\w{200}", {.unicode_classes = true, .max_memory = 1 << 16}, RegexError::Kind::PatternTooLarge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto re = Regex::compile(c.pattern, c.options);
        // A fatal assertion, since error() may be read only when there is no value. It ends the
        // whole test, so later rows do not run.
        ASSERT_FALSE(re.has_value());
        EXPECT_EQ(re.error().kind, c.kind);
        // An empty in_message is found at position 0, so the PatternTooLarge rows accept any
        // message text.
        EXPECT_NE(re.error().message.find(c.in_message), std::string::npos) << re.error().message;
        const std::string shown = to_string(re.error());
        EXPECT_TRUE(shown.starts_with(c.kind == RegexError::Kind::InvalidPattern ? "invalid regular expression: "
                                                                                 : "regular expression too large: "))
            << shown;
    }
}

TEST(Regex, OptionsChangeTheMatch) {
    struct Case {
        const char* pattern;
        RegexOptions options;
        const char* text;
        const char* want;
    };
    // The never_newline rows show that the option wins over everything that could match a newline:
    // \s, a negated class, a dot under (?s) and an explicit \x0a. The "a.b(" row compiles only
    // because literal turns off the syntax; as a regex its group is unclosed.
    const Case cases[] = {
        {"abc", {}, "xABC", "<none>"},
        {"abc", {.case_insensitive = true}, "xABC", "ABC"},
        {"\xC3\xA9T\xC3\xA9", {.case_insensitive = true}, "\xC3\x89t\xC3\x89", "\xC3\x89t\xC3\x89"},
        {"^b$", {}, "a\nb\nc", "<none>"},
        {"^b$", {.multi_line = true}, "a\nb\nc", "b"},
        {"a.b", {}, "a\nb", "<none>"},
        {"a.b", {.dot_matches_newline = true}, "a\nb", "a\nb"},
        {"(?i)abc", {}, "ABC", "ABC"},  // flags inside the pattern still work
        {"a.b(", {.literal = true}, "xa.b(", "a.b("},
        {"a.b", {.literal = true}, "axb", "<none>"},
        {"a\\sb", {.never_newline = true}, "a\nb a b", "a b"},
        {"[^x]+", {.never_newline = true}, "ab\ncd", "ab"},
        {"(?s)b.c|a\\x0ab", {.never_newline = true}, "a\nb\nc", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(first_match(compiled(c.pattern, c.options), c.text), c.want);
    }
}

TEST(Regex, CaptureGroupsByNumberAndName) {
    const Regex re = compiled("(?P<year>\\d{4})-(\\d{2})(x)?");
    EXPECT_EQ(re.capture_count(), 3u);
    EXPECT_EQ(re.group_index("year"), 1u);
    EXPECT_FALSE(re.group_index("month"));

    const std::string text = "on 2024-05!";
    auto m = re.search(text);
    ASSERT_TRUE(m);
    // Spans are half-open byte ranges: "2024-05" starts after "on " at 3 and its seven bytes end
    // before 10.
    EXPECT_EQ(m->span(), (Span{3, 10}));
    EXPECT_EQ(m->group(0), "2024-05");
    EXPECT_EQ(m->group("year"), "2024");
    EXPECT_EQ(m->group(2), "05");
    EXPECT_FALSE(m->group(3));  // did not take part
    EXPECT_FALSE(m->group(4));  // does not exist
    EXPECT_FALSE(m->group("month"));

    EXPECT_TRUE(re.matches(text));
    EXPECT_FALSE(re.full_matches(text));
    EXPECT_FALSE(re.full_match(text));
    ASSERT_TRUE(re.full_match("2024-05x"));
    EXPECT_EQ(re.full_match("2024-05x")->group(3), "x");

    // The text before `start` is context: ^ does not match there, \b sees the letter before.
    EXPECT_FALSE(compiled("^b").search("ab", 1));
    EXPECT_FALSE(compiled("\\bb").search("ab", 1));
    EXPECT_TRUE(compiled("b").search("ab", 1));
    // A start behind the end of the text (3 against a size of 2) gives no match rather than an
    // error.
    EXPECT_FALSE(compiled("b").search("ab", 3));

    // An empty text still reports an empty match (not "no match").
    auto empty = compiled("x*").search(std::string_view());
    ASSERT_TRUE(empty);
    // A default string_view has a null data pointer, which is also how RE2 marks a group that took
    // no part. The two must be kept apart for group 0 to be "" here.
    EXPECT_EQ(empty->group(0), "");
}

TEST(Regex, FindAllSkipsOverlapsAndStepsByCharacter) {
    struct Case {
        const char* pattern;
        const char* text;
        std::vector<Span> want;
    };
    // After an empty match the search moves on by a whole character: in "éa" it goes from 0 to 2,
    // never to 1 inside é. An empty match directly behind the previous match is dropped, so "a*"
    // on "baaa" reports nothing at 4.
    const Case cases[] = {
        {"a+", "baaacaa", {{1, 4}, {5, 7}}},
        {"a*", "baaa", {{0, 0}, {1, 4}}},
        {"x*", "\xC3\xA9" "a", {{0, 0}, {2, 2}, {3, 3}}},
        {"aa", "aaaaa", {{0, 2}, {2, 4}}},
        {"z", "abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<Span> got;
        for (const Match& m : compiled(c.pattern).find_all(c.text))
            got.push_back(m.span());
        EXPECT_EQ(got, c.want);
    }
}

// The span-only search finds what the full search finds: with groups, with Unicode \b marks, from
// an offset that keeps the text before it as context, and with nothing to find.
TEST(Regex, SpanSearchAgreesWithTheFullSearch) {
    struct Case {
        const char* pattern;
        const char* text;
        std::size_t start;
    };
    // The rows include both ends of the range for start: "x*" at 3, the end of "abc", still finds
    // the empty span {3, 3}, while "a" at 4 lies behind it and finds nothing.
    const Case cases[] = {
        {"(a+)(b)?", "xxaab", 0}, {"(?:ab|a)(c|)", "abcac", 2}, {"\\bfoo\\b", "\xC3\xA9" "foo foo", 0},
        {"\\bfoo", "afoo", 1},    {"^x", "ax", 1},                {"q", "abc", 0},
        {"x*", "abc", 3},          {"a", "abc", 4},
    };
    RegexOptions unicode;
    unicode.unicode_classes = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const Regex re = compiled(c.pattern, unicode);
        const auto full = re.search(c.text, c.start);
        // Two empty results compare equal, so rows without a match are checked as well.
        EXPECT_EQ(re.search_span(c.text, c.start), full ? std::optional<Span>(full->span()) : std::nullopt);
    }
}

TEST(Regex, ReplacementExpandsGroupReferences) {
    const Regex re = compiled("(?P<year>\\d{4})-(\\d{2})(x)?");
    // The text has no "x", so group 3 exists but takes no part, which the "$3" row needs.
    const auto m = re.search("2024-05");
    ASSERT_TRUE(m);
    struct Case {
        const char* replacement;
        const char* want;
    };
    // A well-formed reference to a missing group expands to nothing, while a malformed one such as
    // "${", "${}" or "$ " stays as written. The long number fits no integer type and must count as
    // a missing group instead of wrapping to a valid one.
    const Case cases[] = {
        {"$1", "2024"},
        {"${1}", "2024"},
        {"$2/$1", "05/2024"},
        {"$year", "2024"},
        {"${year}", "2024"},
        {"${year}_", "2024_"},
        {"$year_", ""},  // the name runs over letters, digits and '_'
        {"$1a", ""},     // "1a" is a name, and there is no such group
        {"${1}a", "2024a"},
        {"$$1", "$1"},
        {"$3", ""},    // did not take part
        {"$9", ""},    // does not exist
        {"$99999999999999999999999", ""},
        {"$nope", ""},
        {"${nope}", ""},
        {"cost: $ 5", "cost: $ 5"},
        {"end$", "end$"},
        {"${", "${"},
        {"${}", "${}"},
        {"${1", "${1"},
        {"\xC3\xA9$2", "\xC3\xA9" "05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replacement);
        EXPECT_EQ(expand(*m, c.replacement), c.want);
    }

    EXPECT_EQ(compiled("(\\w+)@(\\w+)").replace_all("a@b, c@d", "$2@$1"), "b@a, d@c");
    EXPECT_EQ(compiled("(\\w+)@(\\w+)").replace_first("a@b, c@d", "$2@$1"), "b@a, c@d");
    // The empty matches at 0, 1, 2 and 3 each insert a dash, and the characters between them are
    // kept.
    EXPECT_EQ(compiled("x*").replace_all("abc", "-"), "-a-b-c-");
    EXPECT_EQ(compiled("q").replace_all("abc", "-"), "abc");
    EXPECT_EQ(compiled(escape("a.b*(c)")).replace_all("xa.b*(c)y", "[$0]"), "x[a.b*(c)]y");
}

TEST(Regex, WholeWordsLookAtUnicodeNeighbours) {
    struct Case {
        const char* text;
        Span span;
        bool whole;
    };
    // The neighbours must be decoded as whole characters. The byte before "foo" is a UTF-8
    // continuation byte in the é, em dash and Arabic digit rows alike, yet only the em dash leaves
    // it a whole word.
    const Case cases[] = {
        {"nai na\xC3\xAFve", {0, 3}, true},
        {"na\xC3\xAFve", {0, 2}, false},                       // followed by a letter with a diaeresis
        {"\xC3\xA9" "foo", {2, 5}, false},                     // preceded by é
        {"\xE2\x80\x94" "foo\xE2\x80\x94", {3, 6}, true},      // em dashes are not word characters
        {"\xD9\xA3" "foo", {2, 5}, false},                     // a decimal digit of another script
        {"foo_", {0, 3}, false},
        {"foo", {0, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_whole_word(c.text, c.span), c.whole);
    }
    const std::string text = "foobar \xC3\xA9" "foo foo";
    auto m = compiled("foo").search_whole_word(text);
    ASSERT_TRUE(m);
    // The first "foo" runs on into "bar" and the second follows é, so the search has to pass over
    // both to reach the last one.
    EXPECT_EQ(m->begin(), text.size() - 3);
    EXPECT_FALSE(compiled("foo").search_whole_word("foobar"));
    EXPECT_TRUE(is_word_char(U'\u00E9'));
    EXPECT_TRUE(is_word_char(U'\u0663'));
    EXPECT_FALSE(is_word_char(U'\u2014'));
}

TEST(RegexSet, ReportsEveryMatchingPattern) {
    // matching() reports positions in this vector, so reordering the patterns changes the expected
    // indexes below.
    const std::vector<std::string> patterns = {"^error", "\\d+ failed", "warn", "\\s$", "\\bfoo", "\\b\xC3\xA9"};
    auto set = RegexSet::compile(patterns, {.unicode_classes = true});
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->size(), 6u);
    // Patterns 1 and 3 match only through the Unicode classes: the digit is Arabic-Indic and the
    // final space is a no-break space.
    EXPECT_EQ(set->matching("error: \xD9\xA3 failed\xC2\xA0"), (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(set->matching("a foo"), (std::vector<std::size_t>{4}));
    // The same Unicode \\b checks as a single Regex, either way.
    EXPECT_TRUE(set->matching("x\xC3\xA9" "foo").empty());
    EXPECT_EQ(set->matching(" \xC3\xA9t\xC3\xA9"), (std::vector<std::size_t>{5}));
    EXPECT_TRUE(set->matches_any("a warning"));
    EXPECT_FALSE(set->matches_any("all good"));

    // A set without patterns compiles and matches nothing.
    auto none = RegexSet::compile({});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->matches_any("anything"));

    const std::vector<std::string> bad = {"ok", "(broken"};
    auto refused = RegexSet::compile(bad);
    ASSERT_FALSE(refused.has_value());
    // The message has to show which pattern was refused, as "ok" compiles on its own.
    EXPECT_NE(refused.error().message.find("(broken"), std::string::npos);
}

TEST(Regex, CopiesShareOneProgramAcrossThreads) {
    const Regex re = compiled("(\\w+)=(\\d+)", {.unicode_classes = true});
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector is never resized, so no lock is
    // needed. The counts are compared after the joins, on the main thread.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([copy = re, &ok, t] {
            for (int i = 0; i < 500; ++i)
                ok[t] += copy.replace_all("k\xC3\xA9y=42 x=1", "$1:$2") == "k\xC3\xA9y:42 x:1";
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<int>(4, 500));
}

TEST(Regex, OwnCopiesAnswerAsTheOriginalOnTheirOwnThreads) {
    // Unicode word boundaries keep a second engine; both must come across, with the group names.
    const Regex re = compiled("\\b(?P<key>\\w+)=(\\d+)\\b", {.unicode_classes = true});
    const std::string text = "\xC3\xA9x=1 k\xC3\xA9y=42 z=3a";
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The text is captured by reference; it is only read, and it outlives the threads because
        // they are joined below.
        threads.emplace_back([copy = re.own_copy(), &text, &ok, t] {
            for (int i = 0; i < 200; ++i) {
                const auto m = copy.search(text);
                // && binds tighter than +=, so a round adds 1 only if all three checks hold, and m
                // is tested before it is used. "z=3a" stays in place because there is no boundary
                // between "3" and "a".
                ok[t] += m && m->group("key") == "\xC3\xA9x" && copy.replace_all(text, "$2") == "1 42 z=3a";
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<int>(4, 200));
    EXPECT_EQ(re.own_copy().pattern(), re.pattern());
    // The two \b markers must stay hidden in the copy too, leaving only key and the number.
    EXPECT_EQ(re.own_copy().capture_count(), 2u);
}

}  // namespace
}  // namespace platform::regex

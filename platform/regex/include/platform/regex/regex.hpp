#pragma once
// Regular expressions with linear-time matching (RE2). Patterns come from models and users, so
// there is no back-tracking, no look-around and no back-references, and the compiled program's
// memory is bounded (RegexOptions::max_memory): a pattern that would need more is refused.
// The engine never writes to stderr; its message travels in RegexError.
//
// Dialect: RE2's. With RegexOptions::unicode_classes, \d \w \s and \D \W \S (outside and inside
// character classes) mean the Unicode classes: \d decimal digits (Nd), \w letters, marks, decimal
// digits, letter numbers, connector punctuation and the two joiners, \s the White_Space
// property. Without it they are RE2's ASCII classes. The engine's \b knows only ASCII word
// characters, so with unicode_classes a \b is checked on its neighbour characters after the
// engine matched: "\bfoo" does not match in "éfoo" and "\b\w+" finds "été" in " été". Where
// that check fails, a second try from the same start keeps the engine's own \b; only a pattern
// that needs both a different alternative and a boundary beside a non-ASCII letter can miss
// ("\b(?:ét|été)\b" on "été"). \B stays ASCII. is_whole_word / search_whole_word check any
// match's neighbours.
// A negated class holding \W or \S ([^\W\d]) keeps the ASCII meaning: it would need class
// intersection, which the engine lacks.
//
// A Regex is immutable and cheap to copy (copies share the compiled program); matching from
// several threads at once is safe. Matches hold views into the searched text: keep the text
// alive while a Match is used.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace platform::regex {

// RE2's own default; a generous bound for hand-written patterns that still stops a pattern like
// (x{1000}){1000} from taking the machine's memory.
inline constexpr std::int64_t kDefaultMaxMemory = 8 << 20;

struct RegexOptions {
    bool case_insensitive = false;
    bool multi_line = false;           // ^ and $ also match at line feeds
    bool dot_matches_newline = false;  // . also matches "\n"
    bool unicode_classes = false;      // \d \w \s (and negations) are Unicode classes
    bool literal = false;              // the pattern is plain text, not a regular expression
    bool never_newline = false;        // no match holds a "\n", whatever the pattern says (\C aside)
    std::int64_t max_memory = kDefaultMaxMemory;
};

struct RegexError {
    enum class Kind : std::uint8_t { InvalidPattern, PatternTooLarge };
    Kind kind = Kind::InvalidPattern;
    std::string message;  // the engine's description, e.g. "missing ): (ab"
};
// "invalid regular expression: {message}" / "regular expression too large: {message}".
[[nodiscard]] std::string to_string(const RegexError& error);

// A byte range [begin, end) of the searched text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool operator==(const Span&) const = default;
};

class Regex;

// One match with its capture groups. Group 0 is the whole match; a group that did not take
// part in the match is absent.
class Match {
public:
    std::string_view text() const { return subject_.substr(groups_[0]->begin, groups_[0]->size()); }
    Span span() const { return *groups_[0]; }
    std::size_t begin() const { return groups_[0]->begin; }
    std::size_t end() const { return groups_[0]->end; }

    // Number of groups including group 0.
    std::size_t group_count() const { return groups_.size(); }
    std::optional<std::string_view> group(std::size_t index) const;
    std::optional<std::string_view> group(std::string_view name) const;
    std::optional<Span> group_span(std::size_t index) const;

    // The searched text.
    std::string_view subject() const { return subject_; }

private:
    friend class Regex;
    struct Names;
    Match() = default;  // only the engine makes matches
    std::string_view subject_;
    std::vector<std::optional<Span>> groups_;
    std::shared_ptr<const Names> names_;
};

class Regex {
public:
    [[nodiscard]] static mivo::Result<Regex, RegexError> compile(std::string_view pattern,
                                                                const RegexOptions& options = {});

    // The pattern as given (before any class mapping).
    const std::string& pattern() const;
    // Capture groups, not counting group 0.
    std::size_t capture_count() const;
    // Index of a named group.
    std::optional<std::size_t> group_index(std::string_view name) const;
    // Instructions of the compiled program (of the larger one where two are kept): what one
    // search may have to step through at each place of the text.
    std::size_t program_size() const;

    // The same pattern with an engine of its own. One engine shared between threads makes its
    // searches take turns on the engine's cache lock: a thread that searches a lot takes a copy.
    [[nodiscard]] Regex own_copy() const;

    // Whether the pattern matches anywhere in `text` (the fastest question).
    [[nodiscard]] bool matches(std::string_view text) const;
    // Whether the pattern matches the whole of `text`.
    [[nodiscard]] bool full_matches(std::string_view text) const;

    // The leftmost match that starts at or after `start` (a byte offset; the text before it is
    // still context for ^ and \b).
    [[nodiscard]] std::optional<Match> search(std::string_view text, std::size_t start = 0) const;
    // The match that covers all of `text`.
    [[nodiscard]] std::optional<Match> full_match(std::string_view text) const;
    // The span of search(text, start) without its groups: the engine only finds where the match
    // lies, which is much cheaper when the pattern has groups or a caller needs only the span.
    [[nodiscard]] std::optional<Span> search_span(std::string_view text, std::size_t start = 0) const;
    // Every non-overlapping match, left to right. After an empty match the search moves on by
    // one character, and an empty match right behind the previous match is skipped.
    [[nodiscard]] std::vector<Match> find_all(std::string_view text) const;

    // The first match whose neighbour characters (before its start, after its end) are not word
    // characters in the Unicode sense; matches inside words are passed over.
    [[nodiscard]] std::optional<Match> search_whole_word(std::string_view text, std::size_t start = 0) const;

    // `text` with the first / every match replaced by `replacement` expanded for that match.
    [[nodiscard]] std::string replace_first(std::string_view text, std::string_view replacement) const;
    [[nodiscard]] std::string replace_all(std::string_view text, std::string_view replacement) const;

    struct Program;

private:
    friend class RegexSet;
    explicit Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

// A set of patterns answering which of them match a text, in one pass.
class RegexSet {
public:
    [[nodiscard]] static mivo::Result<RegexSet, RegexError> compile(std::span<const std::string> patterns,
                                                                   const RegexOptions& options = {});

    std::size_t size() const;
    [[nodiscard]] bool matches_any(std::string_view text) const;
    // Indexes of the patterns that match, ascending.
    [[nodiscard]] std::vector<std::size_t> matching(std::string_view text) const;

    struct Program;

private:
    explicit RegexSet(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const Program> program_;
};

// Expands a replacement text for one match: $1 or ${1} by number, $name or ${name} by name (an
// unbraced reference is the longest run of ASCII letters, digits and "_" after the "$"), $$ is
// one "$". A group that does not exist or did not take part expands to nothing; a "$" that
// starts no reference stays as it is.
[[nodiscard]] std::string expand(const Match& match, std::string_view replacement);
void expand_into(std::string& out, const Match& match, std::string_view replacement);

// The pattern text that matches `text` literally.
[[nodiscard]] std::string escape(std::string_view text);

// Word characters as the Unicode classes define \w.
[[nodiscard]] bool is_word_char(char32_t code_point);
// Whether text[span] stands as a whole word: the character before it and the character after it
// are not word characters (the text's ends count as non-word).
[[nodiscard]] bool is_whole_word(std::string_view text, Span span);

// The pattern with \d \w \s \D \W \S written as Unicode classes (what unicode_classes compiles).
[[nodiscard]] std::string map_unicode_classes(std::string_view pattern);

}  // namespace platform::regex

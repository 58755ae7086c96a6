#pragma once
// The line searcher of grep: finds the lines of a file that a pattern matches, with context
// lines around them.
//
// A file is read whole into the searcher's own buffer (one searcher per thread; the buffer is
// reused), never past the size cap even when the file grows while being read. A NUL byte
// makes the file binary and it is not searched. The search runs over the buffer, not line by
// line: a literal the pattern requires is looked for first (two of its rarer bytes, sixteen
// places at a time), and the regular expression runs only on the lines that hold it (or over
// the buffer when there is no such literal), over a run of lines at once where most lines
// that hold the literal do not match. Counting and listing need no match's start, so there
// the expression runs only from a literal that starts every match, or back from one that
// ends every match (or from the line's end for a pattern ending in "$"), and a
// case-insensitive pattern of plain ASCII text needs no regular expression at all.
//
// Line mode: "^" and "$" match at every line, "$" also before a "\r" ending a line, and no
// match spans a line feed (a pattern written with "\n" is refused: it could never match).
// Multi-line mode: matches may span lines and are reported from their first line to their last.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"
#include "platform/regex/regex.hpp"

namespace platform::search {

// Finds a matcher's literal in a buffer; defined with the searcher.
class LiteralFinder;

struct MatcherOptions {
    bool case_insensitive = false;
    bool multiline = false;
};

// A compiled pattern; immutable and safe to share between threads.
class LineMatcher {
public:
    // The error is the engine's text (or the refusal of "\n" in line mode, which names the
    // line terminator).
    static mivo::Result<LineMatcher, std::string> compile(std::string_view pattern, const MatcherOptions& options);

    // The same matcher with a regex engine of its own, for one thread of a parallel search.
    LineMatcher own_copy() const {
        LineMatcher copy = *this;
        copy.regex_ = regex_.own_copy();
        if (window_regex_) copy.window_regex_ = window_regex_->own_copy();
        if (suffix_regex_) copy.suffix_regex_ = suffix_regex_->own_copy();
        if (line_end_regex_) copy.line_end_regex_ = line_end_regex_->own_copy();
        return copy;
    }

    bool multiline() const { return multiline_; }
    const std::optional<std::string>& required_literal() const { return literal_; }
    // The pattern is that literal and nothing else: a line holding it matches.
    bool is_literal() const { return pure_literal_; }
    // Case-insensitive patterns: an ASCII piece every match holds, lower-cased, that no
    // character outside ASCII folds to (so no "k" or "s"); the text's ASCII letters are
    // compared lower-cased.
    const std::optional<std::string>& folded_literal() const { return folded_literal_; }
    // The first match within `text` (a line), if any.
    std::optional<platform::regex::Span> first_match(std::string_view text) const;
    const platform::regex::Regex& regex() const { return regex_; }
    // The finder of required_literal() or folded_literal(); null when there is neither.
    const LiteralFinder* finder() const { return finder_.get(); }
    // A case-insensitive pattern of plain ASCII text (no operator), lower-cased; its
    // folded_literal() stands at plain_folded_offset() in it.
    const std::optional<std::string>& plain_folded() const { return plain_folded_; }
    std::size_t plain_folded_offset() const { return plain_folded_offset_; }
    // Line mode: the pattern compiled so that no match holds a line feed, run over several
    // lines at once (none for patterns whose meaning depends on where the searched text ends:
    // \A, \z, \b, \C).
    const std::optional<platform::regex::Regex>& window_regex() const { return window_regex_; }
    // Line mode, case-sensitive, the same kinds of pattern: every match starts with the
    // required literal; or every match ends with it, and this is the pattern anchored at the
    // text's end (the engine then runs back from the literal).
    bool literal_starts_matches() const { return literal_starts_matches_; }
    const std::optional<platform::regex::Regex>& suffix_regex() const { return suffix_regex_; }
    // Line mode, the same kinds of pattern, ending in "$": every match ends at its line's end,
    // and this is the pattern anchored at the text's end.
    const std::optional<platform::regex::Regex>& line_end_regex() const { return line_end_regex_; }

private:
    LineMatcher(platform::regex::Regex regex, bool multiline) : regex_(std::move(regex)), multiline_(multiline) {}
    platform::regex::Regex regex_;
    std::optional<std::string> literal_;
    std::optional<std::string> folded_literal_;
    std::shared_ptr<const LiteralFinder> finder_;  // immutable, shared by copies
    std::optional<std::string> plain_folded_;
    std::optional<platform::regex::Regex> window_regex_;
    std::optional<platform::regex::Regex> suffix_regex_;
    std::optional<platform::regex::Regex> line_end_regex_;
    bool literal_starts_matches_ = false;
    std::size_t plain_folded_offset_ = 0;
    bool multiline_;
    bool pure_literal_ = false;
};

struct FoundLines {
    std::uint64_t line_number = 0;  // of the first line, from 1
    std::string_view text;          // the line (or lines), without the final "\n"
    std::size_t match_start = 0;    // offset of the match in `text`
    // Where that match ends in `text` when the search found the whole of it (the first match
    // of the line, leftmost first); npos when it only knows that the line matches.
    std::size_t match_end = std::string_view::npos;
};

enum class ContextKind { Before, After };

class SearchSink {
public:
    virtual ~SearchSink() = default;
    // False stops the search of this file.
    virtual bool matched(const FoundLines& found) = 0;
    virtual void context(ContextKind kind, std::uint64_t line_number, std::string_view line) = 0;
};

enum class SearchOutcome { Searched, Binary, TooLarge, NotRegular };

// One per thread.
class FileSearcher {
public:
    FileSearcher(std::size_t max_bytes, std::size_t context_lines) : max_bytes_(max_bytes), context_(context_lines) {}

    // Without it, FoundLines::match_start is 0 and the search saves finding the match's start
    // in lines the prefilter picked (counting and listing files do not need it).
    void set_match_start_wanted(bool wanted) { match_start_wanted_ = wanted; }
    // Without it (and without context lines), FoundLines::line_number is 0 and the search saves
    // counting the lines of every file that matches (counting matches does not need them).
    void set_line_numbers_wanted(bool wanted) { line_numbers_wanted_ = wanted; }

    // A NUL byte within the first `bytes` bytes makes the file binary; later ones are searched
    // as text. Without it, a NUL anywhere does.
    void set_binary_window(std::size_t bytes) { binary_window_ = bytes; }

    // Reads `fd` (anything but a regular file is NotRegular, unread) and reports its matches to `sink`; an errno on a read error.
    mivo::Result<SearchOutcome, int> search_fd(int fd, const LineMatcher& matcher, SearchSink& sink);
    // The same over bytes already in memory (no size cap).
    SearchOutcome search_bytes(std::string_view bytes, const LineMatcher& matcher, SearchSink& sink);

private:
    std::size_t max_bytes_;
    std::size_t context_;
    bool match_start_wanted_ = true;
    bool line_numbers_wanted_ = true;
    std::size_t binary_window_ = SIZE_MAX;
    std::string buffer_;
};

}  // namespace platform::search

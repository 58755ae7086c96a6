#pragma once
// Glob patterns over paths and names, compiled once to a linear-time regular expression.
//
// Default syntax: case-sensitive; "*" matches any run of characters and "?" any one character,
// both across "/" too; "**" spans folders ("**/a" also matches "a", "a/**" everything below a,
// "a/**/b" also "a/b"); "[...]" a character class ("[!...]" or "[^...]" negated, "a-z"
// ranges, a "]" first is literal); "{x,y}" alternatives (not nested); "\" escapes the next
// character. GlobOptions::literal_separator makes "*", "?" and classes stop at "/" (the syntax
// of ignore files). A Glob matches the whole text it is given.
//
// A Glob is immutable and cheap to copy; matching from several threads at once is safe.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"
#include "platform/regex/regex.hpp"

namespace platform::glob {

struct GlobOptions {
    bool literal_separator = false;
    bool case_insensitive = false;
    bool operator==(const GlobOptions&) const = default;
};

struct GlobError {
    std::string glob;    // the pattern as given
    std::string reason;  // "unclosed character class; missing ']'", ...
};
// "error parsing glob '{glob}': {reason}".
[[nodiscard]] std::string message(const GlobError& error);

class Glob {
public:
    [[nodiscard]] static mivo::Result<Glob, GlobError> compile(std::string_view pattern, const GlobOptions& options = {});
    // The same, from a process-wide cache keyed by pattern and options: the pattern is compiled
    // once however often the same text is asked for.
    [[nodiscard]] static mivo::Result<Glob, GlobError> cached(std::string_view pattern, const GlobOptions& options = {});

    [[nodiscard]] bool matches(std::string_view text) const { return regex_.full_matches(text); }
    const std::string& pattern() const { return pattern_; }
    // The regular expression the pattern became (for tests and sets).
    const std::string& regex_text() const { return regex_text_; }

private:
    Glob(std::string pattern, std::string regex_text, regex::Regex regex)
        : pattern_(std::move(pattern)), regex_text_(std::move(regex_text)), regex_(std::move(regex)) {}

    std::string pattern_;
    std::string regex_text_;
    regex::Regex regex_;
};

// Several globs answered in one pass: whether any matches, or which.
class GlobSet {
public:
    GlobSet() = default;
    [[nodiscard]] static mivo::Result<GlobSet, GlobError> compile(std::span<const std::string> patterns,
                                                                  const GlobOptions& options = {});

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    [[nodiscard]] bool matches_any(std::string_view text) const;
    // Indexes of the patterns that match, ascending.
    [[nodiscard]] std::vector<std::size_t> matching(std::string_view text) const;

private:
    std::shared_ptr<const regex::RegexSet> set_;
    std::size_t size_ = 0;
};

// The regular-expression text (anchored, whole text) of a glob; exposed for sets of our own.
[[nodiscard]] mivo::Result<std::string, GlobError> to_regex(std::string_view pattern, const GlobOptions& options = {});

}  // namespace platform::glob

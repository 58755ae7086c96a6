#pragma once
// Glob patterns, compiled once and matched many times (safe from several threads at once).
//
// Two syntaxes:
//  - Default: case-sensitive; "*" and "?" also match "/"; "**" spans folders ("**/x" also
//    matches "x" at the top); "{a,b}" alternatives; "[a-z]", "[!x]" / "[^x]" classes;
//    "\" escapes the next character. Matched against a whole text.
//  - Ignore-file (the .gitignore rules): one line is one rule; blank lines and "#" comments give
//    none; "!" negates; a trailing "/" matches folders only; a rule with a "/" before its end is
//    anchored at its base folder, one without matches a name at any depth; "*", "?" and
//    classes never match "/"; "**/", "/**/" and a trailing "/**" span folders. Of the rules
//    that match, the last one decides.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace platform::fs {

struct GlobError {
    std::string pattern;
    std::string reason;  // e.g. "unclosed character class; missing ']'"
};
// "error parsing glob '{pattern}': {reason}"
std::string message(const GlobError& error);

// One pattern in the default syntax.
class Glob {
public:
    static mivo::Result<Glob, GlobError> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& pattern() const;

    struct Impl;

private:
    explicit Glob(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Several default-syntax patterns: does any match?
class GlobSet {
public:
    static mivo::Result<GlobSet, GlobError> compile(const std::vector<std::string>& patterns);
    bool matches_any(std::string_view text) const;
    bool empty() const { return globs_.empty(); }

private:
    std::vector<Glob> globs_;
};

enum class IgnoreMatch { None, Ignore, Whitelist };

// The rules of one ignore file (or of a list of override globs), relative to a base folder.
class IgnoreRules {
public:
    // Lines in ignore-file syntax. A rule that does not compile is skipped (as git does) unless
    // `strict`, when it is the error.
    static mivo::Result<IgnoreRules, GlobError> parse(std::string_view text, bool strict = false);
    static mivo::Result<IgnoreRules, GlobError> from_lines(const std::vector<std::string>& lines, bool strict);

    // `relative`: the path below the base folder ("a/b.txt"), no leading "/".
    IgnoreMatch match(std::string_view relative, bool is_dir) const;
    bool empty() const { return rules_.empty(); }
    // Whether a rule is a negated ("!") one.
    bool has_whitelist() const;

    struct Rule;

private:
    std::vector<std::shared_ptr<const Rule>> rules_;
};

}  // namespace platform::fs

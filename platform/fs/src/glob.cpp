/*
 * Compiles globs and ignore-file rules and matches paths against them. Plain text and "*.ext"
 * patterns are compared directly; the rest are translated to an anchored regex. Two syntaxes share
 * the translator: in Default, "*" and "?" cross "/" and braces give alternatives, while in Ignore
 * they stop at "/" and braces are literal. IgnoreRules keeps its rules in file order and searches
 * from the end, so the last matching line decides.
 */
#include "platform/fs/glob.hpp"

#include <fmt/format.h>

#include "platform/regex/regex.hpp"

namespace platform::fs {
namespace {

using platform::regex::Regex;
using platform::regex::RegexOptions;

enum class Syntax { Default, Ignore };

void append_literal(std::string& out, char c) {
    static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
}

// The class starting at pattern[i] == '['; appends its regex form and moves i past "]".
mivo::Result<void, std::string> translate_class(std::string_view p, std::size_t& i, Syntax syntax, std::string& out) {
    std::size_t j = i + 1;
    bool negated = false;
    // Both "!" and "^" negate the class.
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negated = true;
        ++j;
    }
    std::string body;
    auto add = [&body](char c) {
        // These characters have a meaning inside a regex class, so they are escaped to stand for
        // themselves.
        if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') body += '\\';
        body += c;
    };
    bool first = true;
    // A "]" directly after the opening, or after the negation, is a member and not the end: "[]a]"
    // matches "]" or "a".
    while (j < p.size() && (p[j] != ']' || first)) {
        char c = p[j];
        if (c == '\\' && syntax == Syntax::Default && j + 1 < p.size()) c = p[++j];
        // A "-" makes a range only with a character after it that is not the closing "]". "[a-c]"
        // is a range, while "[a-]" holds "a" and "-".
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            const char hi = p[j + 2];
            if (hi < c) return mivo::fail(fmt::format("invalid range; '{}' > '{}'", c, hi));
            add(c);
            body += '-';
            add(hi);
            j += 3;
        } else {
            add(c);
            ++j;
        }
        first = false;
    }
    if (j >= p.size()) return mivo::fail(std::string("unclosed character class; missing ']'"));
    out += '[';
    if (negated) out += '^';
    out += body;
    // Keeps a negated class from matching the separator: "[!a]" becomes "[^a/]".
    if (syntax == Syntax::Ignore && negated) out += '/';
    out += ']';
    // `i` moves only on success; after an error the caller gives up on the pattern.
    i = j + 1;
    return {};
}

// The regex for a glob (without anchors).
mivo::Result<std::string, std::string> translate(std::string_view p, Syntax syntax) {
    const std::string star = syntax == Syntax::Default ? ".*" : "[^/]*";
    const std::string any = syntax == Syntax::Default ? "." : "[^/]";
    std::string out;
    int braces = 0;
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '*') {
            std::size_t run = i;
            while (run < p.size() && p[run] == '*') ++run;
            const bool double_star = run - i >= 2;
            const bool at_start = i == 0 || p[i - 1] == '/';
            const bool at_end = run == p.size() || p[run] == '/';
            // "**" is special only as a whole component. In "a**b" the run counts as a single "*".
            if (double_star && at_start && at_end) {
                if (run == p.size()) {
                    out += ".*";  // "x/**": everything below
                } else {
                    out += "(?:.*/)?";  // "**/": any folders, or none
                    ++run;
                }
            } else {
                out += star;
            }
            i = run;
        } else if (c == '?') {
            out += any;
            ++i;
        } else if (c == '[') {
            MIVO_TRY_OK(translate_class(p, i, syntax, out));
        } else if (c == '\\') {
            if (i + 1 >= p.size()) {
                // A lone backslash at the end is an error in Default syntax and is dropped in
                // Ignore syntax.
                if (syntax == Syntax::Default) return mivo::fail(std::string("dangling '\\'"));
                ++i;
                continue;
            }
            append_literal(out, p[i + 1]);
            i += 2;
        } else if (c == '{' && syntax == Syntax::Default) {
            // Groups may nest; the depth is all that is needed to tell a separating comma from a
            // literal one. "{a,b},c" becomes "(?:a|b),c".
            ++braces;
            out += "(?:";
            ++i;
        } else if (c == '}' && syntax == Syntax::Default) {
            if (braces == 0) return mivo::fail(std::string("unopened alternate group; missing '{'"));
            --braces;
            out += ')';
            ++i;
        } else if (c == ',' && syntax == Syntax::Default && braces > 0) {
            out += '|';
            ++i;
        } else {
            append_literal(out, c);
            ++i;
        }
    }
    if (braces > 0) return mivo::fail(std::string("unclosed alternate group; missing '}'"));
    return out;
}

mivo::Result<Regex, std::string> compile_regex(const std::string& body) {
    RegexOptions options;
    // File names may contain newlines, and the ".*" that stands for "*" has to match those too.
    options.dot_matches_newline = true;
    auto regex = Regex::compile("^(?:" + body + ")$", options);
    if (!regex.has_value()) return mivo::fail(platform::regex::to_string(regex.error()));
    return std::move(regex).value();
}

// Tells whether the text needs translation. A backslash counts, since an escaped text differs from
// its literal meaning; braces count only in Default syntax.
bool has_meta(std::string_view text, Syntax syntax) {
    const std::string_view meta = syntax == Syntax::Default ? "*?[{}\\" : "*?[\\";
    return text.find_first_of(meta) != std::string_view::npos;
}

}  // namespace

std::string message(const GlobError& error) {
    return fmt::format("error parsing glob '{}': {}", error.pattern, error.reason);
}

// Exactly one of literal, extension and regex is set by compile, and matches relies on that: it
// uses the regex without a check when the other two are empty.
struct Glob::Impl {
    std::string pattern;
    std::optional<std::string> literal;     // the pattern has no wildcard
    std::optional<std::string> extension;   // "*.ext"
    std::optional<Regex> regex;
};

mivo::Result<Glob, GlobError> Glob::compile(std::string_view pattern) {
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    if (!has_meta(pattern, Syntax::Default)) {
        impl->literal = impl->pattern;
    } else if (pattern.size() > 2 && pattern.starts_with("*.") && !has_meta(pattern.substr(2), Syntax::Default)) {
        // The dot is kept: "*.cpp" stores ".cpp", so "src/a.cpp" matches and "acpp" does not.
        impl->extension = std::string(pattern.substr(1));
    } else {
        auto body = translate(pattern, Syntax::Default);
        if (!body.has_value()) return mivo::fail(GlobError{impl->pattern, body.error()});
        auto regex = compile_regex(*body);
        if (!regex.has_value()) return mivo::fail(GlobError{impl->pattern, regex.error()});
        impl->regex = std::move(regex).value();
    }
    return Glob(std::move(impl));
}

bool Glob::matches(std::string_view text) const {
    if (impl_->literal) return text == *impl_->literal;
    if (impl_->extension) return text.ends_with(*impl_->extension);  // "*" crosses "/" too
    return impl_->regex->matches(text);
}

const std::string& Glob::pattern() const { return impl_->pattern; }

// The first pattern that fails to compile fails the whole set. An empty list gives a set that
// matches nothing.
mivo::Result<GlobSet, GlobError> GlobSet::compile(const std::vector<std::string>& patterns) {
    GlobSet set;
    for (const std::string& pattern : patterns) {
        MIVO_TRY(Glob glob, Glob::compile(pattern));
        set.globs_.push_back(std::move(glob));
    }
    return set;
}

bool GlobSet::matches_any(std::string_view text) const {
    for (const Glob& glob : globs_)
        if (glob.matches(text)) return true;
    return false;
}

// One parsed line of an ignore file. As in Glob::Impl, exactly one of literal, extension and regex
// is set. `negated` and `dir_only` are not looked at in matches; IgnoreRules::match applies them.
struct IgnoreRules::Rule {
    bool negated = false;
    bool dir_only = false;
    bool basename = false;                 // matched against the last component only
    std::optional<std::string> literal;    // exact text to compare
    std::optional<std::string> extension;  // basename rule "*.ext"
    std::optional<Regex> regex;

    bool matches(std::string_view relative, std::string_view name) const {
        const std::string_view subject = basename ? name : relative;
        if (literal) return subject == *literal;
        if (extension) return subject.ends_with(*extension);
        return regex->matches(subject);
    }
};

mivo::Result<IgnoreRules, GlobError> IgnoreRules::parse(std::string_view text, bool strict) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // The inclusive bound also yields the piece after the last newline; an empty one is skipped in
    // from_lines.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        // Handles files with CRLF line ends, where the "\r" would otherwise become part of the
        // pattern.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        pos = nl + 1;
    }
    return from_lines(lines, strict);
}

// With `strict`, a pattern that does not compile is returned as an error quoting the whole
// original line; otherwise only that line is skipped. The prefixes and suffixes are taken off in a
// fixed order, because each test looks at what the previous one left.
mivo::Result<IgnoreRules, GlobError> IgnoreRules::from_lines(const std::vector<std::string>& lines, bool strict) {
    IgnoreRules out;
    for (const std::string& original : lines) {
        std::string_view line = original;
        if (line.empty() || line.front() == '#') continue;
        // Trailing blanks go unless escaped with a backslash.
        while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        auto rule = std::make_shared<Rule>();
        if (line.front() == '!') {
            rule->negated = true;
            line.remove_prefix(1);
        } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
            // Only the backslash goes, so "\#x" names a file "#x" instead of being a comment.
            line.remove_prefix(1);
        }
        if (line.ends_with('/') && !line.ends_with("\\/")) {
            rule->dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        // Tested after the trailing slash is gone and before the leading one is removed: "build/"
        // matches a folder at any depth, while "/build" and "src/build" match only from the base
        // folder.
        const bool anchored = line.find('/') != std::string_view::npos;
        if (line.front() == '/') line.remove_prefix(1);
        rule->basename = !anchored;
        if (!has_meta(line, Syntax::Ignore)) {
            rule->literal = std::string(line);
        } else if (rule->basename && line.size() > 2 && line.starts_with("*.") &&
                   !has_meta(line.substr(2), Syntax::Ignore)) {
            rule->extension = std::string(line.substr(1));
        } else {
            auto body = translate(line, Syntax::Ignore);
            auto regex = body.has_value() ? compile_regex(*body) : mivo::Result<Regex, std::string>(mivo::fail(body.error()));
            if (!regex.has_value()) {
                if (strict) return mivo::fail(GlobError{original, regex.error()});
                continue;
            }
            rule->regex = std::move(regex).value();
        }
        out.rules_.push_back(std::move(rule));
    }
    return out;
}

// `relative` is the path below the folder the rules belong to. With "*.log" followed by
// "!keep.log", "a/keep.log" gives Whitelist and "a/x.log" gives Ignore.
IgnoreMatch IgnoreRules::match(std::string_view relative, bool is_dir) const {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        const Rule& rule = **it;
        // Such a rule matches the folder itself, not what lies in it: with "build/", the file
        // "build/x" gives None. The caller has to test the folders on the way down.
        if (rule.dir_only && !is_dir) continue;
        if (rule.matches(relative, name)) return rule.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    // None differs from Whitelist: no rule here had a say, so the caller can go on to rules of
    // lower precedence.
    return IgnoreMatch::None;
}

bool IgnoreRules::has_whitelist() const {
    for (const auto& rule : rules_)
        if (rule->negated) return true;
    return false;
}

}  // namespace platform::fs

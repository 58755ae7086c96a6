/*
 * Turns glob patterns into regular expression text and compiles them, one by one or as a set. A
 * Translator walks the pattern once from left to right, appending to one output string, and gives
 * up at the first malformed construct with an error that carries the whole pattern. Glob::compile
 * and GlobSet::compile both go through to_regex, but only the set adds anchors of its own.
 * Glob::cached puts a process-wide map, guarded by a mutex, in front of Glob::compile.
 */
#include "platform/glob/glob.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace platform::glob {

namespace {

// Whatever is not a plain letter, digit, '/' or '_' is written as a hexadecimal escape, so no
// regex operator can slip through: '.' becomes \x{2E} and '+' becomes \x{2B}.
void append_literal(std::string& out, char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_')
        out.push_back(static_cast<char>(c));
    else
        out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
}

class Translator {
public:
    Translator(std::string_view pattern, const GlobOptions& options) : p_(pattern), options_(options) {}

    mivo::Result<std::string, GlobError> run() {
        // The "s" flag lets "." match a newline too, which the translations of "?" and "*" rely
        // on.
        std::string out = options_.case_insensitive ? "(?si)" : "(?s)";
        // One flag is enough to track groups because a "{" inside a group is refused.
        bool in_alternates = false;
        std::size_t i = 0;
        while (i < p_.size()) {
            const auto [c, len] = text::decode_char(p_, i);
            switch (c) {
            case '\\': {
                if (i + len >= p_.size()) return fail("dangling '\\'");
                const auto escaped = text::decode_char(p_, i + len);
                // An escaped character goes out as a literal whatever it is, so "\," inside braces
                // is a comma and does not start a new branch.
                append_literal(out, escaped.code_point);
                i += len + escaped.length;
                continue;
            }
            case '?':
                out += options_.literal_separator ? "[^/]" : ".";
                break;
            case '*': {
                // Looking at single bytes is sound here: '*', '/' and the group marks are ASCII,
                // and an ASCII byte never occurs inside a longer UTF-8 sequence.
                if (i + 1 < p_.size() && p_[i + 1] == '*') {
                    const bool at_start = i == 0 || p_[i - 1] == '/' || (in_alternates && (p_[i - 1] == '{' || p_[i - 1] == ','));
                    const std::size_t after = i + 2;
                    const bool at_end = after == p_.size() || (in_alternates && (p_[after] == '}' || p_[after] == ','));
                    const bool before_sep = after < p_.size() && p_[after] == '/';
                    if (at_start && before_sep) {
                        // "**/" : any number of folders, none included.
                        out += "(?:.*/)?";
                        i = after + 1;
                        continue;
                    }
                    if (at_start && at_end) {
                        out += ".*";
                        i = after;
                        continue;
                    }
                    // Not on folder boundaries: two stars are one.
                    out += options_.literal_separator ? "[^/]*" : ".*";
                    i = after;
                    continue;
                }
                out += options_.literal_separator ? "[^/]*" : ".*";
                break;
            }
            case '[': {
                MIVO_TRY(std::size_t next, char_class(i + 1, out));
                i = next;
                continue;
            }
            case '{':
                if (in_alternates) return fail("nested alternate groups are not allowed");
                in_alternates = true;
                out += "(?:";
                break;
            case '}':
                if (!in_alternates) return fail("unopened alternate group; missing '{'");
                in_alternates = false;
                out += ")";
                break;
            case ',':
                if (in_alternates)
                    out += "|";
                else
                    append_literal(out, c);
                break;
            default:
                append_literal(out, c);
            }
            i += len;
        }
        if (in_alternates) return fail("unclosed alternate group; missing '}'");
        return out;
    }

private:
    std::unexpected<GlobError> fail(std::string reason) const {
        return std::unexpected(GlobError{std::string(p_), std::move(reason)});
    }

    // Reads a class starting after its "[", appends it, returns the index after its "]".
    mivo::Result<std::size_t, GlobError> char_class(std::size_t i, std::string& out) {
        bool negated = false;
        if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) {
            negated = true;
            ++i;
        }
        std::vector<std::pair<char32_t, char32_t>> ranges;
        // A ']' in first place, also right after the negation mark, is a member and not the end:
        // "[]x]" holds ']' and 'x', while "[]" counts as unclosed.
        bool first = true;
        while (true) {
            if (i >= p_.size()) return fail("unclosed character class; missing ']'");
            auto [c, len] = text::decode_char(p_, i);
            if (c == ']' && !first) {
                i += len;
                break;
            }
            first = false;
            i += len;
            char32_t low = c;
            char32_t high = c;
            // A '-' makes a range only when a character other than ']' follows. "[a-c]" is the
            // range a to c; "[a-]" holds 'a' and '-'.
            if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
                const auto upper = text::decode_char(p_, i + 1);
                high = upper.code_point;
                i += 1 + upper.length;
                if (high < low) {
                    std::string lo_text, hi_text;
                    text::append_code_point(lo_text, low);
                    text::append_code_point(hi_text, high);
                    return fail(fmt::format("invalid range; '{}' > '{}'", lo_text, hi_text));
                }
            }
            ranges.emplace_back(low, high);
        }
        out += negated ? "[^" : "[";
        // A negated class would otherwise match '/', which no wildcard may do under
        // literal_separator.
        if (negated && options_.literal_separator) out += "/";
        for (const auto& [low, high] : ranges) {
            out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(low));
            if (high != low) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(high));
        }
        out += "]";
        return i;
    }

    // A view, not a copy: the pattern must outlive the translator, as it does within to_regex.
    std::string_view p_;
    GlobOptions options_;
};

// Both options change the regex text, so they belong to the key; with the pattern alone, a lookup
// could return a glob compiled under other options.
struct CacheKey {
    std::string pattern;
    bool literal_separator;
    bool case_insensitive;
    bool operator<(const CacheKey& other) const {
        return std::tie(pattern, literal_separator, case_insensitive) <
               std::tie(other.pattern, other.literal_separator, other.case_insensitive);
    }
};

}  // namespace

std::string message(const GlobError& error) { return fmt::format("error parsing glob '{}': {}", error.glob, error.reason); }

mivo::Result<std::string, GlobError> to_regex(std::string_view pattern, const GlobOptions& options) {
    Translator translator(pattern, options);
    return translator.run();
}

mivo::Result<Glob, GlobError> Glob::compile(std::string_view pattern, const GlobOptions& options) {
    MIVO_TRY(std::string regex_text, to_regex(pattern, options));
    auto compiled = regex::Regex::compile(regex_text);
    if (!compiled.has_value()) return std::unexpected(GlobError{std::string(pattern), compiled.error().message});
    return Glob(std::string(pattern), std::move(regex_text), std::move(compiled).value());
}

// The lock is not held while compiling, so two threads may compile the same pattern at once;
// emplace then keeps the first entry and each caller still gets an equivalent glob. Failures
// return before the insertion and are worked out again on each call.
mivo::Result<Glob, GlobError> Glob::cached(std::string_view pattern, const GlobOptions& options) {
    static std::mutex mutex;
    static std::map<CacheKey, Glob> cache;
    // Patterns come from rule files and hooks: bound the cache so a stream of distinct patterns
    // cannot grow it without end.
    constexpr std::size_t kMaxCached = 4096;
    CacheKey key{std::string(pattern), options.literal_separator, options.case_insensitive};
    {
        const std::lock_guard lock(mutex);
        if (const auto it = cache.find(key); it != cache.end()) return it->second;
    }
    MIVO_TRY(Glob glob, compile(pattern, options));
    const std::lock_guard lock(mutex);
    // Empties the whole map at the limit instead of picking entries to evict. Callers hold their
    // own Glob values, so they are not affected.
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(std::move(key), glob);
    return glob;
}

// One bad pattern fails the whole set. Each pattern adds one regex in its own place, which keeps
// the indexes from matching() in line with `patterns`.
mivo::Result<GlobSet, GlobError> GlobSet::compile(std::span<const std::string> patterns, const GlobOptions& options) {
    std::vector<std::string> regexes;
    regexes.reserve(patterns.size());
    for (const auto& pattern : patterns) {
        MIVO_TRY(std::string regex_text, to_regex(pattern, options));
        // The anchors make a match cover the whole text: "*.md" becomes "^(?:(?s).*\x{2E}md)$".
        regexes.push_back("^(?:" + regex_text + ")$");
    }
    GlobSet set;
    set.size_ = patterns.size();
    // An empty list leaves set_ null, and the two match methods read that as "matches nothing".
    if (regexes.empty()) return set;
    auto compiled = regex::RegexSet::compile(regexes);
    if (!compiled.has_value())
        return std::unexpected(GlobError{patterns.empty() ? std::string() : patterns.front(), compiled.error().message});
    set.set_ = std::make_shared<const regex::RegexSet>(std::move(compiled).value());
    return set;
}

bool GlobSet::matches_any(std::string_view text) const { return set_ && set_->matches_any(text); }

std::vector<std::size_t> GlobSet::matching(std::string_view text) const {
    if (!set_) return {};
    return set_->matching(text);
}

}  // namespace platform::glob

// Rewriting \d \w \s and their negations as Unicode classes. RE2 gives these escapes ASCII
// meanings, but accepts \p{..} classes, so each becomes a class built from Unicode properties.

#include <string>
#include <string_view>

#include "platform/regex/regex.hpp"
#include "unicode_classes.hpp"

namespace platform::regex {
namespace {

// Items that can stand inside a character class.
constexpr std::string_view kDigitItems = "\\p{Nd}";
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}";
// The White_Space property.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

bool is_class_escape(char c) {
    switch (c) {
        case 'd': case 'D': case 'w': case 'W': case 's': case 'S': return true;
        default: return false;
    }
}

// The whole escape that starts at pattern[i] == '\\' and is not a class escape: \Q...\E,
// \p{..} / \pL, \x{..}, or a backslash and one character.
std::size_t other_escape_length(std::string_view pattern, std::size_t i) {
    if (i + 1 >= pattern.size())
        return 1;
    const char c = pattern[i + 1];
    if (c == 'Q') {
        const std::size_t end = pattern.find("\\E", i + 2);
        return end == std::string_view::npos ? pattern.size() - i : end + 2 - i;
    }
    if ((c == 'p' || c == 'P' || c == 'x') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
        const std::size_t end = pattern.find('}', i + 3);
        return end == std::string_view::npos ? pattern.size() - i : end + 1 - i;
    }
    if ((c == 'p' || c == 'P') && i + 2 < pattern.size())
        return 3;
    return 2;
}

// Rewrites the class that starts at pattern[start] == '['; returns the index behind it.
std::size_t rewrite_class(std::string_view pattern, std::size_t start, std::string& out) {
    std::size_t i = start + 1;
    const bool negated = i < pattern.size() && pattern[i] == '^';
    if (negated)
        ++i;
    std::string items;
    std::string alternatives;  // \W and \S inside a positive class
    bool needs_intersection = false;
    bool first = true;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == ']' && !first)
            break;
        first = false;
        if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const std::size_t end = pattern.find(":]", i + 2);
            const std::size_t len = end == std::string_view::npos ? 1 : end + 2 - i;
            items.append(pattern.substr(i, len));
            i += len;
            continue;
        }
        if (c == '\\' && i + 1 < pattern.size() && is_class_escape(pattern[i + 1])) {
            switch (pattern[i + 1]) {
                case 'd': items += kDigitItems; break;
                case 'D': items += "\\P{Nd}"; break;
                case 'w': items += kWordItems; break;
                case 's': items += kSpaceItems; break;
                case 'W':
                case 'S':
                    if (negated) {
                        needs_intersection = true;
                    } else {
                        alternatives += "|[^";
                        alternatives += pattern[i + 1] == 'W' ? kWordItems : kSpaceItems;
                        alternatives += "]";
                    }
                    break;
            }
            i += 2;
            continue;
        }
        const std::size_t len = c == '\\' ? other_escape_length(pattern, i) : 1;
        items.append(pattern.substr(i, len));
        i += len;
    }
    if (i >= pattern.size()) {
        // Unclosed: leave it as written so the engine reports the error on the user's text.
        out.append(pattern.substr(start));
        return pattern.size();
    }
    const std::size_t end = i + 1;  // behind the ']'
    if (needs_intersection) {
        out.append(pattern.substr(start, end - start));  // keeps its ASCII meaning
        return end;
    }
    if (alternatives.empty()) {
        out += negated ? "[^" : "[";
        out += items;
        out += "]";
        return end;
    }
    out += "(?:";
    if (!items.empty()) {
        out += "[";
        out += items;
        out += "]";
    } else {
        alternatives.erase(0, 1);  // the leading '|'
    }
    out += alternatives;
    out += ")";
    return end;
}

}  // namespace

EnginePattern rewrite_for_engine(std::string_view pattern, Boundaries boundaries) {
    EnginePattern result;
    std::string& out = result.text;
    out.reserve(pattern.size() + 64);
    std::size_t engine_groups = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '[') {
            i = rewrite_class(pattern, i, out);
            continue;
        }
        if (c == '(') {
            const std::string_view rest = pattern.substr(i + 1);
            const bool capturing = !rest.starts_with("?") || rest.starts_with("?P<") ||
                                   (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!"));
            if (capturing)
                result.user_groups.push_back(++engine_groups);
            out.push_back(c);
            ++i;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && is_class_escape(pattern[i + 1])) {
            switch (pattern[i + 1]) {
                case 'd': out += kDigitItems; break;
                case 'D': out += "\\P{Nd}"; break;
                case 'w': out += "["; out += kWordItems; out += "]"; break;
                case 'W': out += "[^"; out += kWordItems; out += "]"; break;
                case 's': out += "["; out += kSpaceItems; out += "]"; break;
                case 'S': out += "[^"; out += kSpaceItems; out += "]"; break;
            }
            i += 2;
            continue;
        }
        if (boundaries != Boundaries::Keep && i + 1 < pattern.size() && pattern[i + 1] == 'b') {
            // The empty group records where the \b stood, so the caller can check the Unicode
            // boundary there. One unit, so a quantifier after the \b applies to all of it.
            out += boundaries == Boundaries::MarkAfter ? "(?:\\b())" : "(?:())";
            result.boundary_groups.push_back(++engine_groups);
            i += 2;
            continue;
        }
        const std::size_t len = other_escape_length(pattern, i);
        out.append(pattern.substr(i, len));
        i += len;
    }
    result.engine_groups = engine_groups;
    return result;
}

std::string map_unicode_classes(std::string_view pattern) {
    return rewrite_for_engine(pattern, Boundaries::Keep).text;
}

std::string_view word_class_pattern() {
    static const std::string pattern = "[" + std::string(kWordItems) + "]";
    return pattern;
}

}  // namespace platform::regex

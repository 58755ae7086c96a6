/*
 * Decides whether a URL matches one of a list of wildcard patterns; an empty list allows nothing.
 */
#include "platform/shell/opener.hpp"

namespace platform::shell {

bool scope_matches(std::string_view pattern, std::string_view url) {
    // Greedy wildcard matching with one back-tracking point: linear enough for short patterns.
    size_t p = 0, u = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (u < url.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            star = p;
            resume = u;
        } else if (p < pattern.size() && pattern[p] == url[u]) {
            ++p;
            ++u;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and tries again: "a*bc" on "abxbc" fails
            // at x, then matches the second "bc".
            p = star;
            u = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "a*" accepts "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool scope_allows(std::span<const std::string> scope, std::string_view url) {
    for (const std::string& pattern : scope)
        if (scope_matches(pattern, url))
            return true;
    return false;
}

}  // namespace platform::shell

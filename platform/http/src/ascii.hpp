#pragma once
// Header names compare without regard to ASCII case (RFC 9110).

#include <algorithm>
#include <string_view>

namespace platform::http::detail {

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace platform::http::detail

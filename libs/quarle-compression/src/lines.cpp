/*
 * Splits text into lines and counts them; the count sizes the split's vector in advance.
 */
#include "quarle_compression/lines.hpp"

#include <algorithm>

namespace quarle_compression {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(count_lines(text));
    for_each_line(text, [&](std::string_view line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

std::size_t count_lines(std::string_view text) noexcept {
    if (text.empty()) return 0;
    auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // A final newline ends the last line and starts no new one, so "a" and "b" give 2 with or
    // without it.
    return text.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace quarle_compression

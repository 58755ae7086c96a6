#pragma once
// The line rule every compression step shares: a text is cut after each line feed, a
// carriage return directly before a line feed belongs to the break, and a final line feed
// does not start an empty last line. "" has 0 lines, "a" 1, "a\n" 1, "a\nb" 2, "\n" 1.

#include <cstddef>
#include <string_view>
#include <vector>

namespace quarle_compression {

// The lines of `text`, without their breaks; views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The number of lines split_lines would give, without building them.
std::size_t count_lines(std::string_view text) noexcept;

// Calls fn(line) for each line in order; fn returns false to stop early.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::size_t stop = end;
        if (lf != std::string_view::npos && stop > start && text[stop - 1] == '\r') --stop;
        if (!fn(text.substr(start, stop - start))) return;
        if (lf == std::string_view::npos) return;
        start = lf + 1;
    }
}

}  // namespace quarle_compression

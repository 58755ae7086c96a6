/*
 * Shortens one long text by cutting out its middle, by lines when it has many and by bytes
 * otherwise. The lines are views into the caller's text, copied only when the result is put
 * together.
 */
#include "quarle_agent/tool_result_budget.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quarle_agent {
namespace {

// Must stay above twice kKeptLines, so that head and tail cannot overlap: at 166 lines, 166 - 160
// = 6 are left out.
constexpr std::size_t kLineModeMinLines = 166;
constexpr std::size_t kKeptLines = 80;

// "a\r\nb\n" gives "a" and "b": a final line break adds no empty line, and empty text gives no
// lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string join(std::span<const std::string_view> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Bytes of the form 10xxxxxx continue a UTF-8 character, so the tail starts at the next whole one.
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

std::string cap_tool_result(std::string_view text, std::size_t max) {
    if (max == 0 || text.size() <= max) return std::string(text);
    auto lines = split_lines(text);
    const std::size_t count = lines.size();
    if (count >= kLineModeMinLines) {
        std::span<const std::string_view> all(lines);
        return fmt::format(
            "{}\n\n[... {} lines omitted ({} total). Pipe through `head` or `tail` for specific sections ...]\n\n{}",
            join(all.first(kKeptLines)), count - 2 * kKeptLines, count, join(all.last(kKeptLines)));
    }
    // With `max` 1000 and 5000 ASCII bytes, the head is bytes 0 to 699, the tail starts at 4800
    // and 4100 are left out.
    std::size_t head_end = platform::text::floor_char_boundary(text, max * 70 / 100);
    std::size_t tail_start = ceil_char_boundary(text, text.size() - max * 20 / 100);
    return fmt::format("{}\n\n[... {} chars omitted ...]\n\n{}", text.substr(0, head_end), tail_start - head_end,
                       text.substr(tail_start));
}

}  // namespace quarle_agent

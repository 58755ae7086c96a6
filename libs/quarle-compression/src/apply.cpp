/*
 * Turns raw command output into a shorter text by passing an owned list of lines through the
 * filter's stages in a fixed order. Each stage works on what the previous one left, so line
 * patterns see replaced text and the windows count only lines that survived the line filter. An
 * output rule that fires ends the run with its message, bypassing the later stages and the text
 * for empty results.
 */
#include "quarle_compression/compiled_filter.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quarle_compression/ansi.hpp"
#include "quarle_compression/lines.hpp"

namespace quarle_compression {
namespace {

// Breaks go between lines only: {"a", "b"} gives "a\nb", so a final line feed in the output is not
// restored.
std::string join(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

std::string omitted_marker(std::size_t count) { return fmt::format("... ({} lines omitted)", count); }

}  // namespace

std::string apply(const CompiledFilter& filter, std::string_view output) {
    std::vector<std::string> lines;
    lines.reserve(count_lines(output));
    for_each_line(output, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });

    if (filter.strip_ansi)
        for (auto& line : lines)
            if (line.find('\x1b') != std::string::npos) line = ansi::strip(line);

    // Rules chain: the second rule sees the first one's result. Each line is tested alone, so a
    // pattern cannot span a break here.
    for (const CompiledReplace& rule : filter.replace)
        for (auto& line : lines) line = rule.pattern.replace_all(line, rule.replacement);

    if (!filter.match_output.empty()) {
        const std::string joined = join(lines);
        // The first rule that fires wins; a vetoed one lets the next be tried. Matching the joined
        // text allows patterns across lines.
        for (const CompiledMatchOutput& rule : filter.match_output)
            if (rule.pattern.matches(joined) && !(rule.unless && rule.unless->matches(joined))) return rule.message;
    }

    if (filter.line_filter.kind != LineFilter::None && filter.line_filter.set) {
        const bool keep_matching = filter.line_filter.kind == LineFilter::Keep;
        const auto& set = *filter.line_filter.set;
        // Strip erases lines that match, Keep erases those that do not.
        std::erase_if(lines, [&](const std::string& line) { return set.matches_any(line) != keep_matching; });
    }

    if (filter.truncate_lines_at) {
        const std::size_t n = *filter.truncate_lines_at;
        // A character takes at least one byte, so the byte size rules out short lines without
        // counting.
        for (auto& line : lines)
            if (line.size() > n && platform::text::char_count(line) > n) line = ansi::truncate(line, n);
    }

    // Head and tail windows; `count > h + t` is written so that huge counts cannot overflow.
    const std::size_t count = lines.size();
    const auto& head = filter.head_lines;
    const auto& tail = filter.tail_lines;
    if (head && tail) {
        if (count > *head && count - *head > *tail) {
            // With 10 lines, head 3 and tail 2, five are omitted: the marker takes slot 3, slots 4
            // to 7 go, and six lines remain.
            const std::size_t omitted = count - *head - *tail;
            lines[*head] = omitted_marker(omitted);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*head) + 1,
                        lines.begin() + static_cast<std::ptrdiff_t>(*head + omitted));
        }
    } else if (head) {
        if (count > *head) {
            lines.resize(*head);
            lines.push_back(omitted_marker(count - *head));
        }
    } else if (tail) {
        if (count > *tail) {
            const std::size_t omitted = count - *tail;
            // One omitted line stays as the marker's slot.
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(omitted - 1));
            lines.front() = omitted_marker(omitted);
        }
    }

    if (filter.max_lines && lines.size() > *filter.max_lines) {
        // Window markers count towards the cap, while this notice comes on top: a cap of 60 gives
        // 61 lines.
        const std::size_t truncated = lines.size() - *filter.max_lines;
        lines.resize(*filter.max_lines);
        lines.push_back(fmt::format("... ({} lines truncated)", truncated));
    }

    std::string result = join(lines);
    if (filter.on_empty && platform::text::trim(result).empty()) return *filter.on_empty;
    return result;
}

}  // namespace quarle_compression

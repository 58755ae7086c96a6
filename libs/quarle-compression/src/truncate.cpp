/*
 * Shortens a text to a line budget by keeping its opening lines and, after them, only structural
 * ones such as signatures and imports, with comments marking the gaps. A text within the budget
 * comes back unchanged.
 */
#include "quarle_compression/truncate.hpp"

#include <vector>

#include <fmt/format.h>

#include "builtin_patterns.hpp"
#include "quarle_compression/lines.hpp"
#include "platform/text/utf8.hpp"

namespace quarle_compression {
namespace {

// Expects a trimmed line, because the prefix and brace tests start at its first byte.
bool is_structural(std::string_view t) {
    return patterns::func_signature().matches(t) ||
           patterns::import_pattern().matches(t) || t.starts_with("pub ") ||
           t.starts_with("export ") || t == "}" || t == "{";
}

}  // namespace

std::string smart_truncate(std::string_view text, std::size_t max_lines) {
    const std::size_t total = count_lines(text);
    if (total <= max_lines) return std::string(text);

    const std::size_t half = max_lines / 2;
    // One line is held back for the closing marker. With max_lines 10, the first 5 lines are kept
    // whatever they hold, and reading stops once 9 are kept.
    const std::size_t limit = max_lines == 0 ? 0 : max_lines - 1;
    std::size_t kept = 0;
    bool gap = false;
    std::vector<std::string> out;
    out.reserve(max_lines);

    for_each_line(text, [&](std::string_view line) {
        // The first half of the budget is taken unconditionally.
        if (kept < half || is_structural(platform::text::trim(line))) {
            if (gap) out.push_back(fmt::format("    // ... {} lines omitted", total - kept));
            out.emplace_back(line);
            ++kept;
            gap = false;
        } else {
            gap = true;
        }
        return kept < limit;
    });
    if (gap || kept < total) out.push_back(fmt::format("// ... {} more lines (total: {})", total - kept, total));

    std::string joined;
    std::size_t size = 0;
    for (const auto& line : out) size += line.size() + 1;
    joined.reserve(size);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Feeds go between lines only, so a truncated text has no final one.
        if (i) joined.push_back('\n');
        joined += out[i];
    }
    return joined;
}

}  // namespace quarle_compression

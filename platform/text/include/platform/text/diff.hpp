#pragma once
// Line diff (Myers, linear space) and the unified diff format.
//
// The search has no time limit unless given a budget (`max_cost`, in steps of the search,
// about one per line compared): past it, the ranges not yet matched up are reported whole as
// removed and added lines, so a huge rewrite costs a bounded time and still gives a correct,
// if longer, diff. 0 means no budget.
//
// Lines end after "\n", after "\r\n" or after a lone "\r", and keep their terminator; a last
// piece without one is a line of its own. Two changes separated by at most 2 * context
// unchanged lines share a hunk; a hunk starts and ends with at most `context` unchanged lines.
// Views in the results point into the texts passed in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

inline constexpr std::size_t kDefaultDiffContext = 3;
inline constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

enum class DiffOp : std::uint8_t { Equal, Delete, Insert };

// One step of an edit script: Equal and Delete name an old line, Equal and Insert a new one
// (the other index is where the script stands in that sequence).
struct DiffEdit {
    DiffOp op;
    std::size_t old_index;
    std::size_t new_index;
};

// A shortest edit script turning `old_lines` into `new_lines`, in order.
[[nodiscard]] std::vector<DiffEdit> diff_lines(std::span<const std::string_view> old_lines,
                                               std::span<const std::string_view> new_lines,
                                               std::size_t max_cost = 0);

struct HunkLine {
    DiffOp op;
    std::string_view text;  // with its terminator, if it had one
};

// Ranges as the "@@ -a,b +c,d @@" header shows them: starts count from 1, and an empty range
// starts at the line before it (an empty old file gives 0,0).
struct Hunk {
    std::size_t old_start = 0;
    std::size_t old_count = 0;
    std::size_t new_start = 0;
    std::size_t new_count = 0;
    std::vector<HunkLine> lines;
};

// No hunks when the texts are equal.
[[nodiscard]] std::vector<Hunk> diff_hunks(std::string_view old_text, std::string_view new_text,
                                           std::size_t context = kDefaultDiffContext, std::size_t max_cost = 0);

struct UnifiedDiffOptions {
    std::string_view old_label;  // written as "--- {old_label}"
    std::string_view new_label;  // written as "+++ {new_label}"
    std::size_t context = kDefaultDiffContext;
    std::size_t max_cost = 0;  // 0: no budget
};

// The unified diff of the two texts; "" when they are equal (no header lines either). A line
// without a terminator is followed by "\n\\ No newline at end of file\n".
[[nodiscard]] std::string unified_diff(std::string_view old_text, std::string_view new_text,
                                       const UnifiedDiffOptions& options);

// The same output for hunks computed earlier ("" for none).
[[nodiscard]] std::string format_unified_diff(std::span<const Hunk> hunks, const UnifiedDiffOptions& options);

}  // namespace platform::text

/*
 * Turns two texts into hunks of changed lines and prints them as a unified diff. Control runs one
 * way: unified_diff calls diff_hunks, which splits both texts and has diff_lines build an edit
 * script, and format_unified_diff then writes the hunks out. diff_lines numbers the distinct
 * lines, sets aside those found on one side only, lets MyersDiff flag deletions and insertions
 * among the rest, and merges the flags into one ordered script. Hunks hold views of the lines, not
 * copies, so both texts must outlive them.
 */
#include "platform/text/diff.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace platform::text {
namespace {

// Myers' O(ND) algorithm in its linear-space form: find the middle snake of the remaining
// range, split there, recurse on both halves. Lines are compared as small integers. The result
// is kept as one flag per line (deleted old line / inserted new line), as GNU diff does, and
// turned into an ordered script at the end.
//
// With a budget (max_cost > 0) the searches count their steps; once the count passes the
// budget, every range not yet split is reported whole as deleted and inserted. The result is
// then still a correct script, only no longer the shortest.
class MyersDiff {
public:
    // Keeps references to both lists, so they must outlive this object. Flags start false, meaning
    // unchanged, so a matched line needs no write.
    MyersDiff(const std::vector<int>& a, const std::vector<int>& b, std::size_t max_cost)
        : a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false), max_cost_(max_cost) {}

    void run() { compare(0, a_.size(), 0, b_.size()); }
    const std::vector<bool>& deleted() const { return deleted_; }
    const std::vector<bool>& inserted() const { return inserted_; }

private:
    // Settles the ranges [a0, a1) and [b0, b1). Matching lines at either end are stepped over with
    // their flags left false. With a = 1 2 3 and b = 1 3, the front takes 1, the back takes 3, b
    // is then empty and only 2 is flagged deleted.
    void compare(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) {
            ++a0;
            ++b0;
        }
        while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) {
            --a1;
            --b1;
        }
        if (a0 == a1) {
            std::fill(inserted_.begin() + b0, inserted_.begin() + b1, true);
            return;
        }
        if (b0 == b1) {
            std::fill(deleted_.begin() + a0, deleted_.begin() + a1, true);
            return;
        }
        std::size_t x = 0;
        std::size_t y = 0;
        // False means that no line is shared or that the budget is spent; replacing the whole
        // range is correct in both cases.
        if (!middle_snake(a0, a1, b0, b1, x, y)) {
            std::fill(deleted_.begin() + a0, deleted_.begin() + a1, true);
            std::fill(inserted_.begin() + b0, inserted_.begin() + b1, true);
            return;
        }
        // The recursive calls overwrite the search arrays, so nothing but the split point may be
        // carried past here.
        compare(a0, a0 + x, b0, b0 + y);
        compare(a0 + x, a1, b0 + y, b1);
    }

    // Finds a point (x, y), relative to (a0, b0), on a shortest edit path through the range where
    // the forward and backward searches meet. False when the ranges share nothing.
    bool middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::size_t& split_x,
                      std::size_t& split_y) {
        const long n = static_cast<long>(a1 - a0);
        const long m = static_cast<long>(b1 - b0);
        // A shortest script has at most n + m edits and each search covers half, so max_d rounds
        // are enough. For n = 5 and m = 2, max_d is 4 and the arrays hold 10 entries, with
        // diagonal 0 at index 4.
        const long max_d = (n + m + 1) / 2;
        const long offset = max_d;
        const long length = 2 * max_d + 2;
        // An entry is the furthest x reached on diagonal k = x - y, stored at offset + k; -1 marks
        // a diagonal not reached yet.
        forward_.assign(static_cast<std::size_t>(length), -1);
        backward_.assign(static_cast<std::size_t>(length), -1);
        // This seed makes round 0 start at x = 0: there k equals -d, so the step below takes the
        // entry at offset + 1.
        forward_[offset + 1] = 0;
        backward_[offset + 1] = 0;
        const long delta = n - m;
        // The length of a shortest script is odd exactly when n - m is. If odd, the forward search
        // makes the joining step and tests for the meeting; if even, the backward search does, as
        // it runs second in each round.
        const bool front = (delta % 2) != 0;
        long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
        const int* a = a_.data() + a0;
        const int* b = b_.data() + b0;

        for (long d = 0; d < max_d; ++d) {
            if (max_cost_ != 0) {
                // A round visits up to d + 1 diagonals each way, hence 2d + 2. The count carries
                // over between ranges, so once it is past the budget every later search gives up
                // in its first round. With a budget of 5 and no matches, round 0 brings it to 2
                // and round 1 to 6, which stops the search.
                cost_ += static_cast<std::size_t>(2 * d + 2);
                if (cost_ > max_cost_) return false;
            }
            for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
                const long i1 = offset + k1;
                // Taking the entry of k + 1 keeps x and moves y on, an insertion; taking that of k
                // - 1 plus one moves x on, a deletion. The further one wins, and a tie goes to the
                // deletion.
                long x1 = (k1 == -d || (k1 != d && forward_[i1 - 1] < forward_[i1 + 1])) ? forward_[i1 + 1]
                                                                                         : forward_[i1 - 1] + 1;
                long y1 = x1 - k1;
                const long x1_from = x1;
                while (x1 < n && y1 < m && a[x1] == b[y1]) {
                    ++x1;
                    ++y1;
                }
                cost_ += static_cast<std::size_t>(x1 - x1_from);
                forward_[i1] = x1;
                if (x1 > n) {
                    k1_end += 2;  // ran off the right edge
                } else if (y1 > m) {
                    k1_start += 2;  // ran off the bottom edge
                } else if (front) {
                    // Backward diagonals count from the far corner, so k1 there is delta - k1.
                    // Lopsided ranges need the bounds check: n = 10 and m = 1 give offset 6, delta
                    // 9 and length 14, so k1 = 0 maps to index 15.
                    const long i2 = offset + delta - k1;
                    if (i2 >= 0 && i2 < length && backward_[i2] != -1 && x1 >= n - backward_[i2]) {
                        split_x = static_cast<std::size_t>(x1);
                        split_y = static_cast<std::size_t>(y1);
                        return true;
                    }
                }
            }
            for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
                const long i2 = offset + k2;
                long x2 = (k2 == -d || (k2 != d && backward_[i2 - 1] < backward_[i2 + 1])) ? backward_[i2 + 1]
                                                                                           : backward_[i2 - 1] + 1;
                long y2 = x2 - k2;
                const long x2_from = x2;
                // x2 and y2 count lines from the back, so x2 = 0 looks at a[n - 1].
                while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
                    ++x2;
                    ++y2;
                }
                cost_ += static_cast<std::size_t>(x2 - x2_from);
                backward_[i2] = x2;
                if (x2 > n) {
                    k2_end += 2;
                } else if (y2 > m) {
                    k2_start += 2;
                } else if (!front) {
                    const long i1 = offset + delta - k2;
                    if (i1 >= 0 && i1 < length && forward_[i1] != -1) {
                        const long x1 = forward_[i1];
                        // The split is the forward search's end point here too, so y comes from
                        // its diagonal.
                        const long y1 = x1 - (i1 - offset);
                        if (x1 >= n - x2) {
                            split_x = static_cast<std::size_t>(x1);
                            split_y = static_cast<std::size_t>(y1);
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<bool> deleted_;
    std::vector<bool> inserted_;
    std::vector<long> forward_;
    std::vector<long> backward_;
    std::size_t max_cost_;
    std::size_t cost_ = 0;
};

// A range of one line shows only its number.
void append_range(std::string& out, std::size_t start, std::size_t count) {
    // A count of 0 is still written, as in "0,0".
    if (count == 1)
        fmt::format_to(std::back_inserter(out), "{}", start);
    else
        fmt::format_to(std::back_inserter(out), "{},{}", start, count);
}

// A lone "\r" counts too, in step with split_lines, so no marker follows such a line.
bool has_terminator(std::string_view line) {
    return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

}  // namespace

// No piece is ever empty: "a\r\nb\rc" gives "a\r\n", "b\r" and "c", "a\n" gives one line and ""
// gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        } else if (text[i] == '\r') {
            // Stepping over the "\n" keeps "\r\n" one terminator; otherwise it would become a line
            // of its own.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::vector<DiffEdit> diff_lines(std::span<const std::string_view> old_lines,
                                 std::span<const std::string_view> new_lines, std::size_t max_cost) {
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(old_lines.size() + new_lines.size());
    // Both calls share `ids`, so equal lines get the same number on either side. Numbers run from
    // 0 without gaps, which lets in_a and in_b be indexed by them. The terminator is part of the
    // key: "a" and "a\n" are different lines.
    auto to_ids = [&ids](std::span<const std::string_view> lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (std::string_view line : lines)
            out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> a = to_ids(old_lines);
    const std::vector<int> b = to_ids(new_lines);

    // A line that occurs on one side only is a change in every shortest script, so it is left
    // out of the search: texts with little in common then cost next to nothing, and the result
    // is still minimal.
    std::vector<std::uint8_t> in_a(ids.size(), 0), in_b(ids.size(), 0);
    for (int id : a)
        in_a[id] = 1;
    for (int id : b)
        in_b[id] = 1;
    std::vector<int> a_kept, b_kept;
    // Entry k is the place of kept line k in the full list, needed to carry its flag back after
    // the search.
    std::vector<std::size_t> a_index, b_index;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (in_b[a[i]]) {
            a_kept.push_back(a[i]);
            a_index.push_back(i);
        }
    for (std::size_t j = 0; j < b.size(); ++j)
        if (in_a[b[j]]) {
            b_kept.push_back(b[j]);
            b_index.push_back(j);
        }
    MyersDiff diff(a_kept, b_kept, max_cost);
    diff.run();
    // Lines left out of the search stay true, as changes; kept lines take the flag the search gave
    // them. Old A X B against new A Y B keeps A and B, which match, so X is deleted and Y
    // inserted.
    std::vector<bool> deleted(a.size(), true), inserted(b.size(), true);
    for (std::size_t k = 0; k < a_kept.size(); ++k)
        deleted[a_index[k]] = diff.deleted()[k];
    for (std::size_t k = 0; k < b_kept.size(); ++k)
        inserted[b_index[k]] = diff.inserted()[k];

    std::vector<DiffEdit> script;
    script.reserve(std::max(a.size(), b.size()));
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        // Deletions are tested first, so a replaced block lists its old lines before its new ones.
        // For A X B against A Y B the steps are Equal 0,0, Delete 1,1, Insert 2,1 and Equal 2,2.
        if (i < a.size() && deleted[i]) {
            script.push_back({DiffOp::Delete, i++, j});
        } else if (j < b.size() && inserted[j]) {
            script.push_back({DiffOp::Insert, i, j++});
        } else {
            // Unflagged lines pair up one to one and in order on both sides; advancing both
            // indexes together relies on that.
            script.push_back({DiffOp::Equal, i++, j++});
        }
    }
    return script;
}

std::vector<Hunk> diff_hunks(std::string_view old_text, std::string_view new_text, std::size_t context,
                             std::size_t max_cost) {
    const std::vector<std::string_view> old_lines = split_lines(old_text);
    const std::vector<std::string_view> new_lines = split_lines(new_text);
    const std::vector<DiffEdit> script = diff_lines(old_lines, new_lines, max_cost);

    std::vector<Hunk> hunks;
    const std::size_t size = script.size();
    std::size_t pos = 0;
    while (pos < size) {
        while (pos < size && script[pos].op == DiffOp::Equal)
            ++pos;
        if (pos == size)
            break;
        // [pos, change_end) runs from the hunk's first change to its last; it takes in every
        // further change that follows within 2 * context unchanged lines.
        std::size_t change_end = pos;
        // With context 3, a gap of 6 unchanged lines is taken in and one of 7 ends the hunk.
        // Unchanged lines that run to the end of the script are not taken in here, however few.
        for (;;) {
            while (change_end < size && script[change_end].op != DiffOp::Equal)
                ++change_end;
            std::size_t next = change_end;
            while (next < size && script[next].op == DiffOp::Equal)
                ++next;
            if (next == size || next - change_end > 2 * context)
                break;
            change_end = next;
        }
        // The min keeps the subtraction from wrapping near the top. The start can't reach into the
        // previous hunk: more than 2 * context unchanged lines lie between, and that hunk took
        // only `context` of them.
        const std::size_t first = pos - std::min(pos, context);
        const std::size_t last = std::min(size, change_end + context);

        Hunk hunk;
        hunk.old_start = script[first].old_index;
        hunk.new_start = script[first].new_index;
        hunk.lines.reserve(last - first);
        for (std::size_t e = first; e < last; ++e) {
            const DiffEdit& edit = script[e];
            switch (edit.op) {
                case DiffOp::Equal:
                    hunk.lines.push_back({DiffOp::Equal, old_lines[edit.old_index]});
                    ++hunk.old_count;
                    ++hunk.new_count;
                    break;
                case DiffOp::Delete:
                    hunk.lines.push_back({DiffOp::Delete, old_lines[edit.old_index]});
                    ++hunk.old_count;
                    break;
                case DiffOp::Insert:
                    hunk.lines.push_back({DiffOp::Insert, new_lines[edit.new_index]});
                    ++hunk.new_count;
                    break;
            }
        }
        // Header numbers count from 1; an empty range names the line before it.
        hunk.old_start += hunk.old_count == 0 ? 0 : 1;
        hunk.new_start += hunk.new_count == 0 ? 0 : 1;
        hunks.push_back(std::move(hunk));
        pos = last;
    }
    return hunks;
}

std::string format_unified_diff(std::span<const Hunk> hunks, const UnifiedDiffOptions& options) {
    std::string out;
    if (hunks.empty())
        return out;
    fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", options.old_label, options.new_label);
    for (const Hunk& hunk : hunks) {
        out += "@@ -";
        append_range(out, hunk.old_start, hunk.old_count);
        out += " +";
        append_range(out, hunk.new_start, hunk.new_count);
        out += " @@\n";
        for (const HunkLine& line : hunk.lines) {
            out.push_back(line.op == DiffOp::Equal ? ' ' : line.op == DiffOp::Delete ? '-' : '+');
            out += line.text;
            // The text brings its own terminator, so a line break is added only where that is
            // missing. Old "a" against new "a\n" prints "-a", the marker on its own line, then
            // "+a".
            if (!has_terminator(line.text)) {
                out.push_back('\n');
                out += kNoNewlineMarker;
                out.push_back('\n');
            }
        }
    }
    return out;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, const UnifiedDiffOptions& options) {
    const std::vector<Hunk> hunks = diff_hunks(old_text, new_text, options.context, options.max_cost);
    return format_unified_diff(hunks, options);
}

}  // namespace platform::text

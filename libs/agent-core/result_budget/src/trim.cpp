/*
 * Cuts long strings and arrays to a cost allowance and puts a marker where the middle was.
 * trim_fields collects the long values of a JSON result, shares the allowance among them and hands
 * each one to trim_text or trim_list. These write the uncut value to the Spill first, because the
 * marker needs the line at which that section starts. parse_markers reads the same wording back,
 * so marker_text and the parser must change together.
 */
#include "agent_core/result_budget/trim.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::result_budget {
namespace {

using platform::text::decode_char;
using platform::text::decode_char_before;

constexpr std::string_view kMarkerOpen = "[\xE2\x80\xA6 ";  // "[… "
constexpr std::string_view kCaptureCut = "bytes omitted from the middle of the output";
constexpr std::uint64_t kMinMiddleCost = 300;
constexpr std::uint64_t kMaxLimit = 2000;

// Must charge the same as text_cost, since the windows are walked with one and the remaining parts
// are measured with the other.
std::uint64_t char_cost(std::string_view text, std::size_t pos, std::size_t length) {
    switch (text[pos]) {
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\\':
        return 2;
    default:
        return length;
    }
}

std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The space left for head and tail once the marker's share is taken.
std::pair<std::uint64_t, std::uint64_t> windows(std::uint64_t allowance) {
    // The test comes before the subtraction because allowance - 300 would wrap below 300. An
    // allowance of 1000 leaves 700, split into 210 for the head and 490 for the tail; up to 500
    // the split stays at 60 and 140.
    const std::uint64_t avail = allowance < 300 ? 200 : std::max<std::uint64_t>(200, allowance - 300);
    const std::uint64_t head = avail * 30 / 100;
    return {head, avail - head};
}

// Suggests how many lines to read back so that one read costs about half the allowance. A middle
// of 40000 over 500 lines costs 80 a line, so an allowance of 8000 gives 4000 / 80 = 50. lines
// must not be 0.
std::uint64_t read_limit(std::uint64_t middle_cost, std::uint64_t lines, std::uint64_t allowance) {
    const std::uint64_t per_line = std::max<std::uint64_t>(1, middle_cost / lines);
    const std::uint64_t half = allowance / 2;
    if (half < per_line) return 1;
    return std::min({half / per_line, lines, kMaxLimit});
}

std::uint64_t count_newlines(std::string_view text) { return static_cast<std::uint64_t>(std::ranges::count(text, '\n')); }

// "/items/0/text" becomes "items.0.text", and the empty pointer of the root becomes "result".
std::string section_label(std::string_view pointer) {
    while (pointer.starts_with('/')) pointer.remove_prefix(1);
    std::string label(pointer);
    std::ranges::replace(label, '/', '.');
    return label.empty() ? std::string("result") : label;
}

}  // namespace

std::optional<std::uint64_t> Spill::add_section(std::string_view label, std::string_view body) {
    if (!file_) return std::nullopt;
    std::string text = fmt::format("=== {} ===\n", label);
    text += body;
    if (!body.ends_with('\n')) text += '\n';
    // lines_ counts what is already written, so the header is line lines_ + 1 and the body starts
    // one later. In a new file the body starts at 2; after a body of two lines the next one starts
    // at 5.
    const std::uint64_t start = lines_ + 2;
    if (!write_all(text)) return std::nullopt;
    lines_ += count_newlines(text);
    return start;
}

// A piece must hold no line feed of its own, or the line numbers trim_list derives from element
// indexes would shift. JSON text meets this, as line feeds inside strings are escaped.
std::optional<std::uint64_t> Spill::add_section(std::string_view label, const std::vector<std::string>& lines) {
    if (!file_) return std::nullopt;
    std::string body;
    for (const std::string& line : lines) {
        body += line;
        body += '\n';
    }
    return add_section(label, body);
}

// Needs an open file, which add_section checks first. write may take only part of the bytes, so
// the loop goes on with the rest.
bool Spill::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_->file.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, since trying again could loop forever. Dropping the
        // file also means the line count, now out of step with what was written, is not used
        // again.
        if (n <= 0) {
            file_.reset();
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string Spill::path_text() const { return file_ ? platform::text::lossy_utf8(file_->path.native()) : std::string(); }

// Adding 3 before dividing rounds up: 5 characters give 2 tokens and an empty text gives 0.
std::uint64_t token_estimate(std::string_view text) { return (platform::text::char_count(text) + 3) / 4; }

std::uint64_t text_cost(std::string_view text) {
    std::uint64_t cost = text.size();
    for (char c : text)
        if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\') ++cost;
    return cost;
}

// "a\nb" and "a\nb\n" both have 2 lines, and an empty text has 0.
std::uint64_t text_lines(std::string_view text) {
    return count_newlines(text) + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

std::string marker_text(std::uint64_t lines, std::uint64_t tokens) {
    return fmt::format("{}{} lines / ~{} tokens omitted]", kMarkerOpen, lines, tokens);
}

std::string marker_text(std::uint64_t lines, std::uint64_t tokens, std::string_view path, std::uint64_t offset,
                        std::uint64_t limit) {
    return fmt::format("{}{} lines / ~{} tokens omitted; full output: {}; read it with read_file path={} offset={} "
                       "limit={}]",
                       kMarkerOpen, lines, tokens, path, path, offset, limit);
}

// Returns the text unchanged when the two windows cover it or the middle is too cheap to drop. A
// cut can come out longer than the text in odd cases, which is why trim_fields compares sizes
// afterwards.
std::string trim_text(std::string_view text, std::uint64_t allowance, Spill& spill, std::string_view label,
                      const std::optional<std::string>& saved_path) {
    const auto [head_window, tail_window] = windows(allowance);
    const std::size_t n = text.size();

    std::size_t head_end = 0;
    std::uint64_t walked = 0;
    std::optional<std::size_t> after_newline;
    std::uint64_t cost_to_newline = 0;
    while (head_end < n) {
        const std::size_t len = decode_char(text, head_end).length;
        const std::uint64_t c = char_cost(text, head_end, len);
        // Stopping before a character that does not fit keeps the cut on a character boundary, so
        // no UTF-8 sequence is split.
        if (walked + c > head_window) break;
        walked += c;
        head_end += len;
        if (text[head_end - 1] == '\n') {
            after_newline = head_end;
            cost_to_newline = walked;
        }
    }
    if (head_end >= n) return std::string(text);
    // Falls back to the last line end only if that keeps at least half of the walked cost. With
    // one very long line after a short one, the head is cut inside the long line instead.
    if (after_newline && cost_to_newline >= walked / 2) head_end = *after_newline;

    std::size_t tail_start = n;
    std::uint64_t tail_walked = 0;
    while (tail_start > 0) {
        const std::size_t len = decode_char_before(text, tail_start).length;
        const std::uint64_t c = char_cost(text, tail_start - len, len);
        if (tail_walked + c > tail_window) break;
        tail_walked += c;
        tail_start -= len;
    }
    if (tail_start == 0) return std::string(text);
    // The tail moves forward to the next line start under the same half rule. A line feed that
    // ends the text is not used, as nothing would follow it.
    const std::size_t newline = text.find('\n', tail_start);
    if (newline != std::string_view::npos && newline + 1 < n &&
        text_cost(text.substr(newline + 1)) >= tail_walked / 2)
        tail_start = newline + 1;

    // The windows met or crossed, so there is no middle to leave out.
    if (head_end >= tail_start) return std::string(text);
    const std::string_view head = text.substr(0, head_end);
    const std::string_view middle = text.substr(head_end, tail_start - head_end);
    const std::string_view tail = text.substr(tail_start);
    const std::uint64_t middle_cost = text_cost(middle);
    // Dropping so little would hardly pay for the marker. From an allowance of 500 up, the uncut
    // text still fits: head and tail take at most allowance - 300 and the middle less than 300.
    if (middle_cost < kMinMiddleCost) return std::string(text);

    const std::uint64_t lines = std::max<std::uint64_t>(1, text_lines(middle));
    const std::uint64_t tokens = token_estimate(middle);
    std::string marker;
    const std::uint64_t limit = read_limit(middle_cost, lines, allowance);
    // If the capture itself was cut within the head, counting line feeds in the head no longer
    // gives the line in the saved file, so the text is spilled as a section of its own.
    if (saved_path && head.find(kCaptureCut) == std::string_view::npos) {
        marker = marker_text(lines, tokens, *saved_path, 1 + count_newlines(head), limit);
    } else if (const auto start = spill.add_section(label, text)) {
        // The offset names the first omitted line. When the head ends inside a line, it names that
        // line, so the read repeats its beginning instead of missing the rest.
        marker = marker_text(lines, tokens, spill.path_text(), *start + count_newlines(head), limit);
    } else {
        marker = marker_text(lines, tokens);
    }

    std::string out;
    out.reserve(head.size() + marker.size() + tail.size() + 2);
    out += head;
    // The marker gets a line of its own even after a head cut inside a line.
    if (!head.empty() && !head.ends_with('\n')) out += '\n';
    out += marker;
    out += '\n';
    out += tail;
    return out;
}

// With an allowance of 1000 and 40 elements of 49 bytes, the windows of 210 and 490 hold 4 and 9
// elements at 50 each. 27 are omitted, about 331 tokens; in a new file the marker says offset 6
// and limit 10.
bool trim_list(nlohmann::json& array, std::uint64_t allowance, Spill& spill, std::string_view label) {
    if (!array.is_array()) return false;
    const auto [head_window, tail_window] = windows(allowance);
    const std::size_t len = array.size();
    std::vector<std::string> texts;
    texts.reserve(len);
    for (const auto& element : array) texts.push_back(platform::json::dump(element));

    std::size_t head = 0;
    for (std::uint64_t sum = 0; head < len && sum + texts[head].size() + 1 <= head_window; ++head)
        sum += texts[head].size() + 1;
    if (head == len) return false;
    std::size_t tail = 0;
    for (std::uint64_t sum = 0; head + tail < len && sum + texts[len - 1 - tail].size() + 1 <= tail_window; ++tail)
        sum += texts[len - 1 - tail].size() + 1;
    // At least one element stays at each end, even if it is larger than its window. The tail is
    // held to what the head left, so the two never overlap.
    head = std::min(std::max<std::size_t>(head, 1), len);
    tail = std::min(std::max<std::size_t>(tail, 1), len - head);
    if (head + tail >= len) return false;

    const std::size_t omitted = len - head - tail;
    std::uint64_t omitted_bytes = 0;
    for (std::size_t i = head; i < len - tail; ++i) omitted_bytes += texts[i].size();
    const std::uint64_t tokens = (omitted_bytes + 3) / 4;
    const std::uint64_t limit = read_limit(omitted_bytes + omitted, omitted, allowance);
    std::string marker;
    if (const auto start = spill.add_section(label, texts))
        marker = marker_text(omitted, tokens, spill.path_text(), *start + head, limit);
    else
        marker = marker_text(omitted, tokens);

    nlohmann::json cut = nlohmann::json::array();
    // Elements are moved out only now, after the last return that leaves the array uncut; texts
    // already holds their JSON for the spill.
    for (std::size_t i = 0; i < head; ++i) cut.push_back(std::move(array[i]));
    cut.push_back(std::move(marker));
    for (std::size_t i = len - tail; i < len; ++i) cut.push_back(std::move(array[i]));
    array = std::move(cut);
    return true;
}

// Lists values worth cutting, with JSON pointers to reach them later. Below depth 6 nothing is
// visited, though a long string or list at that depth itself still counts.
void collect(const nlohmann::json& value, const std::string& pointer, unsigned depth, std::vector<Candidate>& out) {
    constexpr std::size_t kLongString = 400;
    constexpr std::size_t kLongList = 8;
    constexpr std::size_t kListBytes = 1600;
    constexpr unsigned kMaxDepth = 6;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (platform::text::char_count(s) > kLongString) out.push_back({pointer, s, text_cost(s)});
    } else if (value.is_array()) {
        // An array of 8 or more elements is taken as a whole or not at all, and its elements are
        // not visited. So no candidate lies inside another, and cutting one leaves the pointers of
        // the rest valid.
        if (value.size() >= kLongList) {
            const std::size_t bytes = platform::json::dump(value).size();
            if (bytes > kListBytes) out.push_back({pointer, std::nullopt, bytes});
        } else if (depth < kMaxDepth) {
            for (std::size_t i = 0; i < value.size(); ++i)
                collect(value[i], pointer_push(pointer, std::to_string(i)), depth + 1, out);
        }
    } else if (value.is_object() && depth < kMaxDepth) {
        for (const auto& [key, member] : value.items()) collect(member, pointer_push(pointer, key), depth + 1, out);
    }
}

bool trim_fields(nlohmann::json& value, std::uint64_t allowance, Spill& spill, std::uint64_t text_length) {
    std::vector<Candidate> candidates;
    collect(value, "", 0, candidates);
    if (candidates.empty()) return false;
    std::uint64_t total = 0;
    for (const auto& c : candidates) total += c.size;
    // What is not a candidate must be paid for first. With an allowance of 8000, a text of 20000
    // and candidates of 18000, the other 2000 leave a room of 6000. At least 1000 is shared out
    // even when the rest uses up the allowance.
    std::uint64_t room = std::max<std::uint64_t>(sub_sat(allowance, sub_sat(text_length, total)), 1000);
    // Smallest first, so that what small values leave unused goes to larger ones. For sizes 1000
    // and 17000 and a room of 6000, each share starts at 3000; the first takes 1000 and the second
    // then gets 5000.
    std::ranges::stable_sort(candidates, {}, &Candidate::size);

    bool cut_any = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        const std::uint64_t share = room / (candidates.size() - i);
        if (c.size <= share) {
            room -= c.size;
            continue;
        }
        room = sub_sat(room, share);
        const std::string label = section_label(c.pointer);
        nlohmann::json* target = nullptr;
        try {
            target = &value.at(nlohmann::json::json_pointer(c.pointer));
        } catch (const nlohmann::json::exception&) {
            continue;
        }
        if (c.text) {
            std::optional<std::string> saved;
            if ((c.pointer == "/stdout" || c.pointer == "/stderr") && value.is_object()) {
                // A stream whose object also names a saved file, such as stdout_saved_to beside
                // stdout, can point its marker there instead of being written out again.
                const auto it = value.find(c.pointer.substr(1) + "_saved_to");
                if (it != value.end() && it->is_string()) saved = it->get<std::string>();
            }
            std::string cut = trim_text(*c.text, share, spill, label, saved);
            // The marker and its line feeds can outweigh what was removed, so the cut is taken
            // only if it is shorter in bytes.
            if (cut.size() < c.text->size()) {
                *target = std::move(cut);
                cut_any = true;
            }
        } else if (target->is_array() && trim_list(*target, share, spill, label)) {
            cut_any = true;
        }
    }
    return cut_any;
}

// Reads leading digits and returns the number with the text after them; none when there is no
// digit or the number does not fit in 64 bits.
std::optional<std::pair<std::uint64_t, std::string_view>> take_number(std::string_view text) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently into a wrong
        // number.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    return std::pair{value, text.substr(i)};
}

std::vector<Marker> parse_markers(std::string_view text) {
    std::vector<Marker> out;
    for (std::size_t at = text.find(kMarkerOpen); at != std::string_view::npos; at = text.find(kMarkerOpen, at)) {
        // Moving past the opening before any check makes sure a malformed marker is skipped and
        // the search goes on.
        at += kMarkerOpen.size();
        std::string_view rest = text.substr(at);
        const auto lines = take_number(rest);
        if (!lines || !lines->second.starts_with(" lines / ~")) continue;
        // 10 is the length of " lines / ~" and 15 below that of " tokens omitted"; both must
        // follow the wording in marker_text.
        const auto tokens = take_number(lines->second.substr(10));
        if (!tokens || !tokens->second.starts_with(" tokens omitted")) continue;
        rest = tokens->second.substr(15);
        Marker marker{std::nullopt, lines->first, tokens->first};
        constexpr std::string_view kFull = "; full output: ";
        if (rest.starts_with(kFull)) {
            rest.remove_prefix(kFull.size());
            // Without the closing phrase the path stays empty, yet the marker still counts with
            // its lines and tokens.
            if (const auto end = rest.find("; read it with"); end != std::string_view::npos)
                marker.path = std::string(rest.substr(0, end));
        }
        out.push_back(std::move(marker));
    }
    return out;
}

bool has_markers(std::string_view text) {
    // Cheap first look: most results hold no marker opening at all.
    return text.find(kMarkerOpen) != std::string_view::npos && !parse_markers(text).empty();
}

std::string pointer_push(std::string_view pointer, std::string_view segment) {
    std::string out(pointer);
    out += '/';
    // Escapes as JSON Pointer requires, so a key with a slash is not read as two steps: "a/b~c" is
    // added as "/a~1b~0c".
    for (char c : segment) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

}  // namespace agent_core::result_budget

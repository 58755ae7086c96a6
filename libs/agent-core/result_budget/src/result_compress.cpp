/*
 * Rewrites long command output into a shorter form picked by its content. compress sends text that
 * opens with a git diff header to diff_form alone; other text is tried as a JSON table first and
 * as a log second. Each form builds its result from the whole input, and compress then drops it if
 * it saves too little. The helpers share no changing state, only two patterns compiled on first
 * use.
 */
#include "agent_core/result_budget/result_compress.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/regex/regex.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::result_compress {
namespace {

using platform::regex::Regex;

constexpr std::size_t kMinRecords = 20;
constexpr std::size_t kMinLogLines = 100;
constexpr std::size_t kLogHead = 5;
constexpr std::size_t kLogTail = 20;
constexpr std::size_t kAfterTrouble = 2;

// The views point into text, which must outlive them. A text with n line feeds gives n + 1 pieces,
// so a closing line feed yields a last empty piece and an empty text yields one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

Regex compiled(const char* pattern, bool case_insensitive) {
    platform::regex::RegexOptions options;
    options.unicode_classes = true;
    options.case_insensitive = case_insensitive;
    auto r = Regex::compile(pattern, options);
    if (!r.has_value()) std::abort();  // fixed patterns: a failure is a build fault
    return std::move(*r);
}

const Regex& entry_pattern() {
    static const Regex re = compiled(R"(^\[?\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d)", false);
    return re;
}

const Regex& trouble_pattern() {
    // Case is ignored, so ERROR and TypeError both match. The last branch takes any number from
    // 400 to 599 with a space on both sides, so a size or count may keep a line too; that costs
    // room but loses nothing.
    static const Regex re = compiled(
        R"(\b(warn|warning|error|err|fatal|critical|panic|exception|traceback|fail|failed|failure|denied|refused|timeout)\b|[a-z](Error|Exception)\b| [45]\d\d )",
        true);
    return re;
}

// Marks lines in a first pass and writes them in a second, because a change also keeps the line
// before it, which has already been passed. A hunk of 3 context lines, one '-', one '+' and 3
// context lines shrinks from 8 lines to 4.
std::string diff_form(std::string_view text) {
    const auto lines = split_lines(text);
    std::vector<bool> marked(lines.size(), false);
    bool in_hunk = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The headers of the next file come before its first "@@". Leaving the hunk here keeps
        // them whole, and keeps "---" and "+++" from being read as changes.
        if (line.starts_with("diff --git ")) in_hunk = false;
        if (line.starts_with("@@")) {
            marked[i] = true;
            in_hunk = true;
            continue;
        }
        if (!in_hunk) {
            marked[i] = true;
            continue;
        }
        // front() on an empty view is undefined, so empty lines inside a hunk leave here,
        // unmarked.
        if (line.empty()) continue;
        const char first = line.front();
        if (first != '+' && first != '-' && first != '\\') continue;
        marked[i] = true;
        // Only true context lines, which start with a space, are added; neighbouring changes mark
        // themselves.
        if (i > 0 && lines[i - 1].starts_with(' ')) marked[i - 1] = true;
        if (i + 1 < lines.size() && lines[i + 1].starts_with(' ')) marked[i + 1] = true;
    }
    std::string out = "(diff with 1 line of context; hunk headers count the original context)\n";
    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!marked[i]) continue;
        if (!first) out += '\n';
        out += lines[i];
        first = false;
    }
    return out;
}

std::optional<std::string> table_form(std::string_view text) {
    const std::string_view trimmed = platform::text::trim(text);
    if (!trimmed.starts_with('[')) return std::nullopt;
    auto parsed = platform::json::parse(trimmed);
    if (!parsed.has_value() || !parsed->is_array() || parsed->size() < kMinRecords) return std::nullopt;
    const nlohmann::json& records = *parsed;
    // One element that is not an object rejects the whole table, since it would have no columns to
    // fill.
    for (const auto& r : records)
        if (!r.is_object()) return std::nullopt;

    std::vector<std::string> columns;
    {
        // The sorted copy exists for the binary search alone; columns keeps the order in which
        // keys were first seen, and that order becomes the table's.
        std::vector<std::string> seen_sorted;
        for (const auto& r : records) {
            for (const auto& [key, value] : r.items()) {
                auto at = std::lower_bound(seen_sorted.begin(), seen_sorted.end(), key);
                if (at != seen_sorted.end() && *at == key) continue;
                seen_sorted.insert(at, key);
                columns.push_back(key);
            }
        }
    }
    const nlohmann::json& first = records.front();
    std::vector<std::string> varying;
    nlohmann::json constant = nlohmann::json::object();
    for (const std::string& column : columns) {
        const auto it = first.find(column);
        // A column is constant only if the first record has it and every other record has an equal
        // value. A key missing from one record stays a varying column, so that the gap shows as an
        // empty cell.
        bool same = it != first.end();
        for (std::size_t i = 1; same && i < records.size(); ++i) {
            const auto other = records[i].find(column);
            same = other != records[i].end() && *other == *it;
        }
        if (same)
            constant[column] = *it;
        else
            varying.push_back(column);
    }

    std::string out = fmt::format("{} JSON records as a table (an empty cell means the key is absent).\n", records.size());
    if (!constant.empty()) {
        out += "Same in every record: ";
        platform::json::dump_to(out, constant);
        out += '\n';
    }
    for (std::size_t i = 0; i < varying.size(); ++i) {
        if (i > 0) out += ',';
        const nlohmann::json name = varying[i];
        out += cell(&name);
    }
    for (const auto& r : records) {
        out += '\n';
        for (std::size_t i = 0; i < varying.size(); ++i) {
            if (i > 0) out += ',';
            const auto it = r.find(varying[i]);
            out += cell(it == r.end() ? nullptr : &*it);
        }
    }
    return out;
}

std::optional<std::string> log_form(std::string_view text) {
    auto lines = split_lines(text);
    // A closing line feed ends the last line; it does not start another.
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    if (lines.size() < kMinLogLines) return std::nullopt;
    std::vector<bool> entry(lines.size());
    std::size_t entries = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        entry[i] = entry_pattern().matches(lines[i]);
        entries += entry[i];
    }
    // At least 80 percent of the lines must open with a date and time: 100 lines need 80 such
    // entries.
    if (entries * 100 < lines.size() * 80) return std::nullopt;

    std::vector<bool> marked(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines without a timestamp are kept because they continue an entry, as a stack trace
        // does. The tail test adds to i instead of subtracting from the size, which keeps unsigned
        // arithmetic from wrapping.
        if (i < kLogHead || i + kLogTail >= lines.size() || !entry[i]) marked[i] = true;
        if (entry[i] && trouble_pattern().matches(lines[i])) {
            // In 1000 plain entries with one error at index 500, indexes 0 to 4, 500 to 502 and
            // 980 to 999 stay, with gaps of 495 and 477 routine lines.
            for (std::size_t j = i; j <= i + kAfterTrouble && j < lines.size(); ++j) marked[j] = true;
        }
    }
    std::string out = "(log: the first and last lines, and every warning and error)\n";
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!marked[i]) {
            ++skipped;
            continue;
        }
        if (skipped > 0) out += fmt::format("... {} routine lines\n", skipped);
        skipped = 0;
        out += lines[i];
        out += '\n';
    }
    // No count is pending here, because the tail lines are always marked and the last of them has
    // reset skipped.
    return out;
}

}  // namespace

std::string cell(const nlohmann::json* value) {
    if (value == nullptr) return {};
    if (value->is_string()) {
        const std::string& s = value->get_ref<const std::string&>();
        // A string that would parse as JSON is quoted, so the text "12" cannot be taken for the
        // number 12. Separators, quotes and line breaks also force quoting, since they would break
        // the row.
        const bool plain = !s.empty() && s.find_first_of(",\"\r\n") == std::string::npos &&
                           !platform::json::parse(s).has_value();
        if (plain) return s;
    }
    return platform::json::dump(*value);
}

std::optional<std::string> compress(std::string_view text) {
    if (text.size() < kMinBytes) return std::nullopt;
    std::optional<std::string> form;
    if (text.starts_with("diff --git ")) {
        form = diff_form(text);
    } else {
        form = table_form(text);
        if (!form) form = log_form(text);
    }
    // The factors come to 60 / 100, so a text of 4000 bytes needs a form of at most 2400.
    if (!form || form->size() > text.size() * 60 / 4 / 25) return std::nullopt;
    return form;
}

}  // namespace agent_core::result_compress

#pragma once
// Cutting a tool result down to an allowance while keeping the head and the tail of every
// long text or list, cut at line boundaries where that costs little. In the middle a marker
// says how many lines and about how many tokens were left out and, when the whole was saved
// to a spill file, how to read it back with read_file (path, offset and limit in lines).
// Allowances are costs: a character costs what it takes inside a JSON string (2 for tab, line
// feed, carriage return, quote and backslash; its UTF-8 length otherwise).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_sandbox/spill_file.hpp"

namespace agent_core::result_budget {

// One spill file of one bounding call: sections "=== {label} ===\n{body}\n", lines counted
// from 1. Without a file (spill off, or the file could not be made) nothing is written.
class Spill {
public:
    Spill() = default;
    explicit Spill(agent_sandbox::SpillFile file) : file_(std::move(file)) {}

    // The line on which the body starts, or none when the section was not written. A write
    // error closes the file: that section and every later one are not written.
    std::optional<std::uint64_t> add_section(std::string_view label, std::string_view body);
    // Sections given as several pieces (an array, one element a line).
    std::optional<std::uint64_t> add_section(std::string_view label, const std::vector<std::string>& lines);

    bool is_open() const { return file_.has_value(); }
    // The file's path as text (invalid UTF-8 replaced); empty without a file.
    std::string path_text() const;

private:
    bool write_all(std::string_view bytes);

    std::optional<agent_sandbox::SpillFile> file_;
    std::uint64_t lines_ = 0;
};

struct Marker {
    std::optional<std::string> path;
    std::uint64_t lines = 0;
    std::uint64_t tokens = 0;

    bool operator==(const Marker&) const = default;
};

struct Candidate {
    std::string pointer;
    std::optional<std::string> text;
    std::uint64_t size = 0;
};

// Characters divided by 4, rounded up.
std::uint64_t token_estimate(std::string_view text);
// The JSON-string cost of `text`.
std::uint64_t text_cost(std::string_view text);
// Lines of a text: line feeds, plus one for a last line without one.
std::uint64_t text_lines(std::string_view text);

std::string marker_text(std::uint64_t lines, std::uint64_t tokens);
std::string marker_text(std::uint64_t lines, std::uint64_t tokens, std::string_view path, std::uint64_t offset,
                        std::uint64_t limit);

std::string trim_text(std::string_view text, std::uint64_t allowance, Spill& spill, std::string_view label,
                      const std::optional<std::string>& saved_path);
// Cuts `array` in place; whether elements were left out.
bool trim_list(nlohmann::json& array, std::uint64_t allowance, Spill& spill, std::string_view label);
void collect(const nlohmann::json& value, const std::string& pointer, unsigned depth, std::vector<Candidate>& out);
// Cuts the candidates of `value` in place; whether anything was cut.
bool trim_fields(nlohmann::json& value, std::uint64_t allowance, Spill& spill, std::uint64_t text_length);

std::vector<Marker> parse_markers(std::string_view text);
bool has_markers(std::string_view text);
std::optional<std::pair<std::uint64_t, std::string_view>> take_number(std::string_view text);
std::string pointer_push(std::string_view pointer, std::string_view segment);

}  // namespace agent_core::result_budget

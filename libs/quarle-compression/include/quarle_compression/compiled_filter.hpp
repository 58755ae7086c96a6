#pragma once
// A command-output filter compiled from a rule file: which command lines it serves and how
// it reduces their output. Immutable once built; any number of threads may apply it at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.hpp"

namespace quarle_compression {

struct CompiledReplace {
    platform::regex::Regex pattern;
    std::string replacement;  // $1, ${1}, $name, ${name} and $$ are expanded per match
};

struct CompiledMatchOutput {
    std::string message;  // the whole result when the rule fires
    platform::regex::Regex pattern;
    std::optional<platform::regex::Regex> unless;  // a match here vetoes the rule
};

struct LineFilter {
    enum Kind : std::uint8_t { None, Strip, Keep };
    Kind kind = None;
    std::optional<platform::regex::RegexSet> set;  // present for Strip and Keep
};

struct CompiledFilter {
    std::string name;
    platform::regex::Regex match_command;
    bool strip_ansi = false;
    std::vector<CompiledReplace> replace;
    std::vector<CompiledMatchOutput> match_output;
    LineFilter line_filter;
    std::optional<std::size_t> truncate_lines_at;
    std::optional<std::size_t> head_lines;
    std::optional<std::size_t> tail_lines;
    std::optional<std::size_t> max_lines;
    std::optional<std::string> on_empty;
};

// `output` reduced by `filter`: lines, ANSI removal, replacements, short-circuit messages,
// line filter, line cutting, head/tail windows, line cap, then the text for an empty result.
std::string apply(const CompiledFilter& filter, std::string_view output);

}  // namespace quarle_compression

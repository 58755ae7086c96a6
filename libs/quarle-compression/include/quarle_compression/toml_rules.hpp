#pragma once
// Rule files: TOML texts declaring command-output filters, and their compilation.
//
//   schema_version = 1
//   [filters.git-log]
//   match_command = '^git\s+log'
//   strip_lines_matching = ['^Author:', '^\s*$']
//   max_lines = 60
//
// Reading is strict: a filter or rule key outside the declared ones fails the whole file.
// A filter or rule may also be written as an array holding its values in declared order.
// Patterns use Unicode \d \w \s; ^ and $ anchor at the ends of the tested text unless a
// pattern turns on (?m).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"
#include "quarle_compression/compiled_filter.hpp"

namespace quarle_compression::toml_rules {

struct ReplaceRule {
    std::string pattern;
    std::string replacement;
};

struct MatchOutputRule {
    std::string pattern;
    std::string message;
    std::optional<std::string> unless;
};

// One [filters.NAME] table; fields in their declared order (the positional form's order).
struct FilterDef {
    std::optional<std::string> description;
    std::string match_command;
    bool strip_ansi = false;
    std::vector<ReplaceRule> replace;
    std::vector<MatchOutputRule> match_output;
    std::vector<std::string> strip_lines_matching;
    std::vector<std::string> keep_lines_matching;
    std::optional<std::size_t> truncate_lines_at;
    std::optional<std::size_t> head_lines;
    std::optional<std::size_t> tail_lines;
    std::optional<std::size_t> max_lines;
    std::optional<std::string> on_empty;
};

struct RuleFile {
    std::uint32_t schema_version = 0;
    std::map<std::string, FilterDef> filters;  // by name, in ascending byte order
};

struct RuleError {
    enum class Kind : std::uint8_t {
        TomlParse,                   // detail: the TOML reader's text
        UnsupportedSchemaVersion,    // version
        MutuallyExclusive,
        InvalidMatchCommand,         // detail: the regex engine's text
        InvalidReplace,              // pattern, detail
        InvalidMatchOutput,          // pattern, detail
        InvalidMatchOutputUnless,    // pattern, detail
        InvalidStripLinesMatching,   // detail
        InvalidKeepLinesMatching,    // detail
    };
    Kind kind = Kind::TomlParse;
    std::string file;     // the file label, for the two whole-file kinds
    std::string pattern;
    std::string detail;
    std::uint32_t version = 0;
};
// The fixed display text, e.g. "TOML parse error in git: ..." or
// "invalid match_command regex: missing ): (ab".
std::string to_string(const RuleError& error);

// Reads the text into a RuleFile (no schema check, no compilation). Fails with TomlParse.
mivo::Result<RuleFile, RuleError> read_rule_file(std::string_view label, std::string_view text);

// One filter definition compiled, or the first problem found.
mivo::Result<CompiledFilter, RuleError> compile(std::string_view name, const FilterDef& def);

// The filters of one rule file in ascending name order. A whole-file error (TOML, schema
// version) is returned; a filter that does not compile is left out with the warning
// "compression: filter '{name}' in {label}: {error}".
mivo::Result<std::vector<CompiledFilter>, RuleError> parse_and_compile(std::string_view label, std::string_view text);

}  // namespace quarle_compression::toml_rules

/*
 * Turns the text of a rule file into compiled filters. parse_and_compile reads the file, checks
 * its version and then compiles the definitions one by one; compile() builds the regexes of one
 * definition and stops at the first failure. An error in the file itself is returned to the
 * caller, while a filter that fails to compile is logged as a warning and left out, so its
 * neighbours survive. Both travel as RuleError, which to_string turns into the message text.
 */
#include "quarle_compression/toml_rules.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace quarle_compression::toml_rules {
namespace {

using platform::regex::Regex;
using platform::regex::RegexError;
using platform::regex::RegexOptions;
using platform::regex::RegexSet;

// Every regex in this namespace is compiled with these options, so a character class means the
// same in a match_command as in a line filter.
RegexOptions rule_options() {
    RegexOptions options;
    options.unicode_classes = true;
    return options;
}

RuleError pattern_error(RuleError::Kind kind, std::string pattern, const RegexError& cause) {
    RuleError error;
    error.kind = kind;
    error.pattern = std::move(pattern);
    error.detail = cause.message;
    return error;
}

// One set from all of a non-empty pattern list.
mivo::Result<LineFilter, RuleError> line_set(const std::vector<std::string>& patterns, LineFilter::Kind kind,
                                             RuleError::Kind error_kind) {
    auto set = RegexSet::compile(patterns, rule_options());
    // The error carries no pattern, because it belongs to the list as a whole; to_string prints
    // only the detail for the two line filter kinds.
    if (!set.has_value()) return mivo::fail(pattern_error(error_kind, "", set.error()));
    LineFilter filter;
    filter.kind = kind;
    filter.set.emplace(std::move(set).value());
    return filter;
}

}  // namespace

// Each kind uses only the fields its maker filled in. The file name appears just for the two
// file-level kinds; for the others, parse_and_compile puts the filter's name and the label in
// front.
std::string to_string(const RuleError& e) {
    using Kind = RuleError::Kind;
    switch (e.kind) {
        case Kind::TomlParse: return fmt::format("TOML parse error in {}: {}", e.file, e.detail);
        case Kind::UnsupportedSchemaVersion:
            return fmt::format("unsupported schema_version {} in {} (expected 1)", e.version, e.file);
        case Kind::MutuallyExclusive: return "strip_lines_matching and keep_lines_matching are mutually exclusive";
        case Kind::InvalidMatchCommand: return fmt::format("invalid match_command regex: {}", e.detail);
        case Kind::InvalidReplace: return fmt::format("invalid replace '{}': {}", e.pattern, e.detail);
        case Kind::InvalidMatchOutput: return fmt::format("invalid match_output '{}': {}", e.pattern, e.detail);
        case Kind::InvalidMatchOutputUnless:
            return fmt::format("invalid match_output unless '{}': {}", e.pattern, e.detail);
        case Kind::InvalidStripLinesMatching: return fmt::format("invalid strip_lines_matching: {}", e.detail);
        case Kind::InvalidKeepLinesMatching: return fmt::format("invalid keep_lines_matching: {}", e.detail);
    }
    // The switch has no default label, so compilers that warn about unhandled enumerators can
    // point out a new kind. This return covers values outside the enumeration.
    return e.detail;
}

mivo::Result<CompiledFilter, RuleError> compile(std::string_view name, const FilterDef& def) {
    // A compiled filter holds a single line filter, which either strips or keeps, so it has no
    // room for both lists. The check needs no regex and comes before any is compiled.
    if (!def.strip_lines_matching.empty() && !def.keep_lines_matching.empty()) {
        RuleError error;
        error.kind = RuleError::Kind::MutuallyExclusive;
        return mivo::fail(std::move(error));
    }
    auto match_command = Regex::compile(def.match_command, rule_options());
    if (!match_command.has_value())
        return mivo::fail(pattern_error(RuleError::Kind::InvalidMatchCommand, def.match_command, match_command.error()));

    std::vector<CompiledReplace> replace;
    replace.reserve(def.replace.size());
    for (const ReplaceRule& rule : def.replace) {
        auto pattern = Regex::compile(rule.pattern, rule_options());
        // One bad pattern discards the whole filter, not just its rule, so a filter never runs
        // with only part of its replacements.
        if (!pattern.has_value())
            return mivo::fail(pattern_error(RuleError::Kind::InvalidReplace, rule.pattern, pattern.error()));
        replace.push_back(CompiledReplace{std::move(pattern).value(), rule.replacement});
    }

    std::vector<CompiledMatchOutput> match_output;
    match_output.reserve(def.match_output.size());
    for (const MatchOutputRule& rule : def.match_output) {
        auto pattern = Regex::compile(rule.pattern, rule_options());
        if (!pattern.has_value())
            return mivo::fail(pattern_error(RuleError::Kind::InvalidMatchOutput, rule.pattern, pattern.error()));
        // Stays empty when the rule has no "unless". An "unless" given as an empty string is a
        // different case: it is present, so it is compiled as a pattern.
        std::optional<Regex> unless;
        if (rule.unless) {
            auto compiled = Regex::compile(*rule.unless, rule_options());
            if (!compiled.has_value())
                return mivo::fail(
                    pattern_error(RuleError::Kind::InvalidMatchOutputUnless, *rule.unless, compiled.error()));
            unless = std::move(compiled).value();
        }
        match_output.push_back(CompiledMatchOutput{rule.message, std::move(pattern).value(), std::move(unless)});
    }

    // With both lists empty this stays default-constructed. Otherwise exactly one branch runs,
    // since the check at the top has ruled out two filled lists.
    LineFilter line_filter;
    if (!def.strip_lines_matching.empty()) {
        MIVO_TRY(line_filter, line_set(def.strip_lines_matching, LineFilter::Strip,
                                       RuleError::Kind::InvalidStripLinesMatching));
    } else if (!def.keep_lines_matching.empty()) {
        MIVO_TRY(line_filter, line_set(def.keep_lines_matching, LineFilter::Keep,
                                       RuleError::Kind::InvalidKeepLinesMatching));
    }

    // The counts and on_empty are copied as they were read, so only the patterns and the strip and
    // keep pair can make a definition fail.
    return CompiledFilter{
        .name = std::string(name),
        .match_command = std::move(match_command).value(),
        .strip_ansi = def.strip_ansi,
        .replace = std::move(replace),
        .match_output = std::move(match_output),
        .line_filter = std::move(line_filter),
        .truncate_lines_at = def.truncate_lines_at,
        .head_lines = def.head_lines,
        .tail_lines = def.tail_lines,
        .max_lines = def.max_lines,
        .on_empty = def.on_empty,
    };
}

mivo::Result<std::vector<CompiledFilter>, RuleError> parse_and_compile(std::string_view label,
                                                                       std::string_view text) {
    MIVO_TRY(RuleFile file, read_rule_file(label, text));
    // Checked before compiling, so a version 2 file gives one error and no warnings for its
    // filters. The strict read has already run by then: if such a file also has a filter key
    // unknown here, it fails as a TOML error instead.
    if (file.schema_version != 1) {
        RuleError error;
        error.kind = RuleError::Kind::UnsupportedSchemaVersion;
        error.file = std::string(label);
        error.version = file.schema_version;
        return mivo::fail(std::move(error));
    }
    std::vector<CompiledFilter> filters;
    filters.reserve(file.filters.size());
    for (const auto& [name, def] : file.filters) {  // std::map: ascending byte order
        auto compiled = compile(name, def);
        if (compiled.has_value()) {
            filters.push_back(std::move(compiled).value());
        } else {
            // The call still succeeds without this filter. Three definitions, one with a bad
            // regex, give two filters and one warning, and a file whose definitions all fail gives
            // an empty list.
            log::warn(log::kRulesTarget,
                      fmt::format("compression: filter '{}' in {}: {}", name, label, to_string(compiled.error())));
        }
    }
    return filters;
}

}  // namespace quarle_compression::toml_rules

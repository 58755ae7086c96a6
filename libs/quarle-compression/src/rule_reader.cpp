// Reading a rule file's TOML into RuleFile with the shared strict record reader. Rule-file
// records are stricter than the reader's default: a key outside a filter's or a rule's
// declared ones fails the whole file, naming the key and the accepted keys.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent_types/record.hpp"
#include "agent_types/record_toml.hpp"
#include "quarle_compression/toml_rules.hpp"

namespace agent_types::record {

// These specialisations are declared ahead of the schemas because a specialisation has to be seen
// before any use that would instantiate the primary template. Their bodies come at the end, after
// the key lists and schemas they call.
template <>
struct Codec<quarle_compression::toml_rules::ReplaceRule> {
    static Status read(const Node& n, quarle_compression::toml_rules::ReplaceRule& out);
};
template <>
struct Codec<quarle_compression::toml_rules::MatchOutputRule> {
    static Status read(const Node& n, quarle_compression::toml_rules::MatchOutputRule& out);
};
template <>
struct Codec<quarle_compression::toml_rules::FilterDef> {
    static Status read(const Node& n, quarle_compression::toml_rules::FilterDef& out);
};

}  // namespace agent_types::record

namespace quarle_compression::toml_rules {
namespace {

namespace record = agent_types::record;

// Stops at the first key that is not in the list and reports it at the position of its value. A
// replace rule with the key "patern" gives "unknown field `patern`, expected" and then the
// accepted names.
template <std::size_t N>
record::Status refuse_unknown_keys(const record::Node& node, const std::array<std::string_view, N>& keys) {
    // A node of another kind has no keys to check. It passes here and is left to the schema, which
    // judges its form.
    if (node.kind != record::Node::Kind::Object) return {};
    for (const auto& [key, value] : node.members) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        return mivo::fail(record::ReadError{
            fmt::format("unknown field `{}`, expected {}", key,
                        record::expected_names(std::vector<std::string_view>(keys.begin(), keys.end()))),
            value.where});
    }
    return {};
}

// Each list has to name the same keys as the schema for its type. A field added to a schema but
// not here would be refused before the schema sees it.
constexpr std::array<std::string_view, 2> kReplaceKeys{"pattern", "replacement"};
constexpr std::array<std::string_view, 3> kMatchOutputKeys{"pattern", "message", "unless"};
constexpr std::array<std::string_view, 12> kFilterKeys{
    "description",         "match_command", "strip_ansi", "replace",    "match_output", "strip_lines_matching",
    "keep_lines_matching", "truncate_lines_at", "head_lines", "tail_lines", "max_lines", "on_empty"};

// Both keys are required, so a rule that deletes its matches has to write an empty replacement;
// leaving the key out fails the file.
const record::Schema<ReplaceRule>& replace_schema() {
    static const auto schema = record::Schema<ReplaceRule>("ReplaceRule", 2)
                                   .required("pattern", &ReplaceRule::pattern)
                                   .required("replacement", &ReplaceRule::replacement);
    return schema;
}

// A rule may omit "unless", and compile() then builds it without an exception pattern.
const record::Schema<MatchOutputRule>& match_output_schema() {
    static const auto schema = record::Schema<MatchOutputRule>("MatchOutputRule", 2)
                                   .required("pattern", &MatchOutputRule::pattern)
                                   .required("message", &MatchOutputRule::message)
                                   .field("unless", &MatchOutputRule::unless);
    return schema;
}

// "strip_ansi" to "keep_lines_matching" have defaults, but the counts after them have none,
// so the positional form lists all twelve values.
const record::Schema<FilterDef>& filter_schema() {
    // Only "match_command" is required, since a filter without it could not be chosen for any
    // command. Each entry ties a key to the member that receives its value.
    static const auto schema = record::Schema<FilterDef>("FilterDef", 12)
                                   .field("description", &FilterDef::description)
                                   .required("match_command", &FilterDef::match_command)
                                   .field("strip_ansi", &FilterDef::strip_ansi)
                                   .field("replace", &FilterDef::replace)
                                   .field("match_output", &FilterDef::match_output)
                                   .field("strip_lines_matching", &FilterDef::strip_lines_matching)
                                   .field("keep_lines_matching", &FilterDef::keep_lines_matching)
                                   .field("truncate_lines_at", &FilterDef::truncate_lines_at)
                                   .field("head_lines", &FilterDef::head_lines)
                                   .field("tail_lines", &FilterDef::tail_lines)
                                   .field("max_lines", &FilterDef::max_lines)
                                   .field("on_empty", &FilterDef::on_empty);
    return schema;
}

// The version has to be present, but its value is not judged here: parse_and_compile compares it
// with 1 after the read. The definitions under "filters" are read by the codec for FilterDef,
// where unknown keys are refused again.
const record::Schema<RuleFile>& rule_file_schema() {
    // Other top-level keys are ignored.
    static const auto schema = record::Schema<RuleFile>("RuleFile", 1)
                                   .required("schema_version", &RuleFile::schema_version)
                                   .field("filters", &RuleFile::filters);
    return schema;
}

// Syntax errors and schema errors share this one kind, so a filter without "match_command" is also
// reported as a "TOML parse error" in the labelled file.
RuleError toml_error(std::string_view label, const record::ReadError& cause) {
    RuleError error;
    error.kind = RuleError::Kind::TomlParse;
    error.file = std::string(label);
    error.detail = record::describe(cause);
    return error;
}

}  // namespace

// Works in two stages, from text to a node tree and from the tree to a RuleFile. A failure in
// either gives up the whole file, so one misspelt key in one filter loses its neighbours too.
// Patterns are still plain strings at this point; a bad regex shows up only in compile(), where it
// costs a single filter.
mivo::Result<RuleFile, RuleError> read_rule_file(std::string_view label, std::string_view text) {
    auto root = record::parse_toml_text(text, label);
    if (!root.has_value()) return mivo::fail(toml_error(label, root.error()));
    RuleFile file;
    auto status = rule_file_schema().read(*root, file);
    if (!status.has_value()) return mivo::fail(toml_error(label, status.error()));
    return file;
}

}  // namespace quarle_compression::toml_rules

namespace agent_types::record {

using namespace quarle_compression::toml_rules;

// The key check comes first, so a misspelt "pattern" is reported as an unknown field and not as a
// missing one.
Status Codec<ReplaceRule>::read(const Node& n, ReplaceRule& out) {
    MIVO_TRY_OK(refuse_unknown_keys(n, kReplaceKeys));
    return replace_schema().read(n, out);
}

Status Codec<MatchOutputRule>::read(const Node& n, MatchOutputRule& out) {
    MIVO_TRY_OK(refuse_unknown_keys(n, kMatchOutputKeys));
    return match_output_schema().read(n, out);
}

// The rules nested under "replace" and "match_output" have codecs of their own above, so this
// check covers only the filter's own keys.
Status Codec<FilterDef>::read(const Node& n, FilterDef& out) {
    MIVO_TRY_OK(refuse_unknown_keys(n, kFilterKeys));
    return filter_schema().read(n, out);
}

}  // namespace agent_types::record

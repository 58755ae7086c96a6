// Strict reading of a rule file's TOML into RuleFile: unknown keys, wrong types, missing
// keys and negative counts fail the whole file with a message that names the place.
// Records may be tables or positional arrays (values in declared key order).

#include <toml++/toml.h>

#include <fmt/format.h>

#include <array>
#include <limits>

#include "quarle_compression/toml_rules.hpp"

namespace quarle_compression::toml_rules {
namespace {

// A reading failure: the message and the node it concerns (for line and column).
struct ReadError {
    std::string message;
    toml::source_region where;
};

template <class T>
using Read = mivo::Result<T, ReadError>;

std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("float `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "value";
    }
}

ReadError invalid_type(const toml::node& node, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source()};
}

Read<std::string> read_string(const toml::node& node) {
    if (auto s = node.as_string()) return s->get();
    return mivo::fail(invalid_type(node, "a string"));
}

Read<bool> read_bool(const toml::node& node) {
    if (auto b = node.as_boolean()) return b->get();
    return mivo::fail(invalid_type(node, "a boolean"));
}

Read<std::size_t> read_count(const toml::node& node) {
    auto i = node.as_integer();
    if (!i) return mivo::fail(invalid_type(node, "a non-negative integer"));
    if (i->get() < 0)
        return mivo::fail(ReadError{
            fmt::format("invalid value: integer `{}`, expected a non-negative integer", i->get()), node.source()});
    return static_cast<std::size_t>(i->get());
}

Read<std::vector<std::string>> read_strings(const toml::node& node) {
    auto array = node.as_array();
    if (!array) return mivo::fail(invalid_type(node, "a sequence of strings"));
    std::vector<std::string> out;
    for (const toml::node& element : *array) {
        MIVO_TRY(std::string s, read_string(element));
        out.push_back(std::move(s));
    }
    return out;
}

template <class T, class ReadOne>
Read<std::vector<T>> read_records(const toml::node& node, ReadOne read_one) {
    auto array = node.as_array();
    if (!array) return mivo::fail(invalid_type(node, "a sequence"));
    std::vector<T> out;
    for (const toml::node& element : *array) {
        MIVO_TRY(T record, read_one(element));
        out.push_back(std::move(record));
    }
    return out;
}

// One record type: its name, its keys in declared order, and how many leading values a
// positional array must hold at least.
template <std::size_t N>
struct Shape {
    std::string_view name;
    std::array<std::string_view, N> keys;
    std::size_t required_positional;
};

template <std::size_t N>
std::string expected_keys(const Shape<N>& shape) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", shape.keys[i]);
    return out;
}

// Calls field(index, node) for every value of a table or positional array holding the
// record, and missing(index) for every required key left out of a table.
template <std::size_t N, class Field>
mivo::Result<void, ReadError> visit_record(const toml::node& node, const Shape<N>& shape,
                                           const std::array<bool, N>& required, Field field) {
    if (auto array = node.as_array()) {
        if (array->size() < shape.required_positional || array->size() > N)
            return mivo::fail(ReadError{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                    array->size(), shape.name, N),
                                        node.source()});
        for (std::size_t i = 0; i < array->size(); ++i) {
            MIVO_TRY_OK(field(i, *array->get(i)));
        }
        return {};
    }
    auto table = node.as_table();
    if (!table) return mivo::fail(invalid_type(node, fmt::format("struct {}", shape.name)));
    std::array<bool, N> seen{};
    for (const auto& [key, value] : *table) {
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i)
            if (shape.keys[i] == key.str()) index = i;
        if (index == N)
            return mivo::fail(ReadError{
                fmt::format("unknown field `{}`, expected one of {}", key.str(), expected_keys(shape)), key.source()});
        seen[index] = true;
        MIVO_TRY_OK(field(index, value));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (required[i] && !seen[i])
            return mivo::fail(ReadError{fmt::format("missing field `{}`", shape.keys[i]), node.source()});
    return {};
}

const Shape<2> kReplaceShape{"ReplaceRule", {"pattern", "replacement"}, 2};
const Shape<3> kMatchOutputShape{"MatchOutputRule", {"pattern", "message", "unless"}, 2};
// "strip_ansi" to "keep_lines_matching" have defaults, but the counts after them have none,
// so a positional filter lists all twelve values.
const Shape<12> kFilterShape{"FilterDef",
                             {"description", "match_command", "strip_ansi", "replace", "match_output",
                              "strip_lines_matching", "keep_lines_matching", "truncate_lines_at", "head_lines",
                              "tail_lines", "max_lines", "on_empty"},
                             12};

Read<ReplaceRule> read_replace(const toml::node& node) {
    ReplaceRule rule;
    MIVO_TRY_OK(visit_record(node, kReplaceShape, {true, true},
                             [&](std::size_t i, const toml::node& value) -> mivo::Result<void, ReadError> {
                                 MIVO_TRY(std::string s, read_string(value));
                                 (i == 0 ? rule.pattern : rule.replacement) = std::move(s);
                                 return {};
                             }));
    return rule;
}

Read<MatchOutputRule> read_match_output(const toml::node& node) {
    MatchOutputRule rule;
    MIVO_TRY_OK(visit_record(node, kMatchOutputShape, {true, true, false},
                             [&](std::size_t i, const toml::node& value) -> mivo::Result<void, ReadError> {
                                 MIVO_TRY(std::string s, read_string(value));
                                 if (i == 0) rule.pattern = std::move(s);
                                 else if (i == 1) rule.message = std::move(s);
                                 else rule.unless = std::move(s);
                                 return {};
                             }));
    return rule;
}

Read<FilterDef> read_filter(const toml::node& node) {
    FilterDef def;
    std::array<bool, 12> required{};
    required[1] = true;  // match_command
    auto field = [&](std::size_t i, const toml::node& value) -> mivo::Result<void, ReadError> {
        switch (i) {
            case 0: { MIVO_TRY(def.description, read_string(value)); break; }
            case 1: { MIVO_TRY(def.match_command, read_string(value)); break; }
            case 2: { MIVO_TRY(def.strip_ansi, read_bool(value)); break; }
            case 3: { MIVO_TRY(def.replace, read_records<ReplaceRule>(value, read_replace)); break; }
            case 4: { MIVO_TRY(def.match_output, read_records<MatchOutputRule>(value, read_match_output)); break; }
            case 5: { MIVO_TRY(def.strip_lines_matching, read_strings(value)); break; }
            case 6: { MIVO_TRY(def.keep_lines_matching, read_strings(value)); break; }
            case 7: { MIVO_TRY(def.truncate_lines_at, read_count(value)); break; }
            case 8: { MIVO_TRY(def.head_lines, read_count(value)); break; }
            case 9: { MIVO_TRY(def.tail_lines, read_count(value)); break; }
            case 10: { MIVO_TRY(def.max_lines, read_count(value)); break; }
            default: { MIVO_TRY(def.on_empty, read_string(value)); break; }
        }
        return {};
    };
    MIVO_TRY_OK(visit_record(node, kFilterShape, required, field));
    return def;
}

Read<RuleFile> read_root(const toml::table& root) {
    RuleFile file;
    const toml::node* version = root.get("schema_version");
    if (version == nullptr) return mivo::fail(ReadError{"missing field `schema_version`", root.source()});
    auto integer = version->as_integer();
    if (!integer) return mivo::fail(invalid_type(*version, "an unsigned 32-bit integer"));
    if (integer->get() < 0 || integer->get() > std::numeric_limits<std::uint32_t>::max())
        return mivo::fail(ReadError{
            fmt::format("invalid value: integer `{}`, expected an unsigned 32-bit integer", integer->get()),
            version->source()});
    file.schema_version = static_cast<std::uint32_t>(integer->get());

    if (const toml::node* filters = root.get("filters")) {
        auto table = filters->as_table();
        if (!table) return mivo::fail(invalid_type(*filters, "a table of filters"));
        for (const auto& [name, value] : *table) {
            MIVO_TRY(FilterDef def, read_filter(value));
            file.filters.emplace(std::string(name.str()), std::move(def));
        }
    }
    return file;
}

std::string with_place(std::string_view message, const toml::source_region& where) {
    if (where.begin.line == 0) return std::string(message);
    return fmt::format("{} at line {}, column {}", message, where.begin.line, where.begin.column);
}

RuleError toml_error(std::string_view label, std::string detail) {
    RuleError error;
    error.kind = RuleError::Kind::TomlParse;
    error.file = std::string(label);
    error.detail = std::move(detail);
    return error;
}

}  // namespace

mivo::Result<RuleFile, RuleError> read_rule_file(std::string_view label, std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return mivo::fail(toml_error(label, with_place(e.description(), e.source())));
    }
    auto file = read_root(root);
    if (!file.has_value()) return mivo::fail(toml_error(label, with_place(file.error().message, file.error().where)));
    return std::move(file).value();
}

}  // namespace quarle_compression::toml_rules

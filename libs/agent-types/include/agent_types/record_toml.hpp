#pragma once
// TOML input for the strict record reader (record.hpp): a toml++ table becomes a Node and is
// read by the same declarations as JSON. A TOML record declares its fields exactly like a
// JSON one (a record_schema() overload for its type); only the source differs:
//
//   auto rules = record::read_toml_text<RuleFile>(text, "rules.toml");
//   if (!rules.has_value()) diag("rules", "{}", record::describe(rules.error()));
//
// Mapping: tables are maps (members in ascending key order, as toml++ keeps them), arrays
// are sequences, integers keep their sign, floats, booleans and strings as themselves,
// dates, times and date-times as strings in their TOML form. Every node carries its line
// and column, so describe() points into the file.

#include <string_view>

#include <toml++/toml.h>

#include "agent_types/record.hpp"

namespace agent_types::record {

mivo::Result<Node, ReadError> from_toml(const toml::node& node);
// Parses TOML text (syntax errors come back as a ReadError with toml++'s description and
// position; `source_path` only names the file in toml++'s own messages).
mivo::Result<Node, ReadError> parse_toml_text(std::string_view text, std::string_view source_path = {});

template <Readable T>
mivo::Result<T, ReadError> read_toml(const toml::node& node) {
    MIVO_TRY(Node n, from_toml(node));
    return read<T>(n);
}

template <Readable T>
mivo::Result<T, ReadError> read_toml_text(std::string_view text, std::string_view source_path = {}) {
    MIVO_TRY(Node n, parse_toml_text(text, source_path));
    return read<T>(n);
}

}  // namespace agent_types::record

// The node kinds and fields extraction looks for must exist in the grammars we ship: a
// renamed kind in a grammar update would silently drop every symbol of that kind.
#include <tree_sitter/api.h>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
}

namespace {

struct Grammar {
    const char* name;
    const TSLanguage* language;
    std::vector<std::string_view> named_kinds;  // inner nodes classified and leaves counted
    std::vector<std::string_view> fields;
};

bool has_kind(const TSLanguage* language, std::string_view kind) {
    return ts_language_symbol_for_name(language, kind.data(), static_cast<std::uint32_t>(kind.size()), true) != 0;
}

TEST(Grammars, KnowEveryKindAndFieldExtractionUses) {
    const std::vector<std::string_view> ts_kinds = {
        "class_declaration", "abstract_class_declaration", "interface_declaration", "enum_declaration",
        "type_alias_declaration", "function_declaration", "generator_function_declaration", "function_signature",
        "method_definition", "method_signature", "abstract_method_signature", "variable_declarator", "function_expression",
        "arrow_function", "generator_function", "lexical_declaration", "program", "export_statement", "call_expression",
        "identifier", "type_identifier", "property_identifier", "shorthand_property_identifier"};
    const std::vector<std::string_view> ts_fields = {"name", "value", "function"};
    const Grammar grammars[] = {
        {"rust", tree_sitter_rust(),
         {"mod_item", "struct_item", "union_item", "enum_item", "type_item", "trait_item", "impl_item", "const_item",
          "static_item", "function_item", "function_signature_item", "identifier", "type_identifier",
          "field_identifier"},
         {"name", "type"}},
        {"typescript", tree_sitter_typescript(), ts_kinds, ts_fields},
        {"tsx", tree_sitter_tsx(), ts_kinds, ts_fields},
        {"python", tree_sitter_python(),
         {"class_definition", "function_definition", "assignment", "expression_statement", "module", "identifier"},
         {"name", "left"}},
        {"go", tree_sitter_go(),
         {"type_spec", "type_alias", "interface_type", "struct_type", "const_spec", "function_declaration",
          "method_declaration", "identifier", "type_identifier", "field_identifier"},
         {"name", "type", "receiver"}},
    };
    for (const Grammar& g : grammars) {
        const std::uint32_t abi = ts_language_abi_version(g.language);
        EXPECT_TRUE(abi >= 13 && abi <= 15) << g.name << " ABI " << abi;
        for (std::string_view kind : g.named_kinds)
            EXPECT_TRUE(has_kind(g.language, kind)) << g.name << ": " << kind;
        for (std::string_view field : g.fields)
            EXPECT_NE(ts_language_field_id_for_name(g.language, field.data(), static_cast<std::uint32_t>(field.size())),
                      0)
                << g.name << ": field " << field;
    }
    // "function" is an anonymous keyword in these grammars, and also the named kind some
    // versions use for function expressions; either way the kind must be known.
    EXPECT_NE(ts_language_symbol_for_name(tree_sitter_typescript(), "function", 8, false), 0);
}

}  // namespace

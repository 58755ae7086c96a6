#include "agent_index/extract.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/text/utf8.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
}

namespace agent_index {

void ParserDeleter::operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }

Parser make_parser() { return Parser(ts_parser_new()); }

namespace {

constexpr std::uint32_t kMaxDepth = 160;
constexpr std::size_t kSignatureChars = 200;

const TSLanguage* grammar(Lang lang) {
    switch (lang) {
        case Lang::Rust: return tree_sitter_rust();
        case Lang::TypeScript: return tree_sitter_typescript();
        case Lang::Tsx: return tree_sitter_tsx();
        case Lang::Python: return tree_sitter_python();
        case Lang::Go: return tree_sitter_go();
    }
    return nullptr;
}

using platform::text::trim;

std::uint32_t row_plus_one(std::uint32_t row) {
    return row == std::numeric_limits<std::uint32_t>::max() ? row : row + 1;
}

bool kind_is(TSNode node, std::string_view kind) { return !ts_node_is_null(node) && ts_node_type(node) == kind; }

enum class Scope : std::uint8_t { Inherit, Parent, Stop };

struct Def {
    std::optional<std::string> explicit_parent;
    SymbolKind kind = SymbolKind::Function;
    std::optional<std::string> name;
    Scope scope = Scope::Inherit;
    std::string scope_parent;
};

class Walker {
public:
    Walker(Lang lang, std::string_view source) : lang_(lang), source_(source) {}

    std::string_view text(TSNode node) const {
        const std::uint32_t start = std::min<std::uint32_t>(ts_node_start_byte(node), source_.size());
        const std::uint32_t end = std::min<std::uint32_t>(ts_node_end_byte(node), source_.size());
        return source_.substr(start, end > start ? end - start : 0);
    }

    std::optional<std::string> field_text(TSNode node, std::string_view field) const {
        const TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
        if (ts_node_is_null(child))
            return std::nullopt;
        const std::string_view t = text(child);
        if (!platform::text::is_valid_utf8(t))
            return std::nullopt;
        std::string trimmed(trim(t));
        if (trimmed.empty())
            return std::nullopt;
        return trimmed;
    }

    // Depth first over the whole tree with one cursor. A node deeper than kMaxDepth is not
    // looked at; a leaf of a reference kind counts its identifier; an inner node may declare a
    // symbol and decides the parent and collecting of its children.
    void walk(TSNode root) {
        struct Level {  // for the children of one node on the cursor's path
            int parent_owner = -1;  // the level whose `owned` names their parent; -1: none
            bool collect = true;
            std::optional<std::string> owned;
        };
        static const std::optional<std::string> kNoParent;
        std::vector<Level> levels;  // levels[k]: the children of the node at depth k
        auto parent_of = [&](int owner) -> const std::optional<std::string>& {
            return owner < 0 ? kNoParent : levels[static_cast<std::size_t>(owner)].owned;
        };
        TSTreeCursor cursor = ts_tree_cursor_new(root);
        std::uint32_t depth = 0;
        int owner = -1;
        bool collect = true;
        for (;;) {
            const TSNode node = ts_tree_cursor_current_node(&cursor);
            if (ts_node_child_count(node) == 0) {
                if (is_ref_kind(ts_node_type(node))) {
                    const std::string_view t = text(node);
                    if (t.size() >= 3 && t.size() <= 64 && platform::text::is_valid_utf8(t))
                        ++refs_[t];
                }
            } else {
                const std::optional<std::string>& parent = parent_of(owner);
                std::optional<Def> def;
                if (collect)
                    def = classify(node, parent);
                if (def && def->name) {
                    Symbol symbol;
                    symbol.name = *def->name;
                    symbol.kind = def->kind;
                    symbol.signature = signature(ts_node_start_byte(node));
                    symbol.line = row_plus_one(ts_node_start_point(node).row);
                    symbol.end_line = row_plus_one(ts_node_end_point(node).row);
                    symbol.parent = def->explicit_parent ? def->explicit_parent : parent;
                    symbols_.push_back(std::move(symbol));
                }
                Level level{owner, collect, std::nullopt};
                if (def && def->scope == Scope::Parent) {
                    level.owned = def->scope_parent;
                    level.parent_owner = static_cast<int>(levels.size());
                } else if (def && def->scope == Scope::Stop) {
                    level.collect = false;
                }
                if (depth + 1 <= kMaxDepth && ts_tree_cursor_goto_first_child(&cursor)) {
                    levels.push_back(std::move(level));
                    ++depth;
                    owner = levels.back().parent_owner;
                    collect = levels.back().collect;
                    continue;
                }
            }
            // On to the next sibling, climbing as far as needed.
            for (;;) {
                if (depth == 0) {
                    ts_tree_cursor_delete(&cursor);
                    return;
                }
                if (ts_tree_cursor_goto_next_sibling(&cursor))
                    break;
                (void)ts_tree_cursor_goto_parent(&cursor);
                --depth;
                levels.pop_back();
            }
            owner = levels.back().parent_owner;
            collect = levels.back().collect;
        }
    }

    Extracted finish() {
        Refs refs;
        refs.reserve(refs_.size());
        for (const auto& [name, count] : refs_)
            refs.emplace_back(std::string(name), count);
        if (refs.size() > kMaxRefs) {
            std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second > b.second : a.first < b.first;
            });
            refs.resize(kMaxRefs);
        }
        std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return Extracted{std::move(symbols_), std::move(refs)};
    }

private:
    bool is_ref_kind(std::string_view kind) const {
        switch (lang_) {
            case Lang::Rust:
            case Lang::Go: return kind == "identifier" || kind == "type_identifier" || kind == "field_identifier";
            case Lang::TypeScript:
            case Lang::Tsx:
                return kind == "identifier" || kind == "type_identifier" || kind == "property_identifier" ||
                       kind == "shorthand_property_identifier";
            case Lang::Python: return kind == "identifier";
        }
        return false;
    }

    std::string signature(std::uint32_t start_byte) const {
        const std::size_t at = std::min<std::size_t>(start_byte, source_.size());
        const std::size_t nl = at == 0 ? std::string_view::npos : source_.rfind('\n', at - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t end = source_.find('\n', at);
        if (end == std::string_view::npos)
            end = source_.size();
        std::string line(trim(platform::text::lossy_utf8(source_.substr(begin, end - begin))));
        if (platform::text::char_count(line) > kSignatureChars) {
            line = std::string(platform::text::take_chars(line, kSignatureChars));
            line += "...";
        }
        return line;
    }

    static Def make(SymbolKind kind, std::optional<std::string> name, Scope scope = Scope::Inherit) {
        Def def;
        def.kind = kind;
        def.name = std::move(name);
        def.scope = scope;
        return def;
    }

    static Def parented(SymbolKind kind, std::string name) {
        Def def = make(kind, name, Scope::Parent);
        def.scope_parent = std::move(name);
        return def;
    }

    std::optional<Def> with_name(TSNode node, SymbolKind kind, Scope scope) const {
        auto name = field_text(node, "name");
        if (!name)
            return std::nullopt;
        if (scope == Scope::Parent)
            return parented(kind, std::move(*name));
        return make(kind, std::move(name), scope);
    }

    std::optional<Def> classify(TSNode node, const std::optional<std::string>& parent) const {
        const std::string_view kind = ts_node_type(node);
        const SymbolKind method_if_parented = parent ? SymbolKind::Method : SymbolKind::Function;
        switch (lang_) {
            case Lang::Rust:
                if (kind == "mod_item") {
                    if (field_text(node, "name") == std::optional<std::string>("tests"))
                        return make(SymbolKind::Function, std::nullopt, Scope::Stop);
                    return std::nullopt;
                }
                if (kind == "struct_item" || kind == "union_item")
                    return with_name(node, SymbolKind::Struct, Scope::Inherit);
                if (kind == "enum_item")
                    return with_name(node, SymbolKind::Enum, Scope::Inherit);
                if (kind == "type_item")
                    return with_name(node, SymbolKind::Type, Scope::Inherit);
                if (kind == "trait_item")
                    return with_name(node, SymbolKind::Trait, Scope::Parent);
                if (kind == "impl_item") {
                    auto type = field_text(node, "type");
                    if (!type)
                        return std::nullopt;
                    std::string cut(trim(std::string_view(*type).substr(0, type->find('<'))));
                    Def def = make(SymbolKind::Struct, std::nullopt, Scope::Parent);
                    def.scope_parent = std::move(cut);
                    return def;
                }
                if (kind == "const_item" || kind == "static_item")
                    return with_name(node, SymbolKind::Const, Scope::Stop);
                if (kind == "function_item" || kind == "function_signature_item")
                    return with_name(node, method_if_parented, Scope::Stop);
                return std::nullopt;
            case Lang::TypeScript:
            case Lang::Tsx:
                if (kind == "class_declaration" || kind == "abstract_class_declaration")
                    return with_name(node, SymbolKind::Class, Scope::Parent);
                if (kind == "interface_declaration")
                    return with_name(node, SymbolKind::Interface, Scope::Parent);
                if (kind == "enum_declaration")
                    return with_name(node, SymbolKind::Enum, Scope::Inherit);
                if (kind == "type_alias_declaration")
                    return with_name(node, SymbolKind::Type, Scope::Inherit);
                if (kind == "function_declaration" || kind == "generator_function_declaration" ||
                    kind == "function_signature")
                    return with_name(node, SymbolKind::Function, Scope::Stop);
                if (kind == "method_definition" || kind == "method_signature" || kind == "abstract_method_signature")
                    return with_name(node, SymbolKind::Method, Scope::Stop);
                if (kind == "variable_declarator")
                    return classify_declarator(node);
                return std::nullopt;
            case Lang::Python:
                if (kind == "class_definition")
                    return with_name(node, SymbolKind::Class, Scope::Parent);
                if (kind == "function_definition")
                    return with_name(node, method_if_parented, Scope::Stop);
                if (kind == "assignment")
                    return classify_python(node);
                return std::nullopt;
            case Lang::Go:
                if (kind == "type_spec" || kind == "type_alias") {
                    const TSNode type = ts_node_child_by_field_name(node, "type", 4);
                    SymbolKind k = SymbolKind::Type;
                    if (kind_is(type, "interface_type"))
                        k = SymbolKind::Interface;
                    else if (kind_is(type, "struct_type"))
                        k = SymbolKind::Struct;
                    return with_name(node, k, Scope::Inherit);
                }
                if (kind == "const_spec")
                    return with_name(node, SymbolKind::Const, Scope::Stop);
                if (kind == "function_declaration")
                    return with_name(node, SymbolKind::Function, Scope::Stop);
                if (kind == "method_declaration") {
                    auto def = with_name(node, SymbolKind::Method, Scope::Stop);
                    if (!def)
                        return def;
                    const TSNode receiver = ts_node_child_by_field_name(node, "receiver", 8);
                    if (!ts_node_is_null(receiver)) {
                        const TSNode type = first_descendant(receiver, "type_identifier");
                        if (!ts_node_is_null(type))
                            def->explicit_parent = std::string(text(type));
                    }
                    return def;
                }
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<Def> classify_declarator(TSNode node) const {
        const TSNode name = ts_node_child_by_field_name(node, "name", 4);
        if (!kind_is(name, "identifier"))
            return std::nullopt;
        const TSNode value = ts_node_child_by_field_name(node, "value", 5);
        if (ts_node_is_null(value))
            return std::nullopt;
        const std::string_view value_kind = ts_node_type(value);
        std::string name_text(text(name));
        if (value_kind == "function" || value_kind == "function_expression" || value_kind == "arrow_function" ||
            value_kind == "generator_function")
            return make(SymbolKind::Function, std::move(name_text), Scope::Stop);
        if (is_top_level_const(node) && !is_require(value))
            return make(SymbolKind::Const, std::move(name_text), Scope::Stop);
        return std::nullopt;
    }

    bool is_top_level_const(TSNode declarator) const {
        const TSNode decl = ts_node_parent(declarator);
        if (!kind_is(decl, "lexical_declaration"))
            return false;
        if (!platform::text::trim_start(text(decl)).starts_with("const"))
            return false;
        const TSNode up = ts_node_parent(decl);
        if (kind_is(up, "program"))
            return true;
        return kind_is(up, "export_statement") && kind_is(ts_node_parent(up), "program");
    }

    bool is_require(TSNode value) const {
        if (!kind_is(value, "call_expression"))
            return false;
        const TSNode fn = ts_node_child_by_field_name(value, "function", 8);
        return !ts_node_is_null(fn) && text(fn) == "require";
    }

    std::optional<Def> classify_python(TSNode node) const {
        const TSNode stmt = ts_node_parent(node);
        if (!kind_is(stmt, "expression_statement") || !kind_is(ts_node_parent(stmt), "module"))
            return std::nullopt;
        const TSNode left = ts_node_child_by_field_name(node, "left", 4);
        if (!kind_is(left, "identifier"))
            return std::nullopt;
        const std::string_view name = text(left);
        bool letter = false;
        for (char c : name) {
            if (c >= 'A' && c <= 'Z')
                letter = true;
            else if (!((c >= '0' && c <= '9') || c == '_'))
                return std::nullopt;
        }
        if (!letter)
            return std::nullopt;
        return make(SymbolKind::Const, std::string(name), Scope::Stop);
    }

public:
    static TSNode first_descendant(TSNode node, std::string_view kind) {
        if (ts_node_type(node) == kind)
            return node;
        const std::uint32_t n = ts_node_child_count(node);
        for (std::uint32_t i = 0; i < n; ++i) {
            const TSNode found = first_descendant(ts_node_child(node, i), kind);
            if (!ts_node_is_null(found))
                return found;
        }
        return TSNode{};
    }

private:
    Lang lang_;
    std::string_view source_;
    std::vector<Symbol> symbols_;
    std::unordered_map<std::string_view, std::uint32_t> refs_;  // into source_
};

}  // namespace

std::optional<Extracted> extract(TSParser& parser, Lang lang, std::string_view source) {
    const TSLanguage* language = grammar(lang);
    if (language == nullptr)
        return std::nullopt;
    const std::uint32_t abi = ts_language_abi_version(language);
    if (abi < 13 || abi > 15 || !ts_parser_set_language(&parser, language))
        return std::nullopt;
    if (source.size() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    TSTree* tree = ts_parser_parse_string_encoding(&parser, nullptr, source.data(),
                                                   static_cast<std::uint32_t>(source.size()), TSInputEncodingUTF8);
    if (tree == nullptr)
        return std::nullopt;
    Walker walker(lang, source);
    walker.walk(ts_tree_root_node(tree));
    ts_tree_delete(tree);
    return walker.finish();
}

}  // namespace agent_index

/*
 * Turns one source file into a list of declared symbols and a table of how often its identifiers
 * occur. extract checks the grammar and the size, parses the text with tree-sitter and hands the
 * root to a Walker. The walk makes a single pass over the tree: leaves feed a RefCounter, inner
 * nodes are classified per language, and the result decides which symbol is recorded and what
 * parent its children see. Node types are resolved once per language into a table that later walks
 * share. The counter keeps its slots in thread-local storage and holds pointers into the source,
 * so a file must be walked and finished on one thread while its text is alive.
 */
#include "agent_index/extract.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text/utf8.hpp"

extern "C" {
// The generated grammars are C code, so these names need C linkage for the linker to find them.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
}

namespace agent_index {

// The parser is allocated inside tree-sitter and has to go back through its own delete function,
// not operator delete.
void ParserDeleter::operator()(TSParser* parser) const noexcept { ts_parser_delete(parser); }

// The new parser has no language yet. extract sets one on every call, so one parser can serve
// files of different languages in turn.
Parser make_parser() { return Parser(ts_parser_new()); }

namespace {

// The root is at depth 0, so nodes at depths 0 to 160 are looked at. Below that neither symbols
// nor references are collected.
constexpr std::uint32_t kMaxDepth = 160;
// Counted in characters, not bytes, and without the "..." that marks a cut line.
constexpr std::size_t kSignatureChars = 200;

// A value outside the enum falls through to null, which extract turns into an empty result.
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

// The node types the walk looks at, so that a node is classified by a table lookup on its
// symbol instead of comparing its type name with each candidate.
enum class Kind : std::uint8_t {
    // A type without a row in kKindNames. The walk does not classify such a node but still
    // descends into it.
    Other,
    // Rust
    ModItem, StructItem, UnionItem, EnumItem, TypeItem, TraitItem, ImplItem, ConstItem, StaticItem, FunctionItem,
    FunctionSignatureItem,
    // TypeScript and TSX
    ClassDeclaration, AbstractClassDeclaration, InterfaceDeclaration, EnumDeclaration, TypeAliasDeclaration,
    FunctionDeclaration, GeneratorFunctionDeclaration, FunctionSignature, MethodDefinition, MethodSignature,
    AbstractMethodSignature, VariableDeclarator,
    // Python
    ClassDefinition, FunctionDefinition, Assignment,
    // Go (and FunctionDeclaration)
    TypeSpec, TypeAlias, ConstSpec, MethodDeclaration,
};

struct KindName {
    std::string_view name;
    Kind kind;
};

// A new kind needs an enumerator, a row here and a case in classify; without the row its nodes
// read as Other. One row can serve several languages: "function_declaration" is used by both
// TypeScript and Go, which classify tells apart by switching on the language first.
constexpr KindName kKindNames[] = {
    {"mod_item", Kind::ModItem},
    {"struct_item", Kind::StructItem},
    {"union_item", Kind::UnionItem},
    {"enum_item", Kind::EnumItem},
    {"type_item", Kind::TypeItem},
    {"trait_item", Kind::TraitItem},
    {"impl_item", Kind::ImplItem},
    {"const_item", Kind::ConstItem},
    {"static_item", Kind::StaticItem},
    {"function_item", Kind::FunctionItem},
    {"function_signature_item", Kind::FunctionSignatureItem},
    {"class_declaration", Kind::ClassDeclaration},
    {"abstract_class_declaration", Kind::AbstractClassDeclaration},
    {"interface_declaration", Kind::InterfaceDeclaration},
    {"enum_declaration", Kind::EnumDeclaration},
    {"type_alias_declaration", Kind::TypeAliasDeclaration},
    {"function_declaration", Kind::FunctionDeclaration},
    {"generator_function_declaration", Kind::GeneratorFunctionDeclaration},
    {"function_signature", Kind::FunctionSignature},
    {"method_definition", Kind::MethodDefinition},
    {"method_signature", Kind::MethodSignature},
    {"abstract_method_signature", Kind::AbstractMethodSignature},
    {"variable_declarator", Kind::VariableDeclarator},
    {"class_definition", Kind::ClassDefinition},
    {"function_definition", Kind::FunctionDefinition},
    {"assignment", Kind::Assignment},
    {"type_spec", Kind::TypeSpec},
    {"type_alias", Kind::TypeAlias},
    {"const_spec", Kind::ConstSpec},
    {"method_declaration", Kind::MethodDeclaration},
};

// The leaf types whose identifiers are counted as references.
bool is_ref_kind(Lang lang, std::string_view kind) {
    // The identifier in a declaration is a leaf of the same types, so a name's own definition adds
    // to its count.
    switch (lang) {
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

// What one grammar's symbols mean to the walk, and the ids of the fields it reads. Symbols
// are looked up as ts_node_symbol gives them; the grammar maps every symbol to a public one
// of the same name, so the table answers as the type name would.
struct Grammar {
    struct Entry {
        Kind kind = Kind::Other;
        bool ref = false;  // a leaf of this type is a reference
    };
    std::vector<Entry> symbols;  // by symbol
    TSFieldId name = 0, type = 0, value = 0, left = 0, receiver = 0, function = 0;

    // The bounds check matters for broken source: tree-sitter gives ERROR nodes the largest symbol
    // value, far past the table. They read as Other, so the walk goes through them and still finds
    // declarations inside.
    Entry operator[](TSSymbol symbol) const { return symbol < symbols.size() ? symbols[symbol] : Entry{}; }
};

TSFieldId field_id(const TSLanguage* language, std::string_view name) {
    return ts_language_field_id_for_name(language, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Compares names once per grammar symbol, so the walk needs only an index per node. Several
// symbols may share a name, and each gets the same entry. A field the grammar does not have gets
// id 0, tree-sitter's "no field", and looking it up gives a null node.
Grammar make_grammar(Lang lang, const TSLanguage* language) {
    Grammar g;
    const std::uint32_t count = ts_language_symbol_count(language);
    g.symbols.resize(count);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
        const char* raw = ts_language_symbol_name(language, static_cast<TSSymbol>(symbol));
        if (raw == nullptr)
            continue;
        const std::string_view name = raw;
        g.symbols[symbol].ref = is_ref_kind(lang, name);
        for (const KindName& entry : kKindNames)
            if (entry.name == name)
                g.symbols[symbol].kind = entry.kind;
    }
    g.name = field_id(language, "name");
    g.type = field_id(language, "type");
    g.value = field_id(language, "value");
    g.left = field_id(language, "left");
    g.receiver = field_id(language, "receiver");
    g.function = field_id(language, "function");
    return g;
}

// Built for all five languages on the first call; the static's initialization makes other threads
// wait until it is done, and afterwards the tables are only read. The array is indexed by the
// enum's value, so the languages must stay within 0 to 4 or the array must grow with them.
const Grammar& grammar_of(Lang lang) {
    static const std::array<Grammar, 5> grammars = [] {
        std::array<Grammar, 5> out;
        for (Lang l : {Lang::Rust, Lang::TypeScript, Lang::Tsx, Lang::Python, Lang::Go})
            out[static_cast<std::size_t>(l)] = make_grammar(l, grammar(l));
        return out;
    }();
    return grammars[static_cast<std::size_t>(lang)];
}

std::uint32_t row_plus_one(std::uint32_t row) {
    return row == std::numeric_limits<std::uint32_t>::max() ? row : row + 1;
}

// The null test has to come first, because ts_node_type reads through the node. Callers rely on it
// to pass on the result of a field or parent lookup unchecked.
bool kind_is(TSNode node, std::string_view kind) { return !ts_node_is_null(node) && ts_node_type(node) == kind; }

// How often each identifier occurs in one file: an open-addressed table of views into the
// source. Its slots are kept per thread and reused from file to file (one counter per thread
// at a time), so that counting allocates nothing once a thread has seen a file with as many
// distinct names.
class RefCounter {
public:
    // Clears what the previous file left, whose pointers may dangle by now. A table grown beyond
    // 65536 slots is replaced by one of that size, so one huge file does not hold its memory for
    // the thread's lifetime.
    RefCounter() {
        std::vector<Slot>& table = slots();
        if (table.size() > kKeptSlots)
            table = std::vector<Slot>(kKeptSlots);
        else if (table.empty())
            table.resize(kFirstSlots);
        else
            std::fill(table.begin(), table.end(), Slot{});
    }

    // Keeps only a pointer to the name, so its bytes must stay in place until take has run.
    void add(std::string_view name) {
        std::vector<Slot>& table = slots();
        // Keeps the table at most half full, so a probe always meets an empty slot and the loop
        // below ends. With 1024 slots, 512 names fit; the next call doubles the table, even if its
        // name is already known, as this test precedes the lookup.
        if ((used_ + 1) * 2 > table.size())
            grow(table);
        // Taken after a possible grow, since the mask must match the current size. Masking works
        // as a modulo only because the sizes are powers of two: 1024 or 65536, then doubled.
        const std::size_t mask = table.size() - 1;
        for (std::size_t at = hash(name) & mask;; at = (at + 1) & mask) {
            Slot& slot = table[at];
            if (slot.count == 0) {
                slot = Slot{prefix_of(name), name.data(), static_cast<std::uint32_t>(name.size()), 1};
                ++used_;
                return;
            }
            if (slot.size == name.size() && std::memcmp(slot.data, name.data(), name.size()) == 0) {
                ++slot.count;
                return;
            }
        }
    }

    // The `max` most frequent names (the alphabetically first among equals), sorted by name.
    // Ends the counting: the table is reordered.
    Refs take(std::size_t max) {
        // Packs the used slots at the front, which breaks the probe order; add must not be called
        // after this. The vector keeps its size, so the next counter finds a power of two again.
        std::vector<Slot>& table = slots();
        const auto end = std::remove_if(table.begin(), table.end(), [](const Slot& slot) { return slot.count == 0; });
        auto last = end;
        if (static_cast<std::size_t>(end - table.begin()) > max) {
            last = table.begin() + static_cast<std::ptrdiff_t>(max);
            // Moves the best `max` slots to the front without sorting the rest. Names are
            // distinct, so the tie-break by name makes the choice independent of hash order. With
            // max 2 and foo 3, baz 1, bar 1, it keeps foo and bar, and the sort below returns bar,
            // foo.
            std::nth_element(table.begin(), last, end, [](const Slot& a, const Slot& b) {
                return a.count != b.count ? a.count > b.count : before(a, b);
            });
        }
        std::sort(table.begin(), last, before);
        Refs refs;
        refs.reserve(static_cast<std::size_t>(last - table.begin()));
        for (auto it = table.begin(); it != last; ++it)
            refs.emplace_back(std::string(it->data, it->size), it->count);
        return refs;
    }

private:
    struct Slot {
        std::uint64_t prefix = 0;  // the first 8 bytes, big-endian, zero-padded: orders most pairs
        const char* data = nullptr;
        std::uint32_t size = 0;
        std::uint32_t count = 0;  // 0: empty
    };
    static constexpr std::size_t kFirstSlots = 1024;
    static constexpr std::size_t kKeptSlots = 1 << 16;

    // The calling thread's own table. A counter created on one thread and used on another would
    // see a different table from the one it cleared.
    static std::vector<Slot>& slots() {
        thread_local std::vector<Slot> table;
        return table;
    }

    // "abc" becomes 0x6162630000000000. The first byte is the most significant, so comparing two
    // prefixes as integers orders them as their bytes do; the unsigned cast keeps bytes above 0x7F
    // from spreading their sign.
    static std::uint64_t prefix_of(std::string_view name) {
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0U);
        return prefix;
    }

    // Byte order, as std::string compares.
    static bool before(const Slot& a, const Slot& b) {
        // Equal prefixes do not mean equal names: they may differ after the eighth byte, or one
        // may end in zero bytes. The full comparison settles those.
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        return std::string_view(a.data, a.size) < std::string_view(b.data, b.size);
    }

    // The length goes into the seed because the last partial word is padded with zeros; otherwise
    // a short name and the same name followed by zero bytes would feed in the same words. memcpy
    // allows unaligned reads. The value depends on the machine's byte order, which does not show
    // in the result because take sorts by name.
    static std::uint64_t hash(std::string_view name) {
        std::uint64_t h = name.size() * 0x9e3779b97f4a7c15ULL;
        std::size_t n = name.size();
        const char* p = name.data();
        for (; n >= 8; n -= 8, p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            h = (h ^ word) * 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
        if (n > 0) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, n);
            h = (h ^ word) * 0xc4ceb9fe1a85ec53ULL;
        }
        return h ^ (h >> 29);
    }

    // The old slots are already distinct, so each one only needs the first free place from its new
    // start, with no name comparison. used_ does not change.
    void grow(std::vector<Slot>& table) {
        std::vector<Slot> old(table.size() * 2);
        old.swap(table);
        const std::size_t mask = table.size() - 1;
        for (const Slot& slot : old) {
            if (slot.count == 0)
                continue;
            std::size_t at = hash(std::string_view(slot.data, slot.size)) & mask;
            while (table[at].count != 0)
                at = (at + 1) & mask;
            table[at] = slot;
        }
    }

    std::size_t used_ = 0;
};

// What a definition does to the nodes below it. Inherit leaves the current parent and collecting
// as they are, Parent makes the definition's name the parent, and Stop ends symbol collecting in
// the whole subtree while references there are still counted.
enum class Scope : std::uint8_t { Inherit, Parent, Stop };

// A Def without a name records no symbol but still applies its scope, as a Rust impl does.
// scope_parent is read only when scope is Parent, and explicit_parent takes precedence over the
// parent the walk has found.
struct Def {
    std::optional<std::string> explicit_parent;
    SymbolKind kind = SymbolKind::Function;
    std::optional<std::string> name;
    Scope scope = Scope::Inherit;
    std::string scope_parent;
};

// Serves one file: construct, walk once, then finish. The tree is needed only during the walk, the
// source until finish returns.
class Walker {
public:
    Walker(Lang lang, std::string_view source) : lang_(lang), grammar_(grammar_of(lang)), source_(source) {}

    // Clamps both ends to the source, so a node reported as bytes 8 to 12 of a 10-byte text yields
    // the last two bytes, and a range that ends before it starts yields an empty view. The
    // narrowing of the size relies on extract having refused larger sources.
    std::string_view text(TSNode node) const {
        const std::uint32_t start = std::min<std::uint32_t>(ts_node_start_byte(node), source_.size());
        const std::uint32_t end = std::min<std::uint32_t>(ts_node_end_byte(node), source_.size());
        return source_.substr(start, end > start ? end - start : 0);
    }

    // Gives nothing for a missing field, invalid UTF-8 or blank text. The blank case does occur:
    // on a syntax error tree-sitter may insert a missing token of zero width.
    std::optional<std::string> field_text(TSNode node, TSFieldId field) const {
        const TSNode child = ts_node_child_by_field_id(node, field);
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
            int owned = -1;  // into `owned`: the parent this level names for its children; -1: none
        };
        // At the top of the loop levels.size() equals depth. In Rust's `impl Foo { fn a() {} }`,
        // the impl at depth 1 pushes levels[1] with parent_owner 1 and owned 0. The declaration
        // list at depth 2 passes owner 1 on, and the function at depth 3 follows it to owned[0],
        // "Foo", and becomes a method.
        std::vector<Level> levels;  // levels[k]: the children of the node at depth k
        std::vector<std::string> owned;
        // The pointer goes into `owned` and is good only until that vector is next changed.
        auto parent_of = [&](int owner) -> const std::string* {
            return owner < 0 ? nullptr : &owned[static_cast<std::size_t>(levels[static_cast<std::size_t>(owner)].owned)];
        };
        TSTreeCursor cursor = ts_tree_cursor_new(root);
        std::uint32_t depth = 0;
        int owner = -1;
        bool collect = true;
        for (;;) {
            const TSNode node = ts_tree_cursor_current_node(&cursor);
            const Grammar::Entry type = grammar_[ts_node_symbol(node)];
            if (ts_node_child_count(node) == 0) {
                if (type.ref) {
                    // The limits are in bytes: "id" is dropped, while "né" takes three bytes and
                    // counts.
                    const std::string_view t = text(node);
                    if (t.size() >= 3 && t.size() <= 64 && platform::text::is_valid_utf8(t))
                        refs_.add(t);
                }
            } else {
                const std::string* parent = parent_of(owner);
                std::optional<Def> def;
                // Where collecting has stopped nothing is classified, so a class inside a function
                // body is not listed and does not name a parent for its methods either.
                if (collect && type.kind != Kind::Other)
                    def = classify(node, type.kind, parent);
                if (def && def->name) {
                    Symbol symbol;
                    symbol.name = std::move(*def->name);
                    symbol.kind = def->kind;
                    symbol.signature = signature(ts_node_start_byte(node));
                    symbol.line = row_plus_one(ts_node_start_point(node).row);
                    symbol.end_line = row_plus_one(ts_node_end_point(node).row);
                    // Must come before the push into `owned` below, which may move the string that
                    // `parent` points to.
                    if (def->explicit_parent)
                        symbol.parent = std::move(def->explicit_parent);
                    else if (parent != nullptr)
                        symbol.parent = *parent;
                    symbols_.push_back(std::move(symbol));
                }
                Level level{owner, collect, -1};
                const bool names_parent = def && def->scope == Scope::Parent;
                // The index this level will have once pushed, so its children find it as their own
                // parent level.
                if (names_parent)
                    level.parent_owner = static_cast<int>(levels.size());
                else if (def && def->scope == Scope::Stop)
                    level.collect = false;
                // The depth test comes first so that the cursor stays on this node when its
                // children are too deep. If there is no step down, nothing is pushed and the loop
                // below goes on from here.
                if (depth + 1 <= kMaxDepth && ts_tree_cursor_goto_first_child(&cursor)) {
                    if (names_parent) {
                        level.owned = static_cast<int>(owned.size());
                        owned.push_back(std::move(def->scope_parent));
                    }
                    levels.push_back(level);
                    ++depth;
                    owner = levels.back().parent_owner;
                    collect = levels.back().collect;
                    continue;
                }
            }
            // On to the next sibling, climbing as far as needed.
            for (;;) {
                // The only way out. Back at the root there is no sibling to visit, so the test
                // also keeps levels.back() from being used on an empty vector.
                if (depth == 0) {
                    ts_tree_cursor_delete(&cursor);
                    return;
                }
                if (ts_tree_cursor_goto_next_sibling(&cursor))
                    break;
                (void)ts_tree_cursor_goto_parent(&cursor);
                --depth;
                // Names are pushed and popped in step with their levels, so the indices kept by
                // the levels still open stay right.
                if (levels.back().owned >= 0)
                    owned.pop_back();
                levels.pop_back();
            }
            // A climb may have left the subtree of a parent or of a stopped definition, so both
            // values are read again from the level the sibling belongs to.
            owner = levels.back().parent_owner;
            collect = levels.back().collect;
        }
    }

    // Empties the symbols and ends the counting, so it can be called only once.
    Extracted finish() { return Extracted{std::move(symbols_), refs_.take(kMaxRefs)}; }

private:
    // Takes the whole line on which the node starts, not the node's text: `export` before a
    // function is kept, the later lines of a long declaration are not, and two constants declared
    // on one line get the same signature.
    std::string signature(std::uint32_t start_byte) const {
        const std::size_t at = std::min<std::size_t>(start_byte, source_.size());
        // Searching back from at - 1 finds the end of the previous line; at 0 the subtraction
        // would wrap, so that case is handled apart. For "a\nfn b()" and start 2 the newline is at
        // 1 and the line begins at 2.
        const std::size_t nl = at == 0 ? std::string_view::npos : source_.rfind('\n', at - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t end = source_.find('\n', at);
        if (end == std::string_view::npos)
            end = source_.size();
        const std::string_view raw = source_.substr(begin, end - begin);
        std::string line = platform::text::is_valid_utf8(raw) ? std::string(trim(raw))
                                                              : std::string(trim(platform::text::lossy_utf8(raw)));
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
        // Copies the name here, since the next line moves it away.
        Def def = make(kind, name, Scope::Parent);
        def.scope_parent = std::move(name);
        return def;
    }

    // Without a readable name the scope is dropped too: the node is treated as an ordinary one,
    // and its children keep the outer parent and collecting.
    std::optional<Def> with_name(TSNode node, SymbolKind kind, Scope scope) const {
        auto name = field_text(node, grammar_.name);
        if (!name)
            return std::nullopt;
        if (scope == Scope::Parent)
            return parented(kind, std::move(*name));
        return make(kind, std::move(name), scope);
    }

    // An empty result means the node changes nothing for its children. A Def can have an effect
    // with or without a name.
    std::optional<Def> classify(TSNode node, Kind kind, const std::string* parent) const {
        const SymbolKind method_if_parented = parent != nullptr ? SymbolKind::Method : SymbolKind::Function;
        switch (lang_) {
            case Lang::Rust:
                switch (kind) {
                    case Kind::ModItem:
                        // Hides the symbols of a module called exactly `tests`. Other modules are
                        // passed through: they are not listed and do not become a parent.
                        if (field_text(node, grammar_.name) == std::optional<std::string>("tests"))
                            return make(SymbolKind::Function, std::nullopt, Scope::Stop);
                        return std::nullopt;
                    case Kind::StructItem:
                    case Kind::UnionItem: return with_name(node, SymbolKind::Struct, Scope::Inherit);
                    case Kind::EnumItem: return with_name(node, SymbolKind::Enum, Scope::Inherit);
                    case Kind::TypeItem: return with_name(node, SymbolKind::Type, Scope::Inherit);
                    case Kind::TraitItem: return with_name(node, SymbolKind::Trait, Scope::Parent);
                    // Records no symbol but names the parent for its functions. `impl<T> Display
                    // for Stack<T>` has the type field "Stack<T>", which is cut to "Stack";
                    // without a '<' the find gives npos and the whole text is kept.
                    case Kind::ImplItem: {
                        auto type = field_text(node, grammar_.type);
                        if (!type)
                            return std::nullopt;
                        std::string cut(trim(std::string_view(*type).substr(0, type->find('<'))));
                        Def def = make(SymbolKind::Struct, std::nullopt, Scope::Parent);
                        def.scope_parent = std::move(cut);
                        return def;
                    }
                    case Kind::ConstItem:
                    case Kind::StaticItem: return with_name(node, SymbolKind::Const, Scope::Stop);
                    case Kind::FunctionItem:
                    case Kind::FunctionSignatureItem: return with_name(node, method_if_parented, Scope::Stop);
                    default: return std::nullopt;
                }
            case Lang::TypeScript:
            case Lang::Tsx:
                switch (kind) {
                    case Kind::ClassDeclaration:
                    case Kind::AbstractClassDeclaration: return with_name(node, SymbolKind::Class, Scope::Parent);
                    case Kind::InterfaceDeclaration: return with_name(node, SymbolKind::Interface, Scope::Parent);
                    case Kind::EnumDeclaration: return with_name(node, SymbolKind::Enum, Scope::Inherit);
                    case Kind::TypeAliasDeclaration: return with_name(node, SymbolKind::Type, Scope::Inherit);
                    case Kind::FunctionDeclaration:
                    case Kind::GeneratorFunctionDeclaration:
                    case Kind::FunctionSignature: return with_name(node, SymbolKind::Function, Scope::Stop);
                    // Methods in object literals have this type too: for `let api = { run() {} }`
                    // at the top level, run is listed as a method without a parent.
                    case Kind::MethodDefinition:
                    case Kind::MethodSignature:
                    case Kind::AbstractMethodSignature: return with_name(node, SymbolKind::Method, Scope::Stop);
                    case Kind::VariableDeclarator: return classify_declarator(node);
                    default: return std::nullopt;
                }
            case Lang::Python:
                switch (kind) {
                    case Kind::ClassDefinition: return with_name(node, SymbolKind::Class, Scope::Parent);
                    case Kind::FunctionDefinition: return with_name(node, method_if_parented, Scope::Stop);
                    case Kind::Assignment: return classify_python(node);
                    default: return std::nullopt;
                }
            case Lang::Go:
                switch (kind) {
                    case Kind::TypeSpec:
                    case Kind::TypeAlias: {
                        // The type on the right decides the kind: `type P struct{}` is a struct,
                        // `type ID int` a plain type.
                        const TSNode type = ts_node_child_by_field_id(node, grammar_.type);
                        SymbolKind k = SymbolKind::Type;
                        if (kind_is(type, "interface_type"))
                            k = SymbolKind::Interface;
                        else if (kind_is(type, "struct_type"))
                            k = SymbolKind::Struct;
                        return with_name(node, k, Scope::Inherit);
                    }
                    case Kind::ConstSpec: return with_name(node, SymbolKind::Const, Scope::Stop);
                    case Kind::FunctionDeclaration: return with_name(node, SymbolKind::Function, Scope::Stop);
                    case Kind::MethodDeclaration: {
                        auto def = with_name(node, SymbolKind::Method, Scope::Stop);
                        if (!def)
                            return def;
                        // Go methods stand outside their type, so the parent comes from the
                        // receiver. In `func (s *Stack[T]) Push()` the first type_identifier is
                        // Stack; T comes after it.
                        const TSNode receiver = ts_node_child_by_field_id(node, grammar_.receiver);
                        if (!ts_node_is_null(receiver)) {
                            const TSNode type = first_descendant(receiver, "type_identifier");
                            if (!ts_node_is_null(type))
                                def->explicit_parent = std::string(text(type));
                        }
                        return def;
                    }
                    default: return std::nullopt;
                }
        }
        return std::nullopt;
    }

    // Destructuring patterns and declarations without a value give nothing. A function value is
    // listed whether it is bound with const, let or var; another value only if it is a top-level
    // const and not a require call.
    std::optional<Def> classify_declarator(TSNode node) const {
        const TSNode name = ts_node_child_by_field_id(node, grammar_.name);
        if (!kind_is(name, "identifier"))
            return std::nullopt;
        const TSNode value = ts_node_child_by_field_id(node, grammar_.value);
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

    // `let` shares the node type with `const`, so the text must be checked too. The declaration
    // has to sit directly in the program or in an export statement there; a const inside a block
    // does not qualify.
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

    // Recognizes `const fs = require("fs")`, an import in effect, so that it is not listed as a
    // constant.
    bool is_require(TSNode value) const {
        if (!kind_is(value, "call_expression"))
            return false;
        const TSNode fn = ts_node_child_by_field_id(value, grammar_.function);
        return !ts_node_is_null(fn) && text(fn) == "require";
    }

    // Only module-level assignments to a plain name in ASCII capitals, digits and underscores
    // count, with at least one letter. MAX_SIZE2 passes, Max fails at its 'a', and `_` fails for
    // want of a letter.
    std::optional<Def> classify_python(TSNode node) const {
        const TSNode stmt = ts_node_parent(node);
        if (!kind_is(stmt, "expression_statement") || !kind_is(ts_node_parent(stmt), "module"))
            return std::nullopt;
        const TSNode left = ts_node_child_by_field_id(node, grammar_.left);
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
    // Searches in source order and tests the node itself first. The node passed in must not be
    // null. A zeroed TSNode has a null id, which is what ts_node_is_null tests, so it serves as
    // "not found".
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
    const Grammar& grammar_;
    std::string_view source_;
    std::vector<Symbol> symbols_;
    RefCounter refs_;  // into source_
};

}  // namespace

// Nothing is returned when the grammar is unusable, the source is too large or parsing gives no
// tree. Syntax errors are not such a case: tree-sitter still builds a tree, and what can be
// recognized in it is extracted.
std::optional<Extracted> extract(TSParser& parser, Lang lang, std::string_view source) {
    const TSLanguage* language = grammar(lang);
    if (language == nullptr)
        return std::nullopt;
    const std::uint32_t abi = ts_language_abi_version(language);
    if (abi < 13 || abi > 15 || !ts_parser_set_language(&parser, language))
        return std::nullopt;
    // Tree-sitter's offsets are 32 bits wide, so a source of 4 GiB or more is refused before the
    // cast below could cut its length.
    if (source.size() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // The null argument is the old tree for incremental parsing; each file is parsed from scratch.
    TSTree* tree = ts_parser_parse_string_encoding(&parser, nullptr, source.data(),
                                                   static_cast<std::uint32_t>(source.size()), TSInputEncodingUTF8);
    if (tree == nullptr)
        return std::nullopt;
    Walker walker(lang, source);
    walker.walk(ts_tree_root_node(tree));
    // The tree can go before finish, as the symbols own their strings and the counted names point
    // into the source.
    ts_tree_delete(tree);
    return walker.finish();
}

}  // namespace agent_index

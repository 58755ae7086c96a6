/*
 * Maps file paths to languages and carries index entries to and from JSON. The text tables at the
 * top link enum values and stored names in both directions, so writing and reading share one
 * spelling. Writing appends to a caller's string, with the entry writer calling the symbol writer
 * for its list. Reading works on an already parsed JSON value and is all or nothing: a wrong type,
 * an unknown enum name or a missing required key yields nullopt rather than a half-filled object.
 */
#include "agent_index/model.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_index {
namespace {

// The position of a text is the numeric value of its Lang: to_string indexes with the enum and
// lang_from_json_text casts the index back. Reordering one side without the other would change the
// meaning of JSON already written.
constexpr std::array<std::string_view, 5> kLangText = {"rust", "type_script", "tsx", "python", "go"};
// Follows the same position rule for SymbolKind. A new enumerator needs its text at the matching
// position, because to_string indexes without a bounds check.
constexpr std::array<std::string_view, 9> kKindText = {"function", "method", "struct",    "enum", "trait",
                                                       "class",    "interface", "type", "const"};

}  // namespace

// Takes what follows the last dot, so "a.tar.gz" gives "gz". A name whose only dot comes first,
// such as ".bashrc", has no extension, and neither has one that ends in a dot.
std::optional<std::string> lower_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view ext = file_name.substr(dot + 1);
    if (ext.empty() || !platform::text::is_valid_utf8(ext))
        return std::nullopt;
    return platform::text::ascii_lower(ext);
}

std::optional<Lang> lang_from_path(std::string_view path) {
    // Trailing slashes go first, otherwise the name after the last slash would be empty:
    // "src/main.rs/" is still seen as "main.rs".
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..")
        return std::nullopt;
    const auto ext = lower_extension(name);
    if (!ext)
        return std::nullopt;
    const std::string& lower = *ext;
    if (lower == "rs")
        return Lang::Rust;
    if (lower == "ts" || lower == "mts" || lower == "cts")
        return Lang::TypeScript;
    // Plain JavaScript shares the Tsx value, so an entry for "app.js" is written with the language
    // "tsx" and the original extension survives only in its path.
    if (lower == "tsx" || lower == "js" || lower == "jsx" || lower == "mjs" || lower == "cjs")
        return Lang::Tsx;
    if (lower == "py" || lower == "pyi")
        return Lang::Python;
    if (lower == "go")
        return Lang::Go;
    return std::nullopt;
}

std::string_view to_string(Lang lang) { return kLangText[static_cast<std::size_t>(lang)]; }

// Matches the stored spelling exactly and is case sensitive, unlike the extension lookup, which
// lower-cases first.
std::optional<Lang> lang_from_json_text(std::string_view text) {
    for (std::size_t i = 0; i < kLangText.size(); ++i)
        if (kLangText[i] == text)
            return static_cast<Lang>(i);
    return std::nullopt;
}

// The lenient counterpart of kind_from_json_text: it ignores ASCII case and accepts a few short
// forms. "Func" becomes Function, while "Struct" is lower-cased and then found in the table.
std::optional<SymbolKind> parse_kind(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    const std::string lower = platform::text::ascii_lower(text);
    if (lower == "fn" || lower == "func")
        return SymbolKind::Function;
    if (lower == "constant")
        return SymbolKind::Const;
    return kind_from_json_text(lower);
}

std::string_view to_string(SymbolKind kind) { return kKindText[static_cast<std::size_t>(kind)]; }

std::optional<SymbolKind> kind_from_json_text(std::string_view text) {
    for (std::size_t i = 0; i < kKindText.size(); ++i)
        if (kKindText[i] == text)
            return static_cast<SymbolKind>(i);
    return std::nullopt;
}

// Appends one object to out without clearing it, which lets the FileEntry overload build its array
// in the same string. Keys and table texts are written raw because they hold nothing that needs
// escaping; free text goes through append_quoted.
void write_json(std::string& out, const Symbol& symbol) {
    using platform::json::append_quoted;
    out += "{\"name\":";
    append_quoted(out, symbol.name);
    out += ",\"kind\":\"";
    out += to_string(symbol.kind);
    out += "\",\"signature\":";
    append_quoted(out, symbol.signature);
    out += ",\"line\":";
    out += std::to_string(symbol.line);
    out += ",\"end_line\":";
    out += std::to_string(symbol.end_line);
    out += ",\"parent\":";
    // The key is written even without a parent, as null, and read_optional_text turns that null
    // back into an empty optional.
    if (symbol.parent)
        append_quoted(out, *symbol.parent);
    else
        out += "null";
    out += '}';
}

void write_json(std::string& out, const FileEntry& entry) {
    using platform::json::append_quoted;
    out += "{\"path\":";
    append_quoted(out, entry.path);
    out += ",\"mtime_ms\":";
    out += std::to_string(entry.mtime_ms);
    out += ",\"size\":";
    out += std::to_string(entry.size);
    out += ",\"lang\":";
    if (entry.lang) {
        out += '"';
        out += to_string(*entry.lang);
        out += '"';
    } else {
        out += "null";
    }
    out += ",\"parsed\":";
    out += entry.parsed ? "true" : "false";
    out += ",\"symbols\":[";
    for (std::size_t i = 0; i < entry.symbols.size(); ++i) {
        if (i > 0)
            out += ',';
        write_json(out, entry.symbols[i]);
    }
    out += "],\"refs\":[";
    // Each reference becomes a two-element array rather than an object, so a name "foo" with count
    // 3 is written as ["foo",3]. entry_from_json insists on exactly that shape.
    for (std::size_t i = 0; i < entry.refs.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '[';
        append_quoted(out, entry.refs[i].first);
        out += ',';
        out += std::to_string(entry.refs[i].second);
        out += ']';
    }
    out += "]}";
}

namespace {

template <class T>
bool read_unsigned(const nlohmann::json& v, T& out) {
    // The JSON library keeps non-negative integers it parses as unsigned, so -1, 2.0 and "2" are
    // all refused here.
    if (!v.is_number_unsigned())
        return false;
    const auto n = v.get<std::uint64_t>();
    // The check comes before the narrowing cast, which would otherwise wrap: for a 32-bit target,
    // 4294967296 is refused instead of becoming 0.
    if (n > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(n);
    return true;
}

bool read_text(const nlohmann::json& v, std::string& out) {
    if (!v.is_string())
        return false;
    out = v.get_ref<const std::string&>();
    return true;
}

bool read_optional_text(const nlohmann::json& v, std::optional<std::string>& out) {
    // Null counts as success and leaves out untouched, which means no value when the caller passes
    // a fresh object.
    if (v.is_null())
        return true;
    std::string text;
    if (!read_text(v, text))
        return false;
    out = std::move(text);
    return true;
}

}  // namespace

std::optional<Symbol> symbol_from_json(const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    Symbol symbol;
    // One bit for each required key. The five bits 1, 2, 4, 8 and 16 add up to 31, the value
    // tested after the loop. A key sets its bit even when its value is bad, but ok then rejects
    // the object.
    unsigned seen = 0;
    for (const auto& [key, v] : value.items()) {
        bool ok = true;
        if (key == "name") {
            ok = read_text(v, symbol.name), seen |= 1;
        } else if (key == "kind") {
            const auto kind = v.is_string() ? kind_from_json_text(v.get_ref<const std::string&>()) : std::nullopt;
            ok = kind.has_value(), seen |= 2;
            if (kind)
                symbol.kind = *kind;
        } else if (key == "signature") {
            ok = read_text(v, symbol.signature), seen |= 4;
        } else if (key == "line") {
            ok = read_unsigned(v, symbol.line), seen |= 8;
        } else if (key == "end_line") {
            ok = read_unsigned(v, symbol.end_line), seen |= 16;
        } else if (key == "parent") {
            // No bit is set for this key, so an object without a parent is accepted just like one
            // with null. Unknown keys match no branch and are ignored.
            ok = read_optional_text(v, symbol.parent);
        }
        if (!ok)
            return std::nullopt;
    }
    if (seen != 31)
        return std::nullopt;
    return symbol;
}

std::optional<FileEntry> entry_from_json(const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    FileEntry entry;
    // Works like the mask in symbol_from_json, here with six required keys: 1 + 2 + 4 + 8 + 16 +
    // 32 = 63. The language has no bit and may be absent.
    unsigned seen = 0;
    for (const auto& [key, v] : value.items()) {
        bool ok = true;
        if (key == "path") {
            ok = read_text(v, entry.path), seen |= 1;
        } else if (key == "mtime_ms") {
            ok = read_unsigned(v, entry.mtime_ms), seen |= 2;
        } else if (key == "size") {
            ok = read_unsigned(v, entry.size), seen |= 4;
        } else if (key == "lang") {
            // Null means no known language and is accepted, but a string outside kLangText rejects
            // the whole entry.
            if (!v.is_null()) {
                const auto lang = v.is_string() ? lang_from_json_text(v.get_ref<const std::string&>()) : std::nullopt;
                ok = lang.has_value();
                entry.lang = lang;
            }
        } else if (key == "parsed") {
            ok = v.is_boolean(), seen |= 8;
            if (ok)
                entry.parsed = v.get<bool>();
        } else if (key == "symbols") {
            ok = v.is_array(), seen |= 16;
            if (ok) {
                entry.symbols.reserve(v.size());
                for (const auto& s : v) {
                    auto symbol = symbol_from_json(s);
                    // A single bad symbol discards the entire entry, so a caller does not receive
                    // a file with part of its symbols missing.
                    if (!symbol)
                        return std::nullopt;
                    entry.symbols.push_back(std::move(*symbol));
                }
            }
        } else if (key == "refs") {
            ok = v.is_array(), seen |= 32;
            if (ok) {
                entry.refs.reserve(v.size());
                for (const auto& pair : v) {
                    // The size is checked before the two elements are read by index.
                    if (!pair.is_array() || pair.size() != 2)
                        return std::nullopt;
                    std::pair<std::string, std::uint32_t> ref;
                    if (!read_text(pair[0], ref.first) || !read_unsigned(pair[1], ref.second))
                        return std::nullopt;
                    entry.refs.push_back(std::move(ref));
                }
            }
        }
        if (!ok)
            return std::nullopt;
    }
    if (seen != 63)
        return std::nullopt;
    return entry;
}

}  // namespace agent_index

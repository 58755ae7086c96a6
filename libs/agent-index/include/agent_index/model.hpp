#pragma once
// The code index's records: one FileEntry per indexed file with the declarations found in it
// and how often each identifier occurs, plus the two closed value sets they use and their one
// JSON form (the cache's).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace agent_index {

enum class Lang : std::uint8_t { Rust, TypeScript, Tsx, Python, Go };

enum class SymbolKind : std::uint8_t { Function, Method, Struct, Enum, Trait, Class, Interface, Type, Const };

// The part of a file name after its last ".", ASCII letters lower-cased; nothing for a name
// without "." or whose only "." leads (".profile"), an empty extension or one not UTF-8.
std::optional<std::string> lower_extension(std::string_view file_name);

// The language of a file by its extension (ASCII letters compared lower-cased): Main.RS is
// Rust, index.d.ts TypeScript, a.mjs Tsx; Makefile, ".py" and "notes." have none.
std::optional<Lang> lang_from_path(std::string_view path);
// "rust", "type_script", "tsx", "python", "go".
std::string_view to_string(Lang lang);
std::optional<Lang> lang_from_json_text(std::string_view text);

// A kind as a user or agent typed it: "fn", "func", "function", "const", "constant" and the
// kind names, in any ASCII letter case; no trimming.
std::optional<SymbolKind> parse_kind(std::string_view text);
// "function", "method", ..., "const".
std::string_view to_string(SymbolKind kind);
std::optional<SymbolKind> kind_from_json_text(std::string_view text);

struct Symbol {
    std::string name;
    SymbolKind kind = SymbolKind::Function;
    std::string signature;  // the trimmed line the declaration starts on, at most 200 chars + "..."
    std::uint32_t line = 0;      // 1-based
    std::uint32_t end_line = 0;  // 1-based
    std::optional<std::string> parent;

    bool operator==(const Symbol&) const = default;
};

using Refs = std::vector<std::pair<std::string, std::uint32_t>>;  // sorted by identifier, <= 3000

struct FileEntry {
    std::string path;  // relative to the root, '/' separated
    std::uint64_t mtime_ms = 0;
    std::uint64_t size = 0;
    std::optional<Lang> lang;
    bool parsed = false;
    std::vector<Symbol> symbols;
    Refs refs;

    bool operator==(const FileEntry&) const = default;
};

// An index's entries by path as the indexer holds them: each entry is immutable once stored
// (an update replaces it), so readers may keep one while the index goes on changing.
using IndexFiles = std::map<std::string, std::shared_ptr<const FileEntry>>;

// Compact JSON with the keys in their fixed order.
void write_json(std::string& out, const Symbol& symbol);
void write_json(std::string& out, const FileEntry& entry);

// Strict reading: keys in any order, unknown keys skipped; a missing required key, a wrong
// type, a number out of range or an unknown enum text gives nothing. Duplicate keys are the
// parser's business (the cache parses with duplicates refused).
std::optional<Symbol> symbol_from_json(const nlohmann::json& value);
std::optional<FileEntry> entry_from_json(const nlohmann::json& value);

}  // namespace agent_index

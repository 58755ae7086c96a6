#pragma once
// What repo_map and symbol_search need of the code index, stated as an interface so the
// tools build before the index itself lands: the index library implements CodeIndexProvider
// (its process-wide registry of one indexer per canonical root) and the host passes it to
// the registry factory. All calls are blocking; the tools make them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_index/source_reader.hpp"
#include "mivo/result.hpp"

namespace agent_tools::code_index {

enum class SymbolKind : std::uint8_t { Function, Method, Struct, Enum, Trait, Class, Interface, Type, Const };

// "fn", "func", "function", "method", ..., "const", "constant", in any letter case.
std::optional<SymbolKind> parse_kind(std::string_view text);
// "function", "method", "struct", "enum", "trait", "class", "interface", "type", "const".
std::string_view to_string(SymbolKind kind);

struct UpdateReport {
    std::uint64_t parsed = 0;
    std::uint64_t total = 0;
    bool complete = false;
};

struct SymbolHit {
    std::string name;
    SymbolKind kind = SymbolKind::Function;
    std::string file;  // relative to the root, as the index stores it
    std::uint64_t line = 0;
    std::string signature;
    std::optional<std::string> parent;
};

// One root's index. The caller holds mutex() across update, ranking and rendering.
class Indexer {
public:
    virtual ~Indexer() = default;
    virtual std::mutex& mutex() = 0;
    // Re-parses new and changed files until done or the budget is spent, then saves the
    // cache; unreadable files are skipped.
    virtual UpdateReport update(std::chrono::nanoseconds budget, const agent_index::SourceReader& reader) = 0;
    // Ranks the files (at `now_ms`) and renders the map within the token budget.
    virtual std::string repo_map(std::uint64_t now_ms, const std::vector<std::string>& focus,
                                 std::size_t budget_tokens, const UpdateReport& report) = 0;
    // Ranks the files and searches: exact name matches first, then case-insensitive,
    // prefix and substring matches; at most `limit`.
    virtual std::vector<SymbolHit> symbol_search(std::uint64_t now_ms, std::string_view name,
                                                 std::optional<SymbolKind> kind, std::size_t limit) = 0;
};

class CodeIndexProvider {
public:
    virtual ~CodeIndexProvider() = default;
    // The one indexer of the canonical root, opened (from its cache) on first use; an I/O
    // error's text when the root cannot be canonicalised or the index cannot be opened.
    virtual mivo::Result<std::shared_ptr<Indexer>, std::string> shared(const std::filesystem::path& root,
                                                                       const std::filesystem::path& cache_dir) = 0;
    // MIVO_INDEX_CACHE_DIR, else under XDG_CACHE_HOME, ~/.cache or the temporary folder.
    virtual std::filesystem::path default_cache_dir() = 0;
};

}  // namespace agent_tools::code_index

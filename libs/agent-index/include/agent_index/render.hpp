#pragma once
// The two texts agents read of the index: the budgeted repository map and the symbol search.
// Budgets count characters, four to a token.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_index/indexer.hpp"
#include "agent_index/rank.hpp"

namespace agent_index::render {

struct SymbolHit {
    std::string name;
    SymbolKind kind = SymbolKind::Function;
    std::string file;
    std::uint32_t line = 0;
    std::string signature;
    std::optional<std::string> parent;
};

std::string repo_map(const rank::Ranked& ranked, const std::vector<std::string>& focus, std::size_t budget_tokens,
                     const IndexStatus& status);

// Exact matches, then case-insensitive, prefix and substring ones; files in rank order;
// at most min(limit, 30) hits, at least one asked for.
std::vector<SymbolHit> symbol_search(const rank::Ranked& ranked, std::string_view query,
                                     std::optional<SymbolKind> kind, std::size_t limit);

// The folder layout within `limit` characters.
std::string skeleton(const std::vector<std::pair<const FileEntry*, double>>& files, std::size_t limit);

}  // namespace agent_index::render

#pragma once
// File ranking: a personalised PageRank over "file uses a name that another file defines",
// favouring recent files, files with symbols and core source folders, and disfavouring tests,
// generated code and dependency folders.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_index/cache.hpp"
#include "agent_index/indexer.hpp"

namespace agent_index::rank {

struct Ranked {
    // Every entry with its score, best first (equal scores by path).
    std::vector<std::pair<const FileEntry*, double>> files;
    // Total references per identifier over all entries.
    std::unordered_map<std::string_view, std::uint32_t> refcount;
};

// Borrows from `entries`: valid while the index is locked and unchanged.
Ranked rank(const cache::Entries& entries, std::uint64_t now_ms);
Ranked rank(const IndexFiles& entries, std::uint64_t now_ms);
Ranked rank(cache::Entries&& entries, std::uint64_t now_ms) = delete;  // would dangle
Ranked rank(IndexFiles&& entries, std::uint64_t now_ms) = delete;

// 0.3 for tests, x0.2 for generated code and dependency folders, x1.15 for core source folders.
double path_factor(std::string_view path);

// Wall-clock milliseconds since the epoch (0 before it).
std::uint64_t now_ms();

}  // namespace agent_index::rank

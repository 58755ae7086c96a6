#pragma once
// File ranking: a personalised PageRank over "file uses a name that another file defines",
// favouring recent files, files with symbols and core source folders, and disfavouring tests,
// generated code and dependency folders.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_index/cache.hpp"
#include "agent_index/indexer.hpp"
#include "agent_index/model.hpp"

namespace agent_index::rank {

// What ranking needs of the entries that does not change with the clock: the files, the
// edges "file uses a name that another file defines" with their weights, the path factors
// and the reference counts. Built once per change of the index.
struct Graph {
    std::vector<const FileEntry*> files;  // in path order
    std::vector<std::size_t> edge_start;  // file i's edges are [edge_start[i], edge_start[i + 1])
    std::vector<std::pair<std::size_t, double>> edges;  // (target file, weight), in the order found
    std::vector<double> out_sum;
    std::vector<double> factor;  // path_factor of each file
    std::unordered_map<std::string_view, std::uint32_t> refcount;
    IndexFiles keep;  // holds the entries when the graph was built from an index
};

std::shared_ptr<const Graph> graph(const cache::Entries& entries);  // borrows `entries`
std::shared_ptr<const Graph> graph(const IndexFiles& entries);      // holds them

struct Ranked {
    std::shared_ptr<const Graph> graph;
    // Every entry with its score, best first (equal scores by path).
    std::vector<std::pair<const FileEntry*, double>> files;
    // Total references per identifier over all entries.
    const std::unordered_map<std::string_view, std::uint32_t>& refcount;
};

// The scores at `now_ms`.
Ranked rank(std::shared_ptr<const Graph> graph, std::uint64_t now_ms);
// Borrows from `entries`: valid while the index is locked and unchanged.
Ranked rank(const cache::Entries& entries, std::uint64_t now_ms);
Ranked rank(cache::Entries&& entries, std::uint64_t now_ms) = delete;  // would dangle
Ranked rank(const IndexFiles& entries, std::uint64_t now_ms);
// With the index's kept graph (the caller holds the root's mutex).
Ranked rank(const Indexer& indexer, std::uint64_t now_ms);

// 0.3 for tests, x0.2 for generated code and dependency folders, x1.15 for core source folders.
double path_factor(std::string_view path);

// Wall-clock milliseconds since the epoch (0 before it).
std::uint64_t now_ms();

}  // namespace agent_index::rank

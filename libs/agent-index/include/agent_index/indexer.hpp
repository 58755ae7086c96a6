#pragma once
// The in-memory code index of one project root, built lazily and incrementally: every update
// walks the root, keeps the entries of unchanged files, re-parses new and changed files on
// worker threads until its budget runs out, and saves the cache when something changed.
// What one update does not finish the next one continues.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent_index/cache.hpp"
#include "agent_index/model.hpp"
#include "agent_index/parse_pool.hpp"
#include "agent_index/source_reader.hpp"
#include "mivo/result.hpp"

namespace agent_index {

inline constexpr std::size_t kMaxFiles = 50'000;
inline constexpr std::uint64_t kMaxFileBytes = 1'048'576;
inline constexpr std::size_t kBinaryWindow = 8'192;

struct IndexStatus {
    std::uint64_t parsed = 0;      // entries with a language that are parsed
    std::uint64_t total = 0;       // entries with a language
    std::uint64_t parsed_now = 0;  // parse results stored by this update
    std::uint64_t files = 0;       // all entries
    bool complete = false;         // parsed == total (and, after an update, the walk ran to its end)
};

// One file the walk found.
struct Walked {
    std::string path;
    std::uint64_t mtime_ms = 0;
    std::uint64_t size = 0;
};

struct WalkResult {
    std::vector<Walked> files;
    bool truncated = false;  // the deadline or kMaxFiles cut the walk short
};

// The indexable files under `root` in walk order: hidden entries, skipped folders and
// extensions, links, files over kMaxFileBytes and paths that are not UTF-8 are left out.
WalkResult walk(const std::filesystem::path& root, std::chrono::steady_clock::time_point deadline);

struct ParseJob {
    std::string path;
    Lang lang;
};
struct ParseResult {
    std::string path;
    std::vector<Symbol> symbols;
    Refs refs;
};

// Parses the jobs on the process-wide parse pool (or the one given); a job reached after the
// deadline yields no result. An unreadable, binary or unparseable file yields an empty
// result. The results come back in job order whatever the number of threads.
std::vector<ParseResult> parse_all(const std::vector<ParseJob>& jobs, const SourceReader& reader,
                                   std::chrono::steady_clock::time_point deadline);
std::vector<ParseResult> parse_all(ParsePool& pool, const std::vector<ParseJob>& jobs, const SourceReader& reader,
                                   std::chrono::steady_clock::time_point deadline);

namespace detail {
class WatchSet;
}
namespace rank {
struct Graph;
}

class Indexer {
public:
    Indexer();
    ~Indexer();
    Indexer(Indexer&&) noexcept;
    Indexer& operator=(Indexer&&) noexcept;

    static mivo::Result<Indexer, std::error_code> open(const std::filesystem::path& root,
                                                       const std::filesystem::path& cache_dir);

    IndexStatus status() const;
    // The caller holds the root's mutex for the whole call. When something changed the cache
    // is saved in the background (see cache::save_later).
    IndexStatus update(std::chrono::nanoseconds budget, const SourceReader& reader);

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& cache_path() const { return cache_path_; }
    const IndexFiles& files() const { return files_; }

    // After a complete walk the index watches the folders it walked (inotify), and later
    // updates look again only at folders where something changed; anything uncertain, and
    // every update with watching off, walks the whole tree. On by default.
    void set_watching(bool on);
    // How many updates walked the whole tree.
    std::uint64_t full_walks() const { return full_walks_; }
    // Whether the folders are being watched (the next update may look only where something
    // changed): not without inotify, at the system's limits, or on a network file system.
    bool watching() const { return watch_ != nullptr; }
    // The reference graph of the current entries for ranking, built once per change.
    std::shared_ptr<const rank::Graph> graph() const;

private:
    struct WatchedUpdate {
        bool changed = false;
        bool truncated = false;  // out of time before looking
    };
    // The entries brought up to date from the watches; nothing when the whole tree must be
    // walked (the entries then untouched).
    std::optional<WatchedUpdate> update_from_watches(std::chrono::steady_clock::time_point deadline);
    // `on_file` is called with every file kept, as the walk finds it.
    WalkResult walk_everything(std::chrono::steady_clock::time_point deadline,
                               std::function<void(const Walked&)> on_file);

    std::filesystem::path root_;
    std::filesystem::path cache_path_;
    IndexFiles files_;
    std::unique_ptr<detail::WatchSet> watch_;
    bool watching_ = true;
    std::uint64_t full_walks_ = 0;
    mutable std::shared_ptr<const rank::Graph> graph_;  // dropped whenever the entries change
};

// One root's index behind its mutex; hold `mutex` for update, ranking and rendering.
struct SharedIndexer {
    std::mutex mutex;
    Indexer indexer;
};

// The process-wide index of the canonical form of `root`, opened from its cache in
// `cache_dir` on first use and kept until the process ends.
mivo::Result<std::shared_ptr<SharedIndexer>, std::error_code> shared(const std::filesystem::path& root,
                                                                     const std::filesystem::path& cache_dir);

}  // namespace agent_index

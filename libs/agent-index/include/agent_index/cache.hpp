#pragma once
// The index cache: one compact JSON file per project root in a per-user folder, so that a
// restarted program re-parses only what changed. Only an accelerator: a missing, damaged,
// foreign or unsafe cache loads as empty, and a failed save leaves the index in memory.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_index/model.hpp"

namespace agent_index::cache {

using Entries = std::map<std::string, FileEntry>;
// The entries of an index as the indexer holds them: immutable and shared, so that a save
// can take them as they are while the index goes on changing. In path order.
using Snapshot = std::vector<std::shared_ptr<const FileEntry>>;
// Reads one environment variable: nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// MIVO_INDEX_CACHE_DIR as it is; else XDG_CACHE_HOME/mivo/index; else HOME/.cache/mivo/index
// (an empty HOME counts as unset, so the cache never lands under the working folder); else a
// private folder of ours: XDG_RUNTIME_DIR/mivo/index, or one fresh 0700 temporary folder per
// process (never a shared, predictable folder under /tmp).
std::filesystem::path default_cache_dir(const EnvLookup& env);
std::filesystem::path default_cache_dir();

// The folder joined with the first 8 bytes of SHA-256 of the root's path text, as 16 hex
// digits, and ".json".
std::filesystem::path cache_path(const std::filesystem::path& cache_dir, const std::filesystem::path& root);

// The entries by path, empty when there is no usable cache (also when the folder is not a
// real folder of ours without group/other write).
Entries load(const std::filesystem::path& path, const std::filesystem::path& root);
// Writes the whole index atomically (0600 file, 0700 folders); false on any failure, the old
// file then unchanged.
bool save(const std::filesystem::path& path, const std::filesystem::path& root, const Entries& entries);
bool save(const std::filesystem::path& path, const std::filesystem::path& root, const Snapshot& entries);

// Saves on the process's cache-writer thread, off the caller's path: when saves of one file
// queue up only the latest is written. Saves synchronously when no thread can be started.
// Pending saves are written before the process ends normally.
void save_later(const std::filesystem::path& path, const std::filesystem::path& root, Snapshot entries);
// Returns once no save of `path` is queued or running (before loading it again).
void wait_saved(const std::filesystem::path& path);
// Returns once no save at all is queued or running.
void wait_all_saved();

// The JSON body of a cache file, and its strict reading (nothing when invalid).
std::string encode(std::string_view root_text, const Entries& entries);
std::string encode(std::string_view root_text, const Snapshot& entries);
std::optional<Entries> decode(std::string_view text, std::string_view root_text);

}  // namespace agent_index::cache

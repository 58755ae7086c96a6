#pragma once
// "workspace_search": the workspace's text files searched for a literal or a regular
// expression, the matching lines grouped by file with a short preview each. Positions count
// characters. The walk honours the ignore files (those above the root too, .gitignore also
// outside a repository), walks hidden entries, drops only ".git" and follows no links; files
// over 2 MiB, with a NUL in their first 8 KiB, or (when they match) not UTF-8 are skipped.
// Several walker threads share one budget of 10,000 matches and 2,000 files, kept exact.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/dispatcher.hpp"
#include "mivo/result.hpp"
#include "platform/fs/glob.hpp"

namespace desktop {

void add_search_commands(Dispatcher& dispatcher);

namespace workspace_search {

struct SearchOptions {
    std::string query;
    bool case_sensitive = false;
    bool whole_word = false;
    bool regex = false;
    std::string include;
    std::string exclude;
};
// An object (unknown keys ignored) or an array of the six values in order.
mivo::Result<SearchOptions, std::string> read_search_options(const nlohmann::json& value);

struct SearchMatch {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t length = 0;
    std::uint32_t preview_start = 0;
    std::uint32_t preview_length = 0;
    // Where the preview's bytes lie in its file's `previews`.
    std::uint32_t preview_at = 0;
    std::uint32_t preview_bytes = 0;
};
struct FileMatches {
    std::string path;
    std::vector<SearchMatch> matches;
    // The previews of all the file's matches one after the other (one block, not one string
    // a match: a large result is freed in a third of the time).
    std::string previews;
    std::string_view preview(const SearchMatch& match) const {
        return std::string_view(previews).substr(match.preview_at, match.preview_bytes);
    }
};
struct SearchResult {
    std::vector<FileMatches> files;
    std::uint32_t total_matches = 0;
    bool limit_hit = false;
    // Files larger than 2 MiB that the search did not read ("largeFilesSkipped" when any).
    std::uint32_t large_files_skipped = 0;
};
std::string to_json(const SearchResult& result);

struct SearchLimits {
    std::size_t max_matches = 10000;
    std::size_t max_files = 2000;
    std::size_t threads = 0;  // 0: one per processor, at most 12
    // The whole search's time; past it the search stops and fails (a pattern that matches
    // empty at every place of a large tree can otherwise take hours).
    std::chrono::milliseconds time_limit{30'000};
};

// Blocking; reads the file system only. Fails with a clear text on a pattern whose program is
// too large or once the time limit has passed.
mivo::Result<SearchResult, std::string> search(const std::filesystem::path& root, const SearchOptions& options,
                                               const SearchLimits& limits = {});

// The glob list of "include" or "exclude": none when it names no pattern.
mivo::Result<std::optional<platform::fs::GlobSet>, std::string> globs(std::string_view list);

// One line's match at bytes [begin, end) as the reply shows it; its preview is added to the end
// of `previews`.
SearchMatch locate(std::string_view line, std::size_t begin, std::size_t end, std::string& previews);

}  // namespace workspace_search
}  // namespace desktop

#pragma once
// What grep, glob and list_dir share: where a search starts, the walker's settings (ignore
// files, hidden entries, heavy folders), worker threads, file types, shortening of paths and
// lines, and running the blocking work off the run time's threads.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_sandbox/path_guard.hpp"
#include "agent_tools/errors.hpp"
#include "agent_tools/fs/args.hpp"
#include "agent_tools/tool.hpp"
#include "platform/fs/walker.hpp"

namespace agent_tools::fs::search {

inline constexpr std::string_view kKnownTypes = "rs, ts, tsx, js, py, go, md, json, toml, yaml, css, html";
inline constexpr std::size_t kMaxPathChars = 300;

// A search folder inside the workspace, opened once it was checked: the walk lists that
// descriptor, never the path again.
struct SearchFolder {
    std::filesystem::path folder;
    std::filesystem::path root;  // canonical
    std::shared_ptr<const platform::fs::UniqueFd> fd;
};

// The search folder from the input's "dir" (a string; anything else means "."), resolved
// inside the workspace. A refusal is an Execution error with the guard's text.
mivo::Result<SearchFolder, ToolError> resolve_search_dir(const agent_sandbox::PathGuard& guard,
                                                         const nlohmann::json& input);
// The same for a folder text given directly.
mivo::Result<SearchFolder, ToolError> resolve_folder(const agent_sandbox::PathGuard& guard, const std::string& folder);

// ".git", ".hg", ".svn", "node_modules", "target", "dist", ".next", ".venv", "__pycache__".
bool is_heavy_dir(std::string_view name);

// A walk of the search folder below the workspace root: recursive, hidden entries skipped unless
// asked, ignore files honoured (up to the repository or the workspace root), links not
// followed, heavy folders below the start left out.
platform::fs::WalkSettings walker_builder(const SearchFolder& where, bool include_hidden);

// Processors available to the process, at most 8; 4 when unknown.
std::size_t thread_count();

// The file-name globs of a known type name ("rs", "ts", ...), exact and case-sensitive.
std::optional<std::span<const std::string_view>> globs_for_type(std::string_view name);

// At most 300 characters: longer paths become "…" and their last 299 characters.
std::string cap_path(std::string_view text);

// One searched line, trimmed of ASCII blanks and shortened to about `limit` characters; with
// `centre`, the window starts shortly before byte `match_start` of the trimmed line.
std::string clip_line(std::string_view bytes, std::size_t limit, bool centre, std::size_t match_start);

// A walk entry's path relative to the workspace root, as text: `prefix` is the search folder
// relative to the root ("" for the root itself).
std::string root_relative(std::string_view prefix, std::string_view relative);
std::string folder_prefix(const std::filesystem::path& folder, const std::filesystem::path& root);

// Runs `work` (returning a ToolOutput) on the blocking pool; an escaping exception is the
// Execution error "search task failed: {}".
template <class F>
boost::asio::awaitable<ToolOutput> blocking(const ToolCallContext& context, F work) {
    auto guarded = [work = std::move(work)]() mutable -> ToolOutput {
        try {
            return work();
        } catch (const std::exception& e) {
            return mivo::fail(ToolError::execution(fmt::format("search task failed: {}", e.what())));
        } catch (...) {
            return mivo::fail(ToolError::execution("search task failed: unknown error"));
        }
    };
    co_return co_await run_blocking(context, std::move(guarded));
}

}  // namespace agent_tools::fs::search

/*
 * Lists the entries of one folder, or walks a tree and keeps the paths that match a glob, and
 * reports either as JSON. Both tools resolve the requested folder through the path guard first,
 * then hand search::blocking a job that owns what it needs. The job collects paths relative to the
 * root, and one shared step sorts, cuts and shortens them. Each result carries the total found and
 * the number left out, so a caller can tell a cut list from a full one.
 */
#include "agent_tools/fs/list.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/fs/search.hpp"
#include "platform/fs/glob.hpp"
#include "tool_support.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both tools share this limit, and their description() texts repeat it as a literal, so the three
// must change together.
constexpr std::size_t kMaxListed = 1000;

// Sorted by bytes, cut to 1000, each path shortened: (listed, found).
std::pair<json, std::size_t> listing(std::vector<std::string> paths) {
    // Sorting before the cut makes the kept entries the first 1000 in byte order, whatever order
    // the walk delivered. With 1200 paths the result is 1000 listed and 1200 found, from which the
    // callers derive 200 omitted.
    std::sort(paths.begin(), paths.end());
    const std::size_t found = paths.size();
    json listed = json::array();
    for (std::size_t i = 0; i < std::min(found, kMaxListed); ++i) listed.push_back(search::cap_path(paths[i]));
    return {std::move(listed), found};
}

ToolOutput list_dir(const search::SearchFolder& where) {
    // These settings also filter out heavy directories, so a folder such as node_modules is absent
    // from both the listing and the total.
    auto settings = search::walker_builder(where, false);
    settings.max_depth = 1;
    const std::string prefix = search::folder_prefix(where.folder, where.root);
    std::vector<std::string> paths;
    platform::fs::walk(settings, [&](const platform::fs::WalkEntry& entry) {
        paths.push_back(search::root_relative(prefix, entry.relative));
        return platform::fs::WalkAction::Continue;
    });
    auto [files, found] = listing(std::move(paths));
    const std::size_t omitted = found > kMaxListed ? found - kMaxListed : 0;
    json out = {{"files", std::move(files)}, {"truncated", omitted > 0}, {"totalFound", found}, {"omitted", omitted}};
    if (omitted > 0)
        out["hint"] = fmt::format("{} more entries not shown; list a subdirectory or use glob/grep to narrow down", omitted);
    return out;
}

ToolOutput glob_walk(const search::SearchFolder& where, const platform::fs::Glob& glob,
                     std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    const std::string prefix = search::folder_prefix(where.folder, where.root);
    std::vector<std::string> paths;
    bool timed_out = false;
    platform::fs::walk(search::walker_builder(where, false), [&](const platform::fs::WalkEntry& entry) {
        // The deadline is checked only when the walk hands over an entry. Quitting keeps the
        // matches gathered so far, which are still sorted and returned.
        if (Clock::now() > deadline) {
            timed_out = true;
            return platform::fs::WalkAction::Quit;
        }
        std::string path = search::root_relative(prefix, entry.relative);
        // The glob is tested against the path from the root, not from the searched folder: a.cpp
        // found under dir "src" is tested as "src/a.cpp".
        if (glob.matches(path)) paths.push_back(std::move(path));
        return platform::fs::WalkAction::Continue;
    });
    auto [matches, found] = listing(std::move(paths));
    const std::size_t omitted = found > kMaxListed ? found - kMaxListed : 0;
    // After a timeout totalFound covers only the part that was walked, so truncated is set even
    // when omitted is 0.
    json out = {{"matches", std::move(matches)},
                {"truncated", timed_out || omitted > 0},
                {"totalFound", found},
                {"omitted", omitted}};
    if (timed_out) out["timedOut"] = true;
    if (timed_out || omitted > 0)
        out["hint"] = fmt::format("{} more matches not shown{}; narrow with a more specific pattern or dir", omitted,
                                  timed_out ? " (search timed out; results are partial)" : "");
    return out;
}

json string_schema() { return {{"type", "string"}}; }

}  // namespace

std::string_view ListDirTool::description() const {
    return "Lists files in a directory (sorted, up to 1000 entries; reports how many were omitted)";
}

json ListDirTool::input_schema() const {
    return {{"type", "object"}, {"properties", {{"path", string_schema()}}}, {"additionalProperties", false}};
}

boost::asio::awaitable<ToolOutput> ListDirTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                        ToolCallContext context) const {
    if (!guard) co_return mivo::fail(support::workspace_required());
    const json* path = support::member(input, "path");
    // A path that is missing or not a string falls back to "." instead of failing.
    auto folder = search::resolve_folder(*guard, path && path->is_string() ? path->get<std::string>() : ".");
    if (!folder.has_value()) co_return mivo::fail(std::move(folder).error());
    // The job takes over the resolved folder, whose shared descriptor must stay open until the
    // walk has finished.
    auto work = [where = std::move(folder).value()] { return list_dir(where); };
    co_return co_await search::blocking(context, std::move(work));
}

std::string_view GlobTool::description() const {
    return "Search for files using glob pattern (sorted, up to 1000 results; reports how many were omitted)";
}

json GlobTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"pattern", string_schema()}, {"dir", string_schema()}}},
            {"required", {"pattern"}},
            {"additionalProperties", false}};
}

boost::asio::awaitable<ToolOutput> GlobTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                     ToolCallContext context) const {
    if (!guard) co_return mivo::fail(support::workspace_required());
    const json* pattern = support::member(input, "pattern");
    // A pattern that is missing or not a string becomes empty text, and Glob::compile decides
    // whether that is an error.
    const std::string text = pattern && pattern->is_string() ? pattern->get<std::string>() : std::string();
    auto folder = search::resolve_search_dir(*guard, input);
    if (!folder.has_value()) co_return mivo::fail(std::move(folder).error());
    auto glob = platform::fs::Glob::compile(text);
    if (!glob.has_value()) co_return mivo::fail(ToolError::validation(platform::fs::message(glob.error())));
    auto work = [where = std::move(folder).value(), glob = std::move(glob).value(), budget = settings_.walk_budget] {
        return glob_walk(where, glob, budget);
    };
    co_return co_await search::blocking(context, std::move(work));
}

}  // namespace agent_tools::fs

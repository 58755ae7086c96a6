/*
 * Turns the folder tree below one workspace folder into a flat, sorted list of entries, and writes
 * such a list as JSON. list_tree_filtered copies the open root from the service, lets the path
 * guard resolve the requested folder, and passes the resolved folder and root to collect_capped.
 * That function walks the disk, stops at the cap and only then sorts. Nothing is kept between
 * calls.
 */
#include <algorithm>

#include "agent_host/workspace/workspace.hpp"
#include "platform/fs/walker.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::workspace {

namespace fs = std::filesystem;

std::string to_json(const std::vector<WorkspaceEntry>& entries) {
    platform::json::JsonWriter out;
    out.begin_array();
    for (const auto& entry : entries)
        out.begin_object()
            .field("path", entry.path)
            .field("name", entry.name)
            .field("isDir", entry.is_dir)
            .field("depth", entry.depth)
            .end_object();
    out.end_array();
    return out.take();
}

Listing collect_capped(const fs::path& start, const fs::path& root, std::optional<std::size_t> max_depth,
                       std::size_t cap, bool respect_gitignore) {
    Listing listing;
    if (max_depth && *max_depth == 0) return listing;
    // The start folder's place below the root, for paths relative to the root.
    const auto lead = start.lexically_relative(root);
    // The comparison is by text only, so both paths must be spelt the same way. With root /w, a
    // start of /w/a gives the prefix "a/", /w itself gives none, and /x yields ".." and an empty
    // listing.
    if (lead.empty() || *lead.begin() == "..") return listing;
    const std::string prefix = lead == "." ? std::string() : lead.generic_string() + "/";

    platform::fs::WalkSettings settings;
    settings.start = start;
    settings.ceiling = root;
    settings.max_depth = max_depth;
    settings.hidden = true;
    settings.ignore_files = true;
    settings.git_ignore_files = respect_gitignore;
    settings.filter = [](const platform::fs::WalkEntry& entry) {
        return entry.name != ".git" && entry.name != "node_modules";
    };
    platform::fs::walk(settings, [&](const platform::fs::WalkEntry& entry) {
        // Testing before adding means the flag is set only when a further entry exists: three
        // entries under a cap of 3 are not truncated.
        if (listing.entries.size() >= cap) {
            listing.truncated = true;
            return platform::fs::WalkAction::Quit;
        }
        // Names keep their bytes: a backslash is an ordinary character of a file name here.
        WorkspaceEntry item;
        item.path = platform::text::lossy_utf8(prefix + std::string(entry.relative));
        item.name = platform::text::lossy_utf8(entry.name);
        item.is_dir = entry.type == platform::fs::FileType::Directory;
        // Depth counts from the root, not from the start folder: "a/b/deep.txt" is 2 even when the
        // walk began at "a".
        item.depth = static_cast<std::size_t>(std::count(item.path.begin(), item.path.end(), '/'));
        listing.entries.push_back(std::move(item));
        return platform::fs::WalkAction::Continue;
    });
    // Sorting follows the cap, so the walk's order decides which entries survive and this only
    // arranges them.
    std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const WorkspaceEntry& a, const WorkspaceEntry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.path < b.path;
    });
    return listing;
}

HostResult<Listing> list_tree_filtered(const WorkspaceService& service, const std::optional<std::string>& sub_path,
                                       std::optional<std::size_t> max_depth, bool respect_gitignore) {
    MIVO_TRY(fs::path root, service.open_workspace_path());
    const agent_sandbox::PathGuard guard{root, workspace_id(root), !service.is_trusted(root)};
    // The guard returns the folder and its root as a pair; using both keeps their spelling
    // consistent for the text comparison in collect_capped.
    auto resolved = agent_sandbox::resolve_dir(guard, fs::path(sub_path.value_or(".")));
    if (!resolved.has_value()) return std::unexpected(guard_error(resolved.error()));
    return collect_capped(resolved->first, resolved->second, max_depth, kTreeCap, respect_gitignore);
}

}  // namespace agent_host::workspace

#pragma once
// The directory walker of the search tools: honours .gitignore and .ignore files (those of the
// folders above the start folder too, up to the enclosing repository's root, else up to the
// ceiling folder), the repository's info/exclude and git's global excludes file, skips hidden
// entries unless asked, never follows symbolic links, and lets the caller filter entries
// (a filtered folder is not entered) and override the ignore rules with globs.
//
// Folders are opened beneath the start folder's descriptor with every link refused, so a link
// swapped in during the walk cannot lead the walk outside. Entries come in no defined order;
// errors (an unreadable folder, a bad ignore file) leave that part out silently.
//
// Precedence for one entry: an override glob decides first (a plain glob admits, a "!" glob
// excludes; with a plain glob given, files that match none are left out); then the hidden
// rule; then the ignore rules, nearest folder first (.ignore before .gitignore), then
// info/exclude, then the global file; then the caller's filter.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/file.hpp"
#include "platform/fs/glob.hpp"

namespace platform::fs {

struct WalkEntry {
    std::string_view relative;  // below the start folder: "src/main.rs"
    std::string_view name;      // the last component
    FileType type = FileType::Other;  // of the entry itself, links not followed
    std::size_t depth = 1;      // 1 for the start folder's own entries
    int dir_fd = -1;            // the folder holding the entry, open while the visitor runs
};

enum class WalkAction { Continue, Skip, Quit };  // Skip: do not enter this folder

using WalkVisitor = std::function<WalkAction(const WalkEntry&)>;

struct WalkSettings {
    std::filesystem::path start;  // an existing folder, links resolved
    // The start folder already opened (borrowed, open for the walk): the walk lists it instead
    // of opening `start` by name, so a link swapped in for `start` after the caller's checks
    // cannot lead it elsewhere. `start` still names it for the ignore files above it.
    int start_fd = -1;
    // Where the search for parent ignore files stops when no repository encloses the start.
    std::optional<std::filesystem::path> ceiling;
    std::optional<std::size_t> max_depth;  // 1: the start folder's own entries only
    bool hidden = false;
    bool ignore_files = true;
    // With ignore_files: false reads only the ".ignore" files, none of git's (.gitignore,
    // info/exclude, the global excludes file).
    bool git_ignore_files = true;
    // The global excludes file; none: git's core.excludesFile from the user's and the
    // repository's git config, else $XDG_CONFIG_HOME/git/ignore. An empty path: no global file.
    std::optional<std::filesystem::path> global_excludes;
    // Globs in ignore-file syntax with inverted meaning, anchored at the start folder.
    std::shared_ptr<const IgnoreRules> overrides;
    // False leaves the entry out (a folder is not entered). Called from walker threads.
    std::function<bool(const WalkEntry&)> filter;
    std::size_t threads = 1;
};

// Override rules from globs: "x" admits what it matches, "!x" excludes it. A glob that does not
// compile is the error.
mivo::Result<std::shared_ptr<const IgnoreRules>, GlobError> override_rules(const std::vector<std::string>& globs);

// git's global excludes file as configured for a repository root (or none), see above.
std::optional<std::filesystem::path> git_global_excludes(const std::optional<std::filesystem::path>& repo_root);

// Walks on the calling thread.
void walk(const WalkSettings& settings, const WalkVisitor& visit);
// Walks on `settings.threads` threads (the calling one among them), each with its own visitor
// from `make_visitor`; returns when every thread has finished. Quit from any visitor stops all.
void walk_parallel(const WalkSettings& settings, const std::function<WalkVisitor()>& make_visitor);

}  // namespace platform::fs

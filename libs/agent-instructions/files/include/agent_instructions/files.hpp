#pragma once
// What every instruction reader shares: the environment a discovery looks at, the user folder
// lookup, and the capped read every rule, skill, command and hooks file goes through. All of it
// is synchronous and uncached: each call looks at the file system afresh.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"
#include "platform/fs/glob.hpp"

namespace agent_instructions {

// The places and switches one discovery looks at; built by the host, never changed here.
struct InstructionsEnv {
    std::vector<std::string> disabled_ids;  // rule ids (paths) and skill ids (folders) switched off
    std::optional<std::filesystem::path> user_dir;
    std::optional<std::filesystem::path> home_dir;
    std::optional<std::filesystem::path> org_dir;
    std::optional<std::filesystem::path> project_root;
    bool import_external = false;
    bool project_trusted = false;

    bool is_disabled(std::string_view id) const;
};

// Bytes read from one instruction file; the rest is never read.
inline constexpr std::size_t kMaxReadBytes = 262'144;

struct CappedText {
    std::string text;          // the first kMaxReadBytes, invalid UTF-8 replaced by U+FFFD
    std::uint64_t size = 0;    // the file's full size on disk
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

namespace rules {

// "MIVO_HOME" when set and not empty; else ".mivo" in "HOME" (or "USERPROFILE" when HOME is
// unset); an empty value counts as absent and does not fall back.
std::optional<std::filesystem::path> user_dir_from_env(const EnvLookup& lookup);
std::optional<std::filesystem::path> user_dir_from_env();

// Reads a regular file without ever blocking (a FIFO named like a rule is refused, not waited
// on). With a root, the fully resolved path must lie inside the fully resolved root and is
// opened beneath the root's fd, so a link swapped in after the check fails closed.
std::optional<CappedText> read_capped(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

// The folder's regular files (links followed) whose extension is "md" in any case, sorted.
std::vector<std::filesystem::path> markdown_files_in(const std::filesystem::path& folder);

}  // namespace rules

namespace paths {

// Symbolic links, "." and ".." resolved; nothing when any of it does not exist.
std::optional<std::filesystem::path> resolve_fully(const std::filesystem::path& path);
// `path` equals `root` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string text(const std::filesystem::path& path);
// Calls `visit` for each entry of the folder until it answers false; a folder that cannot be
// listed, or an entry that cannot be read, ends the listing quietly. False when it could not be
// listed at all.
bool for_each_entry(const std::filesystem::path& folder,
                    const std::function<bool(const std::filesystem::directory_entry&)>& visit);
// The file name as text, or nothing when it is not valid UTF-8.
std::optional<std::string> utf8_name(const std::filesystem::path& path);

}  // namespace paths

// A glob in the default syntax, compiled once per text for the whole process (rule globs and
// hook matchers are asked for again on every file and every tool call).
mivo::Result<platform::fs::Glob, platform::fs::GlobError> cached_glob(std::string_view pattern);

// Characters divided by four, rounded up.
std::uint64_t approx_tokens(std::string_view text);

}  // namespace agent_instructions

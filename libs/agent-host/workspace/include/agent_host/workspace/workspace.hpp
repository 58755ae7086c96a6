#pragma once
// The open project folder and the user interface's file operations inside it. Every access goes
// through the path guard; changes are refused in an untrusted workspace; reads are bounded by
// their caps. The open-workspace slot is the only state: its lock is held only to copy or replace
// the path, so an operation works on the root it read even if another folder is opened meanwhile.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_host/error/host_error.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"

namespace agent_host::workspace {

inline constexpr std::size_t kMaxTextRead = 0x80000;
inline constexpr std::size_t kMaxTextWrite = 0x80000;
inline constexpr std::size_t kMaxImageRead = 0x800000;
inline constexpr std::size_t kMaxBinaryWrite = 0x1000000;

struct WorkspaceInfo {
    std::filesystem::path path;
    std::string name;
    bool is_trusted = false;
};
// Fails with "path contains invalid UTF-8 characters" for a root that is not UTF-8.
HostResult<std::string> to_json(const WorkspaceInfo& info);

struct WorkspaceFile {
    std::string path;
    std::string content;
    bool truncated = false;
};
struct WorkspaceImage {
    std::string path;
    std::string mime;
    std::string base64_data;
    std::uint64_t bytes = 0;
};
struct WorkspaceWriteResult {
    std::string path;
    std::uint64_t bytes = 0;
};
std::string to_json(const WorkspaceFile& file);
std::string to_json(const WorkspaceImage& image);
std::string to_json(const WorkspaceWriteResult& result);

std::optional<std::string_view> image_mime(const std::filesystem::path& path);
std::optional<std::string_view> media_kind(const std::filesystem::path& path);
std::string folder_name(const std::filesystem::path& path);
// Strict UTF-8; a character cut at the very end is dropped only when the bytes were truncated.
std::optional<std::string> utf8_text(std::string_view bytes, bool truncated);
// The workspace id: a name-based (v5) UUID of the root's text in the URL name space.
platform::crypto::Uuid workspace_id(const std::filesystem::path& root);

// HostError for a guard refusal: NotAuthorized with the refusal's text.
HostError guard_error(const agent_sandbox::PathGuardError& error);

class WorkspaceService {
public:
    explicit WorkspaceService(const agent_sandbox::TrustStore& trust) : trust_(trust) {}

    HostResult<WorkspaceInfo> open(const std::optional<std::filesystem::path>& folder);
    void close();
    HostResult<WorkspaceInfo> info() const;
    HostResult<std::filesystem::path> open_workspace_path() const;
    // A foreground run that names a root makes it the open workspace, as given.
    void adopt(const std::filesystem::path& root);
    HostResult<agent_sandbox::PathGuard> writable_workspace(std::string_view refusal) const;

    HostResult<WorkspaceFile> read_file(std::string_view path) const;
    HostResult<WorkspaceImage> read_image(std::string_view path) const;
    HostResult<std::filesystem::path> media_path(std::string_view path) const;
    HostResult<void> write_file(std::string_view path, std::string_view content) const;
    HostResult<WorkspaceWriteResult> write_binary(std::string_view path, std::string_view base64) const;
    HostResult<void> copy(std::string_view from, std::string_view to) const;
    HostResult<void> rename(std::string_view from, std::string_view to) const;
    HostResult<void> remove(std::string_view path) const;

    std::optional<std::filesystem::path> root_for(const std::optional<std::string>& root) const;
    std::optional<agent_sandbox::PathGuard> guard_for(const std::optional<std::string>& root) const;
    bool is_trusted(const std::filesystem::path& root) const;

private:
    agent_sandbox::PathGuard read_guard(const std::filesystem::path& root) const;

    const agent_sandbox::TrustStore& trust_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> open_;
};

}  // namespace agent_host::workspace

namespace agent_host::workspace {

inline constexpr std::size_t kTreeCap = 5000;

struct WorkspaceEntry {
    std::string path;  // relative to the workspace root, "/"-joined
    std::string name;
    bool is_dir = false;
    std::size_t depth = 0;
};

struct Listing {
    std::vector<WorkspaceEntry> entries;  // folders first, then files, each by path bytes
    bool truncated = false;
};
std::string to_json(const std::vector<WorkspaceEntry>& entries);

// A depth-first listing below `start` (".git" and "node_modules" never entered nor listed,
// hidden entries listed, links not followed, ".ignore" always and git's ignore sources with
// `respect_gitignore`), at most `cap` entries.
Listing collect_capped(const std::filesystem::path& start, const std::filesystem::path& root,
                       std::optional<std::size_t> max_depth, std::size_t cap, bool respect_gitignore);

// The open workspace's tree (or one folder of it).
HostResult<Listing> list_tree_filtered(const WorkspaceService& service, const std::optional<std::string>& sub_path,
                                       std::optional<std::size_t> max_depth, bool respect_gitignore);

}  // namespace agent_host::workspace

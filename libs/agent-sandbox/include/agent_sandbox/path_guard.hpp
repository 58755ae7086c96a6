#pragma once
// The one gate through which agent tools and workspace views read, write, copy, move and
// delete project files. Every path is confined to the workspace root; while a run has an
// extra readable folder, reads may also land inside that folder; every writing operation is
// refused while the workspace is untrusted.
//
// A path is first resolved (existing part canonicalised, links followed; missing names
// appended as written) and checked to lie inside the canonical root. The operation itself
// then opens that canonical path, relative to a descriptor of the root, with the kernel
// refusing any symbolic link or ".." on the way, and creates, renames and unlinks with the
// *at calls on the parent's descriptor. A link swapped in between the check and the use
// therefore fails closed instead of reaching outside the root.
//
// Reads take a shorter road when they can: the root is resolved and opened once per guard
// (shared by its copies), and a name below it opens with one kernel call that refuses any
// link or climb out; only where that call meets a link (or fails) is the full resolution
// above done, so every result is the same as by that road.
//
// A value; usable from many threads at once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/fs/unique_fd.hpp"

namespace agent_sandbox {

struct PathGuardError {
    enum class Kind { Invalid, Escaped, Io, Untrusted };
    Kind kind = Kind::Io;
    std::string detail;  // Invalid: the reason; Io: the OS error's text
    int code = 0;        // Io: errno when known

    friend bool operator==(const PathGuardError&, const PathGuardError&) = default;
};

// "Invalid path: {}", "Path escaped workspace root", "IO Error: {}",
// "Workspace is untrusted and operation requires write access".
std::string message(const PathGuardError& error);

namespace detail {
// The root as the first read found it. `fd` is invalid when it could not be opened then.
struct OpenedRoot {
    std::once_flag once;
    std::filesystem::path root;  // the `root` it was made for
    std::filesystem::path canonical;
    platform::fs::UniqueFd fd;
};
}  // namespace detail

struct PathGuard {
    std::filesystem::path root;  // need not be canonical; canonicalised by each operation
    platform::crypto::Uuid workspace_id;  // carried for callers; never read here
    bool untrusted = false;
    // Filled by the first read; a copy whose `root` was changed since resolves afresh.
    std::shared_ptr<detail::OpenedRoot> opened_root = std::make_shared<detail::OpenedRoot>();
};

// The resolved path of `path` (relative to `root`, or absolute) if it lies inside the root.
mivo::Result<std::filesystem::path, PathGuardError> resolve_and_verify(const std::filesystem::path& root,
                                                                       const std::filesystem::path& path);

// (resolved folder, canonical root); the path must be an existing folder.
mivo::Result<std::pair<std::filesystem::path, std::filesystem::path>, PathGuardError> resolve_dir(
    const PathGuard& guard, const std::filesystem::path& path);

struct OpenedDir {
    std::filesystem::path resolved;
    std::filesystem::path root;  // canonical
    platform::fs::UniqueFd fd;   // the folder, opened beneath the root with no link on the way
};
// resolve_dir, then the folder opened as every read opens: a link swapped in for it (or for a
// folder above it) after the check fails instead of being followed.
mivo::Result<OpenedDir, PathGuardError> open_dir(const PathGuard& guard, const std::filesystem::path& path);

// A read-only descriptor, opened without blocking (O_NONBLOCK), so a FIFO or device does not
// hang the caller: readers check with fstat that they got a regular file. `run_read_dir` is the running agent's extra readable folder, if
// it has one: an absolute path inside it is read from there (regular files only).
mivo::Result<platform::fs::UniqueFd, PathGuardError> open_read(
    const PathGuard& guard, const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& run_read_dir = std::nullopt);

// Replaces or creates the whole file atomically (readers see the old or the new content);
// missing folders are made. An existing file keeps its permission bits (set-id bits
// cleared); a failed write leaves no temporary file behind.
mivo::Result<void, PathGuardError> open_write(const PathGuard& guard, const std::filesystem::path& path,
                                              std::string_view bytes);

// The checks copy and rename share: (resolved source, resolved destination).
mivo::Result<std::pair<std::filesystem::path, std::filesystem::path>, PathGuardError> source_and_destination(
    const PathGuard& guard, const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies a file or a folder tree; symbolic links inside a tree are skipped.
mivo::Result<void, PathGuardError> copy(const PathGuard& guard, const std::filesystem::path& source,
                                        const std::filesystem::path& destination);
mivo::Result<void, PathGuardError> rename(const PathGuard& guard, const std::filesystem::path& source,
                                          const std::filesystem::path& destination);
// Removes a file, or a folder with everything in it (links inside are removed as links).
mivo::Result<void, PathGuardError> remove(const PathGuard& guard, const std::filesystem::path& path);

}  // namespace agent_sandbox

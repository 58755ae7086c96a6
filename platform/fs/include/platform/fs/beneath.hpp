#pragma once
// Operations on a relative path beneath a root folder fd, for the agent path guard. The path
// is resolved by the kernel with openat2(RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS); where openat2 is
// refused (ENOSYS, or EPERM from a seccomp filter) each component is opened in turn with
// O_NOFOLLOW instead. Either way an absolute path or a ".." component fails with OutsideRoot
// and a symbolic link anywhere in the path (the last component included) fails with
// SymlinkRefused, so a link swapped in after the caller's checks fails closed. "." components
// and repeated slashes are ignored. Every fd returned is O_CLOEXEC.
//
// `root_fd` may be an O_PATH fd or a folder opened for reading (open_dir).

#include <sys/types.h>

#include <string_view>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"

namespace platform::fs {

// Opens `relative` beneath `root_fd` with open(2) `flags` (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC,
// O_DIRECTORY, O_PATH, ...); O_NOFOLLOW and O_CLOEXEC are always added. `mode` is for O_CREAT.
// An empty path or "." opens the root itself.
mivo::Result<UniqueFd, Error> open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// Opens the folder that holds `relative`'s last component (O_DIRECTORY|O_RDONLY) and gives that
// component back in `leaf`, for *at calls of one's own. The last component must be a name
// (not empty, "." or "..").
mivo::Result<UniqueFd, Error> open_parent_beneath(int root_fd, std::string_view relative, std::string& leaf);

// Creates the folder `relative`; its parent must exist. AlreadyExists when it does.
mivo::Result<void, Error> make_dir_beneath(int root_fd, std::string_view relative, mode_t mode = 0755);
// Creates `relative` and any missing parents; an existing folder is fine (a link is not).
mivo::Result<void, Error> make_dirs_beneath(int root_fd, std::string_view relative, mode_t mode = 0755);

enum class RenameMode { Replace, NoReplace };
// Renames within the root. A link as the last component of `from` is moved as a link; a
// file at `to` is replaced unless NoReplace (then AlreadyExists).
mivo::Result<void, Error> rename_beneath(int root_fd, std::string_view from, std::string_view to,
                                         RenameMode mode = RenameMode::Replace);

// Removes a file or a link (the link itself); a folder fails with IsADirectory.
mivo::Result<void, Error> unlink_beneath(int root_fd, std::string_view relative);
// Removes an empty folder.
mivo::Result<void, Error> remove_dir_beneath(int root_fd, std::string_view relative);
// Removes `relative` and everything below it without following any link (links are removed
// as links). NotFound when `relative` does not exist; entries that vanish meanwhile are fine.
mivo::Result<void, Error> remove_all_beneath(int root_fd, std::string_view relative);

// The type of `relative`'s last component, not followed; Missing when absent. Links in the
// folders above it are refused as everywhere here.
mivo::Result<FileType, Error> file_type_beneath(int root_fd, std::string_view relative);

}  // namespace platform::fs

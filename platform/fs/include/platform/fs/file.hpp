#pragma once
// Small file conveniences: whole-file reads with a size cap, full writes, a path's type without
// following links, and opening a folder to use as the root of the *at helpers. Every fd made
// here is O_CLOEXEC.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace platform::fs {

enum class FileType { Missing, Regular, Directory, Symlink, Other };

// The type of the path's last component itself (lstat). Missing when it, or a parent, is absent.
mivo::Result<FileType, Error> file_type(const std::filesystem::path& path);
// The same for `name` (a single component, or a relative path whose last component is looked
// at without following) relative to `dir_fd`.
mivo::Result<FileType, Error> file_type_at(int dir_fd, std::string_view name);

// Reads a whole regular file; a file over `max_bytes` fails with TooLarge and nothing is
// returned. A link as the last component is refused (SymlinkRefused), a folder is IsADirectory,
// and anything else that is not a regular file (a FIFO, a device) is InvalidPath, never a hang.
mivo::Result<std::string, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// Reads from `fd`'s position to end of file, with the same cap.
mivo::Result<std::string, Error> read_all(int fd, std::size_t max_bytes);
// Writes all of `data`, retrying short writes and EINTR.
mivo::Result<void, Error> write_all(int fd, std::string_view data);

// Creates a new file open for writing (O_CREAT|O_EXCL|O_NOFOLLOW): a file or a link already
// at `path` fails with AlreadyExists, so nothing is written through a planted link. `mode` is
// reduced by the umask.
mivo::Result<UniqueFd, Error> create_new(const std::filesystem::path& path, mode_t mode);

// Opens a folder (O_DIRECTORY|O_RDONLY|O_CLOEXEC), following links in `path`: the caller has
// resolved it. The fd can be fsync'ed and used as a root or parent by the *at helpers.
mivo::Result<UniqueFd, Error> open_dir(const std::filesystem::path& path);

}  // namespace platform::fs

#pragma once
// Atomic replacement of a file: a temporary sibling made with O_EXCL|O_NOFOLLOW|O_CLOEXEC is
// written and fsync'ed, renamed over the target, and the folder is fsync'ed. Readers see the
// old contents or the new, never a mix. An existing target keeps its 0777 permission bits
// (set-id bits are dropped); a new file gets `new_file_mode` less the umask. A link at the
// target is replaced, not written through. On failure at any step the temporary file is
// removed and the error returned; the target is then untouched (except after a failed folder
// fsync, where the new contents are in place but perhaps not yet durable).

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"

namespace platform::fs {

inline constexpr mode_t kDefaultFileMode = 0644;

mivo::Result<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                            mode_t new_file_mode = kDefaultFileMode);

// The same for the file `name` (one component, no '/') in the folder `dir_fd`, which must be
// open for reading (not O_PATH) so it can be fsync'ed.
mivo::Result<void, Error> write_file_atomic_at(int dir_fd, std::string_view name, std::string_view contents,
                                               mode_t new_file_mode = kDefaultFileMode);

}  // namespace platform::fs

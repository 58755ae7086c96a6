#pragma once
// Private (0700) folders for secrets and per-user state. An existing folder is verified: it
// must be a real folder (a link is refused) owned by us; group/other bits are cleared.
// Missing parents are created 0700 too; existing parents are left as they are.

#include <filesystem>
#include <string_view>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace platform::fs {

// Creates or verifies/tightens `path`; returns an fd on the folder (O_DIRECTORY|O_RDONLY).
mivo::Result<UniqueFd, Error> ensure_private_dir(const std::filesystem::path& path);

// A new uniquely named 0700 folder "<prefix>XXXXXX" inside `parent` (mkdtemp); returns its path.
mivo::Result<std::filesystem::path, Error> make_private_temp_dir(const std::filesystem::path& parent,
                                                                 std::string_view prefix);

}  // namespace platform::fs

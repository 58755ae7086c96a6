#pragma once
// The key-file source of the database key, and the fresh keys themselves.

#include <optional>
#include <string>

#include "agent_store/db.hpp"
#include "agent_store/value.hpp"
#include "platform/fs/unique_fd.hpp"

namespace agent_store::detail {

// 32 bytes from the CSPRNG as 64 lower-case hex characters.
Result<std::string> new_key();

// The key file's text trimmed of Unicode white space; nothing when the file is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_key_file(const std::string& key_path);

// The key of an existing key file, else a new key written to a new key file. The file is
// complete and on disk before its name appears: it is written unnamed (or under a temporary
// name), synced, then linked into place, which also fails when another process got there
// first (that one's key is then read back).
Result<std::string> key_from_file_or_create(const std::string& key_path);

// The key for `path` from the first source that applies: the environment value, the
// credential store when selected (no fallback), else the key file.
Result<std::string> choose_key(const std::string& path, const KeyConfig& keys);

// Whether the key comes from MIVO_AGENT_DB_KEY (set, not empty, valid UTF-8).
bool environment_key(const KeyConfig& keys);

// fsync of the folder holding `path`, so a rename or link in it survives a crash.
void sync_folder_of(const std::string& path);

// Opens `path` with `flags`, creating it 0600 whatever the umask; an existing file of ours
// loses its group and other permissions. Invalid (errno set) when neither works.
platform::fs::UniqueFd open_private(const std::string& path, int flags);
// Takes group and other permissions away from an existing file of ours.
void tighten(const std::string& path);

}  // namespace agent_store::detail

#pragma once
// An advisory exclusive lock (flock) on a lock file, held while the object lives. The lock
// file is created 0600 if missing (a link at its path is refused) and is left in place on
// release. flock locks belong to the open file, so another FileLock on the same path fails
// even within this process. The fd is O_CLOEXEC: children never hold the lock. Move-only.

#include <filesystem>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace platform::fs {

class FileLock {
public:
    // Takes the lock without waiting; Locked when someone else holds it.
    static mivo::Result<FileLock, Error> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    bool held() const noexcept { return fd_.valid(); }
    // Releases early; the destructor does the same.
    void unlock() noexcept { fd_.reset(); }

private:
    explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform::fs

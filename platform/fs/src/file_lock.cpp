/*
 * Takes an exclusive advisory lock on a file, creating it if needed, without waiting. The lock
 * belongs to the open descriptor, so the returned FileLock has to be kept for as long as
 * protection is needed.
 */
#include "platform/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "sys.hpp"

namespace platform::fs {

mivo::Result<FileLock, Error> FileLock::try_lock(const std::filesystem::path& path) {
    UniqueFd fd(detail::retry_eintr(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600); }));
    if (!fd) return detail::last_error("open lock file", path.native());
    if (detail::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0)
        return detail::last_error("lock", path.native());
    return FileLock(std::move(fd));
}

}  // namespace platform::fs

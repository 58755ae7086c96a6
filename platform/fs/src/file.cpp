/*
 * Holds the basic file operations: finding an entry's type, reading with a size limit, writing in
 * full, and opening new files and folders. Failures come back as Error values, and opened
 * descriptors are returned in a UniqueFd that closes them. read_all and write_all know only a
 * descriptor, so their errors carry an empty path; read_file fills it in, and other callers have
 * to do the same.
 */
#include "platform/fs/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "sys.hpp"

namespace platform::fs {

using detail::last_error;
using detail::retry_eintr;

void UniqueFd::reset(int fd) noexcept {
    // close() is never retried: on Linux the fd is gone even when it reports EINTR.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

mivo::Result<FileType, Error> lstat_type(int dir_fd, const char* name, std::string_view display) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // ENOTDIR means a parent in the path is not a folder, so the entry cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return FileType::Missing;
        return last_error("stat", display);
    }
    return type_of(st.st_mode);
}

}  // namespace

mivo::Result<FileType, Error> file_type(const std::filesystem::path& path) {
    return lstat_type(AT_FDCWD, path.c_str(), path.native());
}

mivo::Result<FileType, Error> file_type_at(int dir_fd, std::string_view name) {
    // fstatat needs a terminated string, which a string_view does not promise.
    std::string copy(name);
    return lstat_type(dir_fd, copy.c_str(), name);
}

mivo::Result<std::string, Error> read_all(int fd, std::size_t max_bytes) {
    std::string out;
    struct stat st {};
    // The size is only a hint for reserving memory. Pipes report none and a file may grow, so the
    // loop reads until end of file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
    char buffer[65536];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) return last_error("read", "");
        if (n == 0) break;
        // Checked before appending, so `out` never exceeds the limit. Exactly max_bytes is
        // accepted; one byte more is TooLarge, not a shortened result.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return mivo::fail(Error{ErrorKind::TooLarge, 0, "read", ""});
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

mivo::Result<std::string, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK so a FIFO at the path cannot hang the open; regular files ignore it.
    UniqueFd fd(retry_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK); }));
    if (!fd) return last_error("open", path.native());
    struct stat st {};
    // The type is checked on the open descriptor, not by path, so the file cannot be exchanged
    // between the check and the read.
    if (::fstat(fd.get(), &st) != 0) return last_error("stat", path.native());
    if (S_ISDIR(st.st_mode)) return mivo::fail(Error{ErrorKind::IsADirectory, EISDIR, "read", path.native()});
    if (!S_ISREG(st.st_mode)) return mivo::fail(Error{ErrorKind::InvalidPath, 0, "read (not a regular file)", path.native()});
    // Refuses a large file before reading any of it; read_all still enforces the limit in case the
    // file grows.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return mivo::fail(Error{ErrorKind::TooLarge, 0, "read", path.native()});
    auto data = read_all(fd.get(), max_bytes);
    if (!data.has_value()) {
        Error e = std::move(data).error();
        e.path = path.native();
        return mivo::fail(std::move(e));
    }
    return std::move(data).value();
}

mivo::Result<void, Error> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return last_error("write", "");
        // write may take only part of the data; the loop goes on with the rest. After an error, an
        // unknown part may already be written.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// O_EXCL makes an existing entry, even a dangling link, fail with AlreadyExists. The umask still
// applies to `mode`.
mivo::Result<UniqueFd, Error> create_new(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd(retry_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); }));
    if (!fd) return last_error("open", path.native());
    return fd;
}

// Unlike read_file and create_new, this follows a link at the path.
mivo::Result<UniqueFd, Error> open_dir(const std::filesystem::path& path) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); }));
    if (!fd) return last_error("open", path.native());
    return fd;
}

}  // namespace platform::fs

/*
 * Replaces a file's contents in one step: the new text goes to a temporary file in the same
 * folder, is flushed to disk and is then renamed over the target, so a reader opening the name
 * gets the old contents or the new, not a mixture. Both entry points end in write_in_dir, which
 * works relative to a folder descriptor; one opens the parent itself, the other borrows the
 * caller's. The order write, fsync, rename, fsync of the folder matters: renaming before the data
 * is flushed could leave a partial file after a crash.
 */
#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "sys.hpp"

namespace platform::fs {

using detail::retry_eintr;

namespace {

constexpr int kTempNameAttempts = 16;
// Keeps ".<name>.tmp-<16 hex>" within NAME_MAX for long names.
constexpr std::size_t kTempNameStemMax = 200;

// Falls back to clock, pid and counter when getrandom has no entropy ready. Uniqueness is not
// relied on: O_EXCL catches a clash and the caller draws again.
std::uint64_t random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    static std::atomic<std::uint64_t> counter{0};
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

mivo::Result<void, Error> write_in_dir(int dir_fd, std::string_view name, std::string_view contents,
                                       mode_t new_file_mode, const std::string& display) {
    if (!is_plain_name(name)) return mivo::fail(Error{ErrorKind::InvalidPath, 0, "write", display});
    const std::string target(name);

    struct stat st {};
    bool keep_mode = false;
    mode_t mode = new_file_mode & 0777;
    // A link at the target is not followed. It is not a regular file, so new_file_mode applies and
    // the rename replaces the link itself.
    if (::fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) {
            keep_mode = true;
            mode = st.st_mode & 0777;
        }
    } else if (errno != ENOENT) {
        return detail::last_error("stat", display);
    }

    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kTempNameAttempts && !fd; ++attempt) {
        temp = fmt::format(".{}.tmp-{:016x}", target.substr(0, kTempNameStemMax), random_suffix());
        // An existing file's mode is applied with fchmod below; until then the temporary is 0600
        // so contents of a private file are never readable by others, even for a moment.
        fd.reset(retry_eintr([&] {
            return ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            keep_mode ? 0600 : mode);
        }));
        if (!fd && errno != EEXIST) return detail::last_error("create temporary file for", display);
    }
    // Reached without a descriptor only when every attempt met a name already taken.
    if (!fd) return detail::last_error("create temporary file for", display);

    auto fail_and_clean = [&](std::string_view op) {
        // errno is captured first, since the close and unlinkat below may overwrite it.
        Error error = errno_error(errno, op, display);
        fd.reset();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return mivo::fail(std::move(error));
    };

    if (keep_mode && ::fchmod(fd.get(), mode) != 0) return fail_and_clean("chmod");
    if (auto written = write_all(fd.get(), contents); !written.has_value()) {
        // fail_and_clean reads errno, so the code saved in the result is put back.
        errno = written.error().code;
        return fail_and_clean("write");
    }
    if (::fsync(fd.get()) != 0) return fail_and_clean("fsync");
    // Ownership ends before the close, so the reset in fail_and_clean cannot close the same number
    // twice. EINTR counts as closed.
    int closing = fd.release();
    if (::close(closing) != 0 && errno != EINTR) return fail_and_clean("close");
    if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) return fail_and_clean("rename");
    // The rename is durable only once the folder entry is.
    if (::fsync(dir_fd) != 0) return detail::last_error("fsync folder of", display);
    return {};
}

}  // namespace

mivo::Result<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                            mode_t new_file_mode) {
    std::filesystem::path parent = path.parent_path();
    // A bare "notes.txt" has an empty parent path, which open would reject.
    if (parent.empty()) parent = ".";
    UniqueFd dir(retry_eintr([&] { return ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); }));
    if (!dir) return detail::last_error("open folder of", path.native());
    return write_in_dir(dir.get(), path.filename().native(), contents, new_file_mode, path.native());
}

mivo::Result<void, Error> write_file_atomic_at(int dir_fd, std::string_view name, std::string_view contents,
                                               mode_t new_file_mode) {
    return write_in_dir(dir_fd, name, contents, new_file_mode, std::string(name));
}

}  // namespace platform::fs

/*
 * Makes folders for the current user alone, either at a given path or under a random temporary
 * name. ensure_private_dir creates what is missing, then opens the last component without
 * following a link and checks owner and mode through that descriptor, so the checks concern the
 * very folder the caller receives. Failures come back as Error values naming the step and the
 * path.
 */
#include "platform/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sys.hpp"

namespace platform::fs {

using detail::last_error;
using detail::retry_eintr;

namespace {

constexpr mode_t kPrivateMode = 0700;

// mkdir -p with 0700 for every folder it has to make.
mivo::Result<void, Error> make_missing(const std::filesystem::path& path) {
    // EEXIST is accepted whatever holds the name; the O_DIRECTORY open in ensure_private_dir later
    // rejects a file.
    if (::mkdir(path.c_str(), kPrivateMode) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return last_error("create folder", path.native());
    std::filesystem::path parent = path.parent_path();
    // "a" has an empty parent and "/" is its own parent, so both end the recursion.
    if (parent.empty() || parent == path) return last_error("create folder", path.native());
    MIVO_TRY_OK(make_missing(parent));
    if (::mkdir(path.c_str(), kPrivateMode) == 0 || errno == EEXIST) return {};
    return last_error("create folder", path.native());
}

}  // namespace

mivo::Result<UniqueFd, Error> ensure_private_dir(const std::filesystem::path& path) {
    if (path.empty()) return mivo::fail(Error{ErrorKind::InvalidPath, 0, "create folder", ""});
    std::filesystem::path target = path;
    if (!target.has_filename()) target = target.parent_path();  // "a/b/" names "a/b"
    MIVO_TRY_OK(make_missing(target));

    UniqueFd fd(retry_eintr([&] { return ::open(target.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) {
        // Saved first because lstat may overwrite errno.
        int err = errno;
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return mivo::fail(Error{ErrorKind::SymlinkRefused, ELOOP, "open private folder", target.native()});
        return mivo::fail(errno_error(err, "open private folder", target.native()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error("stat", target.native());
    if (st.st_uid != ::geteuid())
        return mivo::fail(Error{ErrorKind::NotPrivate, 0, "private folder owned by another user:", target.native()});
    // The mask covers set-id and sticky bits too, so 01700 is also reset to 0700.
    if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(fd.get(), kPrivateMode) != 0) {
        Error e = errno_error(errno, "make private", target.native());
        e.kind = ErrorKind::NotPrivate;
        return mivo::fail(std::move(e));
    }
    return fd;
}

mivo::Result<std::filesystem::path, Error> make_private_temp_dir(const std::filesystem::path& parent,
                                                                 std::string_view prefix) {
    // A slash would move the folder elsewhere, and a NUL would cut the pattern before its X's.
    if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
        return mivo::fail(Error{ErrorKind::InvalidPath, 0, "create temporary folder", std::string(prefix)});
    // mkdtemp overwrites the six X's in place, so it needs this writable copy.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return last_error("create temporary folder in", parent.native());
    return std::filesystem::path(pattern);
}

}  // namespace platform::fs

/*
 * Opens, creates, renames and removes entries below a root folder descriptor without following a
 * link or leaving that root. A relative path is first split into clean components, which refuses
 * absolute paths and "..". Opens then go through openat2, or through a walk that opens one
 * component at a time where openat2 cannot be used. Operations that change an entry open its
 * parent this way and act on the last component by name with an *at call, so a link swapped in
 * along the path is refused rather than followed. The root descriptor is borrowed and stays open.
 */
#include "platform/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "beneath_internal.hpp"
#include "sys.hpp"

namespace platform::fs {

using detail::retry_eintr;

namespace {

// Set once openat2 reports ENOSYS, so later opens in the process skip the attempt. Relaxed order
// is enough: no other data depends on the flag, and a thread that misses the change only repeats a
// failing call.
std::atomic<bool> openat2_unavailable{false};

// The components of a relative path, "." and empty ones dropped. Absolute paths and ".." are
// refused here, before the kernel sees them.
mivo::Result<std::vector<std::string>, Error> split(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos)
        return mivo::fail(Error{ErrorKind::InvalidPath, 0, "resolve", std::string(relative)});
    if (!relative.empty() && relative.front() == '/')
        return mivo::fail(Error{ErrorKind::OutsideRoot, 0, "resolve", std::string(relative)});
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive so that the piece after a final slash is visited too; it is empty and
    // dropped. "a//./b/" gives {"a", "b"}, and "" or "." gives no parts, which stands for the root
    // itself.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part == "..") return mivo::fail(Error{ErrorKind::OutsideRoot, 0, "resolve", std::string(relative)});
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Joins the first `count` parts with slashes. No parts give ".", because openat2 rejects an empty
// path.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? std::string(".") : out;
}

bool is_link_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The error for a failed open of `name` in `dir_fd`: with O_DIRECTORY a link shows as ENOTDIR,
// which we report as the link it is.
Error open_error(int err, int dir_fd, const std::string& name, std::string_view display) {
    if (err == ENOTDIR && is_link_at(dir_fd, name))
        return Error{ErrorKind::SymlinkRefused, ELOOP, "open", std::string(display)};
    return errno_error(err, "open", display);
}

// O_PATH|O_NOFOLLOW opens a link itself instead of failing; refuse it the same as elsewhere.
mivo::Result<UniqueFd, Error> refuse_link_fd(UniqueFd fd, int flags, std::string_view display) {
    if (flags & O_PATH) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return detail::last_error("stat", display);
        if (S_ISLNK(st.st_mode)) return mivo::fail(Error{ErrorKind::SymlinkRefused, ELOOP, "open", std::string(display)});
    }
    return fd;
}

mivo::Result<UniqueFd, Error> walk_open(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode,
                                        std::string_view display) {
    // `held` owns the folder reached so far and `current` is its plain number. root_fd is never
    // put in `held`, so it is not closed here.
    UniqueFd held;
    int current = root_fd;
    // Every component but the last is opened as a folder. For "a/b/c" this opens "a" and then "b",
    // leaving "c" to the caller's flags.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = retry_eintr([&] {
            return ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (next < 0) return mivo::fail(open_error(errno, current, parts[i], display));
        // The previous folder can be closed here because the next one is already open.
        held.reset(next);
        current = next;
    }
    const std::string last = parts.empty() ? std::string(".") : parts.back();
    UniqueFd fd(retry_eintr([&] { return ::openat(current, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
    if (!fd) return mivo::fail(open_error(errno, current, last, display));
    return refuse_link_fd(std::move(fd), flags, display);
}

mivo::Result<UniqueFd, Error> open_parts(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode,
                                         std::string_view display) {
    if (!openat2_unavailable.load(std::memory_order_relaxed)) {
        const std::string path = join(parts, parts.size());
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        // openat2 fails with EINVAL when a mode is given without O_CREAT or O_TMPFILE, where
        // openat would ignore it. O_TMPFILE consists of several bits, so all of them are compared.
        how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
        // The kernel refuses links in every component, not just the last, and reports an escape
        // from the root as EXDEV, which errno_error turns into OutsideRoot.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd = retry_eintr([&] { return ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how); });
        if (fd >= 0) return refuse_link_fd(UniqueFd(static_cast<int>(fd)), flags, display);
        int err = errno;
        if (err == ENOSYS) {
            openat2_unavailable.store(true, std::memory_order_relaxed);
        } else if (err != EPERM && err != E2BIG) {
            // Report a link where the kernel saw one, and otherwise what it said.
            if (err == ENOTDIR && !parts.empty()) return walk_open(root_fd, parts, flags, mode, display);
            return mivo::fail(errno_error(err, "open", display));
        }
        // EPERM may be a seccomp filter refusing openat2 or a real denial; the walk tells which.
    }
    return walk_open(root_fd, parts, flags, mode, display);
}

// An opened parent folder and the name of the entry inside it. The entry itself has not been
// looked at and may not exist.
struct Parent {
    UniqueFd fd;
    std::string leaf;
};

mivo::Result<Parent, Error> parent_of(int root_fd, std::string_view relative, int flags) {
    MIVO_TRY(std::vector<std::string> parts, split(relative));
    // The root has no parent within reach, so "" and "." are refused. This keeps the operations
    // built on parent_of from renaming or removing the root.
    if (parts.empty()) return mivo::fail(Error{ErrorKind::InvalidPath, 0, "resolve", std::string(relative)});
    std::string leaf = std::move(parts.back());
    parts.pop_back();
    // The leaf was taken off first; for "a" the remaining parts are empty and the root itself is
    // opened again as a new descriptor.
    MIVO_TRY(UniqueFd fd, open_parts(root_fd, parts, flags | O_DIRECTORY, 0, relative));
    return Parent{std::move(fd), std::move(leaf)};
}

mivo::Result<void, Error> check(int rc, std::string_view op, std::string_view display) {
    if (rc != 0) return detail::last_error(op, display);
    return {};
}

// Removes `name` in `dir_fd` and everything below it; never follows a link.
mivo::Result<void, Error> remove_tree(int dir_fd, const std::string& name, std::string_view display, bool top) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !top) return {};
        return detail::last_error("remove", display);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || (errno == ENOENT && !top)) return {};
        return detail::last_error("remove", display);
    }
    int fd = retry_eintr([&] { return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        // Swapped for a link or a file since the stat: remove that entry itself.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
        } else if (errno == ENOENT && !top) {
            return {};
        }
        return detail::last_error("remove", display);
    }
    // On success the stream owns the descriptor and closedir closes it; only on failure does it
    // have to be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        Error e = errno_error(errno, "remove", display);
        ::close(fd);
        return mivo::fail(std::move(e));
    }
    // The names are collected before anything is deleted, so that removals do not disturb the
    // listing in progress.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only errno tells them apart, so it must
    // start at zero.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int read_error = errno;
    mivo::Result<void, Error> outcome{};
    if (read_error != 0) {
        outcome = mivo::fail(errno_error(read_error, "read folder", display));
    } else {
        for (const std::string& child : names) {
            std::string child_display = std::string(display) + "/" + child;
            // Children are removed relative to the open folder, not by path, so renaming a parent
            // meanwhile cannot redirect the removal. One descriptor stays open per level of depth.
            outcome = remove_tree(::dirfd(dir), child, child_display, false);
            if (!outcome.has_value()) break;
        }
    }
    ::closedir(dir);
    // The first failure ends the removal; entries deleted before it stay deleted.
    if (!outcome.has_value()) return outcome;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || (errno == ENOENT && !top)) return {};
    return detail::last_error("remove", display);
}

}  // namespace

// Passing false makes open_parts try openat2 again, even after an ENOSYS had switched it off.
void set_openat2_disabled_for_test(bool disabled) noexcept { openat2_unavailable.store(disabled); }

mivo::Result<UniqueFd, Error> open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
    MIVO_TRY(std::vector<std::string> parts, split(relative));
    return open_parts(root_fd, parts, flags, mode, relative);
}

// Opened with O_RDONLY rather than O_PATH, so the caller can also list or fsync the folder, which
// an O_PATH descriptor does not allow. `leaf` is set only on success.
mivo::Result<UniqueFd, Error> open_parent_beneath(int root_fd, std::string_view relative, std::string& leaf) {
    MIVO_TRY(Parent parent, parent_of(root_fd, relative, O_RDONLY));
    leaf = std::move(parent.leaf);
    return std::move(parent.fd);
}

mivo::Result<void, Error> make_dir_beneath(int root_fd, std::string_view relative, mode_t mode) {
    MIVO_TRY(Parent parent, parent_of(root_fd, relative, O_PATH));
    return check(::mkdirat(parent.fd.get(), parent.leaf.c_str(), mode), "create folder", relative);
}

// Creates each missing folder on the way down. Folders made before a failure remain, and an empty
// path succeeds without doing anything.
mivo::Result<void, Error> make_dirs_beneath(int root_fd, std::string_view relative, mode_t mode) {
    MIVO_TRY(std::vector<std::string> parts, split(relative));
    UniqueFd held;
    int current = root_fd;
    for (const std::string& part : parts) {
        if (::mkdirat(current, part.c_str(), mode) != 0 && errno != EEXIST)
            return detail::last_error("create folder", relative);
        // EEXIST does not say what is there. This open accepts only a real folder, so a link or
        // file of that name ends the call with an error.
        int next = retry_eintr([&] { return ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (next < 0) return mivo::fail(open_error(errno, current, part, relative));
        held.reset(next);
        current = next;
    }
    return {};
}

// Both parents are opened before the rename, so a bad destination path fails with the source
// untouched. With NoReplace the kernel checks and renames in one step, leaving no gap for another
// process to create the destination.
mivo::Result<void, Error> rename_beneath(int root_fd, std::string_view from, std::string_view to, RenameMode mode) {
    MIVO_TRY(Parent source, parent_of(root_fd, from, O_PATH));
    MIVO_TRY(Parent dest, parent_of(root_fd, to, O_PATH));
    unsigned flags = mode == RenameMode::NoReplace ? RENAME_NOREPLACE : 0;
    if (::renameat2(source.fd.get(), source.leaf.c_str(), dest.fd.get(), dest.leaf.c_str(), flags) != 0) {
        Error e = errno_error(errno, "rename", std::string(from) + " -> " + std::string(to));
        if (e.code == EXDEV) e.kind = ErrorKind::Io;  // across file systems, not out of the root
        return mivo::fail(std::move(e));
    }
    return {};
}

mivo::Result<void, Error> unlink_beneath(int root_fd, std::string_view relative) {
    MIVO_TRY(Parent parent, parent_of(root_fd, relative, O_PATH));
    return check(::unlinkat(parent.fd.get(), parent.leaf.c_str(), 0), "remove", relative);
}

mivo::Result<void, Error> remove_dir_beneath(int root_fd, std::string_view relative) {
    MIVO_TRY(Parent parent, parent_of(root_fd, relative, O_PATH));
    return check(::unlinkat(parent.fd.get(), parent.leaf.c_str(), AT_REMOVEDIR), "remove folder", relative);
}

mivo::Result<void, Error> remove_all_beneath(int root_fd, std::string_view relative) {
    MIVO_TRY(Parent parent, parent_of(root_fd, relative, O_PATH));
    return remove_tree(parent.fd.get(), parent.leaf, relative, true);
}

mivo::Result<FileType, Error> file_type_beneath(int root_fd, std::string_view relative) {
    MIVO_TRY(std::vector<std::string> parts, split(relative));
    // The root has no leaf to look up, and parent_of would refuse it.
    if (parts.empty()) return FileType::Directory;
    auto parent = parent_of(root_fd, relative, O_PATH);
    if (!parent.has_value()) {
        ErrorKind kind = parent.error().kind;
        // With a missing or non-folder parent the entry cannot exist, so the answer is Missing.
        // Other failures, such as a refused link, remain errors.
        if (kind == ErrorKind::NotFound || kind == ErrorKind::NotADirectory) return FileType::Missing;
        return mivo::fail(std::move(parent).error());
    }
    return file_type_at(parent->fd.get(), parent->leaf);
}

}  // namespace platform::fs

/*
 * Carries out file operations on paths that must stay below a workspace root. A path is first made
 * canonical and compared with the canonical root by components; the part below the root is then
 * opened or changed through a descriptor of the root, so a link swapped in after the check is
 * refused instead of followed. open_read first tries a cached root descriptor and can also serve
 * one extra read folder. open_write, copy, rename and remove refuse an untrusted guard before they
 * look at the path. Errors of the lower layer come back as PathGuardError.
 */
#include "agent_sandbox/path_guard.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
using Kind = PathGuardError::Kind;
using platform::fs::UniqueFd;

std::unexpected<PathGuardError> invalid(std::string_view reason) {
    return mivo::fail(PathGuardError{Kind::Invalid, std::string(reason), 0});
}

std::unexpected<PathGuardError> escaped() { return mivo::fail(PathGuardError{Kind::Escaped, {}, 0}); }

std::unexpected<PathGuardError> untrusted() { return mivo::fail(PathGuardError{Kind::Untrusted, {}, 0}); }

PathGuardError io_error(int code) { return PathGuardError{Kind::Io, std::strerror(code), code}; }

PathGuardError io_error(const std::error_code& ec) { return PathGuardError{Kind::Io, ec.message(), ec.value()}; }

// Errors of the *at layer: a link or ".." met on the way means the path changed under us
// after it was checked, which is an escape; anything else is plain I/O.
PathGuardError from_fs(const pfs::Error& e) {
    if (e.kind == pfs::ErrorKind::SymlinkRefused || e.kind == pfs::ErrorKind::OutsideRoot)
        return PathGuardError{Kind::Escaped, {}, 0};
    // Errors without an errno value keep the layer's own text and carry code 0.
    if (e.code != 0)
        return io_error(e.code);
    return PathGuardError{Kind::Io, pfs::message(e), 0};
}

// Component-wise: /work/app2 does not start with /work/app.
bool starts_with(const fs::path& path, const fs::path& prefix) {
    // Purely textual, so both paths must be in the same form, usually canonical. Equal paths count
    // as a match: /work/app and /work/app/x both start with /work/app.
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty())
            continue;  // trailing separator of the prefix
        if (p == path.end() || *p != *q)
            return false;
    }
    return true;
}

// The part of `path` below `base` (which it starts with), "" for `base` itself.
std::string relative_below(const fs::path& path, const fs::path& base) {
    // For equal paths lexically_relative gives ".", turned into "" here. /work/app/a/b below
    // /work/app gives "a/b".
    fs::path rel = path.lexically_relative(base);
    std::string text = rel.native();
    return text == "." ? std::string() : text;
}

// Drops "." components and trailing separators, as the components of a path are read.
fs::path without_dots(const fs::path& path) {
    // "a/./b/" becomes "a/b". A ".." is kept, because dropping it together with the name before it
    // gives a different place when that name is a link.
    fs::path out;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".")
            continue;
        out /= part;
    }
    return out.empty() ? path : out;
}

// Resolves links and ".."; a path that does not exist is an error.
mivo::Result<fs::path, PathGuardError> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::canonical(path, ec);
    if (ec)
        return mivo::fail(io_error(ec));
    return result;
}

// stat follows links, so a link whose target is missing counts as absent, as does a path that stat
// cannot reach for another reason.
bool exists_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// `resolved` serves the checks by name, `relative` the calls on the root's descriptor; `relative`
// is "" for the root itself.
struct Located {
    fs::path resolved;
    fs::path root;  // canonical
    std::string relative;  // resolved below root
};

mivo::Result<Located, PathGuardError> locate(const fs::path& root, const fs::path& path) {
    MIVO_TRY(fs::path resolved, resolve_and_verify(root, path));
    MIVO_TRY(fs::path canonical_root, canonical_of(root));
    std::string relative = relative_below(resolved, canonical_root);
    return Located{std::move(resolved), std::move(canonical_root), std::move(relative)};
}

// As locate, but a link as the last component is the entry itself: only the folders above it
// are resolved, so removing or moving a link acts on the link, never on what it points to.
mivo::Result<Located, PathGuardError> locate_leaf(const fs::path& root, const fs::path& path) {
    const fs::path joined = without_dots(root / fs::path(platform::text::lossy_utf8(path.native())));
    const fs::path leaf = joined.filename();
    // These have no entry of their own to name: no last component, "..", the top of the file
    // system, or the root itself, as with "" or ".". They are resolved as a whole.
    if (leaf.empty() || leaf == ".." || !joined.has_parent_path() || joined.parent_path() == joined ||
        joined == without_dots(root))
        return locate(root, path);
    MIVO_TRY(Located parent, locate(root, joined.parent_path()));
    std::error_code ec;
    // Also reached when the parent is missing, since resolve_and_verify accepts names that do not
    // exist yet.
    if (!fs::is_directory(parent.resolved, ec))
        return locate(root, path);  // the errors of the whole path
    // The leaf is added unresolved. With a link a/cur to v1 in the same folder, locate gives
    // "a/v1" and this gives "a/cur".
    parent.resolved /= leaf;
    parent.relative = relative_below(parent.resolved, parent.root);
    return parent;
}

mivo::Result<UniqueFd, PathGuardError> open_root(const fs::path& canonical_root) {
    auto fd = pfs::open_dir(canonical_root);
    if (!fd.has_value())
        return mivo::fail(from_fs(fd.error()));
    return std::move(fd).value();
}

// An empty `relative` stands for the root folder itself; open_dir and open_write rely on that.
mivo::Result<UniqueFd, PathGuardError> open_below(int root_fd, std::string_view relative, int flags,
                                                  mode_t mode = 0) {
    auto fd = pfs::open_beneath(root_fd, relative, flags, mode);
    if (!fd.has_value())
        return mivo::fail(from_fs(fd.error()));
    return std::move(fd).value();
}

mivo::Result<void, PathGuardError> check(mivo::Result<void, pfs::Error> result) {
    if (!result.has_value())
        return mivo::fail(from_fs(result.error()));
    return {};
}

// The copy of one regular file (contents and permission bits) from an open descriptor to a
// new name in `dest_dir`; never follows a link at the destination.
mivo::Result<void, PathGuardError> copy_file_fd(int source_fd, int dest_dir, const char* name) {
    struct stat st {};
    if (::fstat(source_fd, &st) != 0)
        return mivo::fail(io_error(errno));
    // O_EXCL fails on an existing name, a link included, so nothing already there is overwritten.
    UniqueFd out(::openat(dest_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out)
        return mivo::fail(io_error(errno));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(source_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return mivo::fail(io_error(errno));
        if (n == 0)
            break;
        auto written = pfs::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)));
        if (!written.has_value())
            return mivo::fail(from_fs(written.error()));
    }
    // The mode given to openat is cut by the umask: with 022 a source of 0666 would end up as
    // 0644. This sets the source's bits exactly.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        return mivo::fail(io_error(errno));
    return {};
}

// Recursive copy between two folders' descriptors; `source_fd` is the opened source entry.
mivo::Result<void, PathGuardError> copy_entry(UniqueFd source_fd, int dest_dir, const char* name) {
    // Owns `source_fd` and closes it on return. The first error ends the copy, and what was copied
    // by then stays.
    struct stat st {};
    if (::fstat(source_fd.get(), &st) != 0)
        return mivo::fail(io_error(errno));
    if (!S_ISDIR(st.st_mode))
        return copy_file_fd(source_fd.get(), dest_dir, name);
    // Fails if the name exists, so a folder is not merged into another. Folders get the default
    // mode under the umask; copying permission bits is done for files.
    if (::mkdirat(dest_dir, name, 0777) != 0)
        return mivo::fail(io_error(errno));
    // O_NOFOLLOW refuses a link put in place of the folder just made.
    UniqueFd dest(::openat(dest_dir, name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest)
        return mivo::fail(io_error(errno));
    // fdopendir takes over its descriptor and closedir closes it, so it gets a duplicate;
    // source_fd is still needed for the lookups in the loop.
    int list_fd = ::dup(source_fd.get());
    DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (dir == nullptr) {
        // Saved first, because close() may overwrite errno.
        int code = errno;
        if (list_fd >= 0)
            ::close(list_fd);
        return mivo::fail(io_error(code));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        struct stat child_st {};
        // Looks at the entry itself, so that links can be told apart and left out of the copy.
        if (::fstatat(source_fd.get(), entry->d_name, &child_st, AT_SYMLINK_NOFOLLOW) != 0)
            return mivo::fail(io_error(errno));
        if (S_ISLNK(child_st.st_mode))
            continue;
        // The entry may have been exchanged since the fstatat: O_NOFOLLOW makes a link fail here,
        // and O_NONBLOCK keeps a FIFO from hanging the open.
        UniqueFd child_fd(::openat(source_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!child_fd)
            return mivo::fail(io_error(errno));
        MIVO_TRY_OK(copy_entry(std::move(child_fd), dest.get(), entry->d_name));
    }
    return {};
}

}  // namespace

// `detail` is used for Invalid and Io; the helpers above leave it empty for the other two kinds.
std::string message(const PathGuardError& error) {
    switch (error.kind) {
    case Kind::Invalid:
        return "Invalid path: " + error.detail;
    case Kind::Escaped:
        return "Path escaped workspace root";
    case Kind::Io:
        return "IO Error: " + error.detail;
    case Kind::Untrusted:
        return "Workspace is untrusted and operation requires write access";
    }
    return {};
}

// Returns an absolute path without links in its existing part; the path itself need not exist, but
// the root must. An existing link is judged by its target: one that points inside the root passes,
// one that points outside is Escaped.
mivo::Result<fs::path, PathGuardError> resolve_and_verify(const fs::path& root, const fs::path& path) {
    std::string text = platform::text::lossy_utf8(path.native());
    // Checked up front because the system calls stop at a NUL: the name opened would be shorter
    // than the name checked.
    if (text.find('\0') != std::string::npos)
        return invalid("Path contains NUL byte");
    // An absolute `path` replaces the root in this join, so it passes the check below if it lies
    // under the root by itself.
    fs::path joined = without_dots(root / fs::path(text));
    fs::path resolved;
    if (exists_following(joined)) {
        MIVO_TRY(resolved, canonical_of(joined));
    } else {
        // Missing names are appended as written, never resolved through links, so a ".."
        // among them cannot climb out.
        std::vector<fs::path> missing;
        fs::path cursor = joined;
        while (!exists_following(cursor)) {
            // With "new/../x" and no "new", "x" is collected first and then ".." is met, which is
            // refused as Invalid.
            fs::path name = cursor.filename();
            if (name.empty() || name == "..")
                return invalid("Path has no file name");
            missing.push_back(name);
            // Ends the walk for a relative path: "a" has no parent left to try.
            if (!cursor.has_parent_path() || cursor.parent_path() == cursor)
                return invalid("No parent");
            cursor = cursor.parent_path();
        }
        MIVO_TRY(resolved, canonical_of(cursor));
        // Names were collected from the end, so they go back in reverse. For new/sub/f.txt below
        // /work/app, `missing` holds f.txt, sub, new, and the result is /work/app/new/sub/f.txt.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            resolved /= *it;
    }
    MIVO_TRY(fs::path canonical_root, canonical_of(root));
    // Done on the resolved path, after links and ".." are gone; on the path as written the
    // comparison would prove nothing.
    if (!starts_with(resolved, canonical_root))
        return escaped();
    return resolved;
}

// Gives the resolved folder first and the canonical root second; open_dir needs both to find the
// part in between.
mivo::Result<std::pair<fs::path, fs::path>, PathGuardError> resolve_dir(const PathGuard& guard, const fs::path& path) {
    MIVO_TRY(fs::path resolved, resolve_and_verify(guard.root, path));
    std::error_code ec;
    if (!fs::is_directory(resolved, ec))
        return invalid("Not a directory");
    MIVO_TRY(fs::path canonical_root, canonical_of(guard.root));
    return std::pair{std::move(resolved), std::move(canonical_root)};
}

mivo::Result<OpenedDir, PathGuardError> open_dir(const PathGuard& guard, const fs::path& path) {
    MIVO_TRY(auto where, resolve_dir(guard, path));
    MIVO_TRY(UniqueFd root_fd, open_root(where.second));
    // The folder is opened from the root's descriptor, not by its full name, so a link that
    // appeared after resolve_dir is refused. The descriptor then stays on that folder even if it
    // is renamed.
    MIVO_TRY(UniqueFd fd, open_below(root_fd.get(), relative_below(where.first, where.second), O_DIRECTORY | O_RDONLY));
    return OpenedDir{std::move(where.first), std::move(where.second), std::move(fd)};
}

namespace {

// The guard's root, opened on first use; null when it cannot be used for this guard.
const detail::OpenedRoot* opened_root(const PathGuard& guard) {
    detail::OpenedRoot* opened = guard.opened_root.get();
    if (opened == nullptr)
        return nullptr;
    // Runs once even when it fails: a plain return counts as done, so a root that could not be
    // opened is not tried again and reads go the full way.
    std::call_once(opened->once, [&] {
        opened->root = guard.root;
        auto canonical = canonical_of(guard.root);
        if (!canonical.has_value())
            return;
        auto fd = pfs::open_dir(*canonical);
        if (!fd.has_value())
            return;
        // Set together after both steps succeeded, so a valid fd implies a usable canonical path.
        opened->canonical = std::move(canonical).value();
        opened->fd = std::move(fd).value();
    });
    // The cache belongs to the root it was opened for; a guard that shares it but names another
    // root must not read through it.
    if (!opened->fd || opened->root != guard.root)
        return nullptr;
    return opened;
}

// A name below the root that the kernel opens without meeting a link, "..", or anything
// else; nullopt sends the caller the full way, which also gives any error.
std::optional<UniqueFd> open_read_directly(const PathGuard& guard, const fs::path& path) {
    const detail::OpenedRoot* root = opened_root(guard);
    if (root == nullptr)
        return std::nullopt;
    std::string text = platform::text::lossy_utf8(path.native());
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    // Compared with the canonical root as text: for /work/app, "/work/app/src/a.c" becomes
    // "src/a.c". A path that reaches the root through a link does not match and goes the full way.
    if (!text.empty() && text.front() == '/') {
        fs::path absolute(text);
        if (!starts_with(absolute, root->canonical))
            return std::nullopt;
        text = relative_below(absolute, root->canonical);
    }
    // Failure here is not final. A link inside the root, for example, is refused by this call but
    // resolved by the full way.
    auto fd = pfs::open_beneath(root->fd.get(), text, O_RDONLY | O_NONBLOCK);
    if (!fd.has_value())
        return std::nullopt;
    return std::move(fd).value();
}

}  // namespace

mivo::Result<UniqueFd, PathGuardError> open_read(const PathGuard& guard, const fs::path& path,
                                                 const std::optional<fs::path>& run_read_dir) {
    // The extra folder is considered for absolute paths; relative ones belong to the workspace
    // root.
    if (path.is_absolute() && run_read_dir) {
        std::error_code ec;
        fs::path canonical_dir = fs::canonical(*run_read_dir, ec);
        // The path may use the folder's name as given or its canonical form, so either prefix
        // counts.
        bool inside = starts_with(path, *run_read_dir) || (!ec && starts_with(path, canonical_dir));
        if (inside) {
            // ".." is refused as written, even where it would lead back into the folder.
            for (const fs::path& part : path)
                if (part == "..")
                    return escaped();
            std::error_code path_ec;
            fs::path canonical_path = fs::canonical(path, path_ec);
            // If the folder or the file cannot be resolved, the path is treated like one of the
            // workspace, where a place outside the root is Escaped.
            if (!ec && !path_ec) {
                // Catches a link that leads out of the folder, and the folder itself.
                if (!starts_with(canonical_path, canonical_dir) || canonical_path == canonical_dir)
                    return escaped();
                if (!fs::is_regular_file(canonical_path, path_ec))
                    return invalid("Not a file");
                MIVO_TRY(UniqueFd dir_fd, open_root(canonical_dir));
                return open_below(dir_fd.get(), relative_below(canonical_path, canonical_dir), O_RDONLY | O_NONBLOCK);
            }
        }
    }
    if (std::optional<UniqueFd> fd = open_read_directly(guard, path))
        return std::move(*fd);
    MIVO_TRY(Located at, locate(guard.root, path));
    MIVO_TRY(UniqueFd root_fd, open_root(at.root));
    // Without O_NONBLOCK a FIFO named like a project file would hang the reader in open(2);
    // a regular file reads the same either way. Callers refuse what is not a regular file.
    return open_below(root_fd.get(), at.relative, O_RDONLY | O_NONBLOCK);
}

mivo::Result<void, PathGuardError> open_write(const PathGuard& guard, const fs::path& path, std::string_view bytes) {
    if (guard.untrusted)
        return untrusted();
    // Links are resolved here, so writing to a link replaces the file it points to and the link
    // stays.
    MIVO_TRY(Located at, locate(guard.root, path));
    if (at.relative.empty())
        return invalid("No parent directory");  // the root itself is no file to replace
    // "a/b/c.txt" splits into "a/b" and "c.txt". For "c.txt" the parent is "", which makes no
    // folders and opens the root itself below.
    fs::path rel(at.relative);
    std::string parent = rel.parent_path().native();
    std::string name = rel.filename().native();
    MIVO_TRY(UniqueFd root_fd, open_root(at.root));
    if (!parent.empty()) {
        MIVO_TRY_OK(check(pfs::make_dirs_beneath(root_fd.get(), parent, 0777)));
    }
    MIVO_TRY(UniqueFd parent_fd, open_below(root_fd.get(), parent, O_DIRECTORY | O_RDONLY));
    // The new contents take the name in one step, so a reader finds the old file or the new one,
    // not half of it.
    return check(pfs::write_file_atomic_at(parent_fd.get(), name, bytes, 0666));
}

namespace {

// What a link as the source means: Follow takes its target, as copy does; AsEntry takes the link
// itself, as rename does.
enum class SourceLink { Follow, AsEntry };

mivo::Result<std::pair<fs::path, fs::path>, PathGuardError> checked_pair(const PathGuard& guard, const fs::path& source,
                                                                         const fs::path& destination, SourceLink link) {
    if (guard.untrusted)
        return untrusted();
    fs::path from;
    if (link == SourceLink::Follow) {
        MIVO_TRY(from, resolve_and_verify(guard.root, source));
    } else {
        MIVO_TRY(Located at, locate_leaf(guard.root, source));
        from = std::move(at.resolved);
    }
    // The destination is taken as an entry, so a link already there is seen by the check below,
    // even when its target is missing.
    MIVO_TRY(Located to_at, locate_leaf(guard.root, destination));
    fs::path to = std::move(to_at.resolved);
    MIVO_TRY(fs::path canonical_root, canonical_of(guard.root));
    if (from == canonical_root)
        return invalid("Cannot change the workspace root");
    // symlink_status does not follow links, so a dangling link counts as something that exists, on
    // either side.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec)))
        return invalid("Nothing at that path");
    if (fs::exists(fs::symlink_status(to, ec)))
        return invalid("Something with that name already exists");
    // Missing parents are not created here, unlike in open_write.
    if (to.has_parent_path() && !fs::is_directory(to.parent_path(), ec))
        return invalid("The destination folder does not exist");
    return std::pair{std::move(from), std::move(to)};
}

}  // namespace

mivo::Result<std::pair<fs::path, fs::path>, PathGuardError> source_and_destination(const PathGuard& guard,
                                                                                   const fs::path& source,
                                                                                   const fs::path& destination) {
    return checked_pair(guard, source, destination, SourceLink::Follow);
}

mivo::Result<void, PathGuardError> copy(const PathGuard& guard, const fs::path& source, const fs::path& destination) {
    MIVO_TRY(auto pair, source_and_destination(guard, source, destination));
    auto& [from, to] = pair;
    // Copying a to a/b would make the walk meet its own output. The comparison is by components,
    // so a to ab is allowed.
    if (starts_with(to, from))
        return invalid("Cannot copy a folder into itself");
    MIVO_TRY(fs::path canonical_root, canonical_of(guard.root));
    MIVO_TRY(UniqueFd root_fd, open_root(canonical_root));
    MIVO_TRY(UniqueFd source_fd, open_below(root_fd.get(), relative_below(from, canonical_root), O_RDONLY | O_NONBLOCK));
    // For "x/y" the folder "x" is opened and "y" is the new name in it; for "y" alone the root is
    // opened.
    fs::path to_rel(relative_below(to, canonical_root));
    MIVO_TRY(UniqueFd dest_dir, open_below(root_fd.get(), to_rel.parent_path().native(), O_DIRECTORY | O_RDONLY));
    return copy_entry(std::move(source_fd), dest_dir.get(), to_rel.filename().c_str());
}

mivo::Result<void, PathGuardError> rename(const PathGuard& guard, const fs::path& source, const fs::path& destination) {
    MIVO_TRY(auto pair, checked_pair(guard, source, destination, SourceLink::AsEntry));
    auto& [from, to] = pair;
    if (starts_with(to, from))
        return invalid("Cannot move a folder into itself");
    MIVO_TRY(fs::path canonical_root, canonical_of(guard.root));
    MIVO_TRY(UniqueFd root_fd, open_root(canonical_root));
    // NoReplace repeats the check for an existing name at the moment of the move, since one may
    // have appeared after checked_pair looked.
    return check(pfs::rename_beneath(root_fd.get(), relative_below(from, canonical_root),
                                     relative_below(to, canonical_root), pfs::RenameMode::NoReplace));
}

mivo::Result<void, PathGuardError> remove(const PathGuard& guard, const fs::path& path) {
    if (guard.untrusted)
        return untrusted();
    // A link is removed as an entry; its target is not touched.
    MIVO_TRY(Located at, locate_leaf(guard.root, path));
    if (at.relative.empty())
        return invalid("Cannot change the workspace root");
    MIVO_TRY(UniqueFd root_fd, open_root(at.root));
    std::error_code ec;
    // symlink_status keeps a link to a folder out of the recursive branch: the link is unlinked
    // and the folder's contents stay.
    if (fs::is_directory(fs::symlink_status(at.resolved, ec)))
        return check(pfs::remove_all_beneath(root_fd.get(), at.relative));
    return check(pfs::unlink_beneath(root_fd.get(), at.relative));
}

}  // namespace agent_sandbox

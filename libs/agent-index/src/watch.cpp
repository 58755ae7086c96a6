/*
 * Keeps inotify watches on the folders it is given and turns the kernel's events into sets of
 * folders to look at again. create() records how certain paths outside those folders look, add()
 * must then be called for each folder to watch, and take() drains the event queue and compares the
 * outside paths with their recorded state. One map names the folder of an event, the other finds
 * the descriptors to drop when a folder is forgotten.
 */
#include "watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "platform/fs/walker.hpp"

namespace agent_index::detail {
namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes a symbolic link or a file fail with ENOTDIR, which add()
// accepts as nothing to watch. IN_EXCL_UNLINK stops events for files already unlinked but still
// open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// Folders shared over a network or served by a user-space daemon: another machine's or
// process's changes there send no events, so such a root is always walked.
bool events_are_complete(const std::filesystem::path& root) {
    struct statfs fs{};
    if (::statfs(root.c_str(), &fs) != 0)
        return false;
    constexpr unsigned long kRemote[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x65735546,  // FUSE
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x5346414F,  // AFS
        0x73757245,  // Coda
        0x0BD00BD0,  // Lustre
        0x01161970,  // GFS2
        0x7461636F,  // OCFS2
    };
    const auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(std::begin(kRemote), std::end(kRemote), type) == std::end(kRemote);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only after start-up
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

}  // namespace

WatchSet::WatchSet(int fd, std::filesystem::path root) : fd_(fd), root_(std::move(root)) {}

WatchSet::~WatchSet() { ::close(fd_); }

std::unique_ptr<WatchSet> WatchSet::create(const std::filesystem::path& root) {
    if (!events_are_complete(root))
        return nullptr;
    // take() reads until the queue is empty; without IN_NONBLOCK its last read would wait for the
    // next event instead of returning.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<WatchSet> set(new WatchSet(fd, root));
    std::optional<std::filesystem::path> repo_root;
    set->outer_.push_back({root, Look::Identity, {}});  // a folder above renamed or replaced
    // Climbs from the root to the top: `/work/proj`, then `/work`, then `/`, whose parent is
    // itself and ends the loop. The root's own ignore files are left out because its watch reports
    // them by name.
    for (std::filesystem::path dir = root;;) {
        if (dir != root) {
            set->outer_.push_back({dir / ".gitignore", Look::Content, {}});
            set->outer_.push_back({dir / ".ignore", Look::Content, {}});
        }
        set->outer_.push_back({dir / ".git", Look::Presence, {}});
        struct stat st{};
        if (!repo_root && ::lstat((dir / ".git").c_str(), &st) == 0) {
            repo_root = dir;
            set->outer_.push_back({dir / ".git" / "info" / "exclude", Look::Content, {}});
            set->outer_.push_back({dir / ".git" / "config", Look::Content, {}});
        }
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            break;
        dir = std::move(parent);
    }
    const auto home = env("HOME");
    const auto config_home = env("XDG_CONFIG_HOME")
                                 ? std::optional<std::filesystem::path>(*env("XDG_CONFIG_HOME"))
                                 : home ? std::optional<std::filesystem::path>(std::filesystem::path(*home) / ".config")
                                        : std::nullopt;
    if (config_home)
        set->outer_.push_back({*config_home / "git" / "config", Look::Content, {}});
    if (home)
        set->outer_.push_back({std::filesystem::path(*home) / ".gitconfig", Look::Content, {}});
    if (auto global = platform::fs::git_global_excludes(repo_root); global && !global->empty())
        set->outer_.push_back({*global, Look::Content, {}});
    // Nothing writes `seen` after this, so a path that differs later keeps take() answering
    // nothing for as long as it differs.
    for (Outer& outer : set->outer_)
        outer.seen = look(outer);
    return set;
}

WatchSet::Seen WatchSet::look(const Outer& outer) {
    Seen seen;
    struct stat st{};
    // A path that cannot be examined gives the default value, so a file absent both times compares
    // equal and one that appears or goes does not.
    if (::lstat(outer.path.c_str(), &st) != 0)
        return seen;
    seen.exists = true;
    if (outer.look == Look::Presence) {
        seen.size = S_ISDIR(st.st_mode) ? 1 : 0;
        return seen;
    }
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    if (outer.look == Look::Identity)
        return seen;
    seen.size = st.st_size;
    seen.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    seen.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return seen;
}

bool WatchSet::outer_unchanged() const {
    for (const Outer& outer : outer_)
        if (look(outer) != outer.seen)
            return false;
    return true;
}

bool WatchSet::add(const std::string& dir) {
    const std::filesystem::path path = dir.empty() ? root_ : root_ / dir;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) {
        // A folder gone meanwhile or closed to us: its parent's watch reports when that changes.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
            return true;
        exhausted_ = errno == ENOSPC;
        return false;
    }
    // The same folder reached again (a watch descriptor names an inode) keeps one name.
    if (auto it = dirs_.find(wd); it != dirs_.end() && it->second != dir)
        watches_.erase(it->second);
    // A watched folder moved from `a` to `b` and added again gets its old descriptor back: the
    // entry for `a` has just been dropped, and the descriptor now names `b`.
    dirs_[wd] = dir;
    watches_[dir] = wd;
    return true;
}

void WatchSet::forget_under(const std::string& dir) {
    auto forget = [&](std::map<std::string, int>::iterator it) {
        (void)::inotify_rm_watch(fd_, it->second);
        // Removing a watch queues an IN_IGNORED event; with the descriptor erased here, take()
        // passes over it as unknown.
        dirs_.erase(it->second);
        return watches_.erase(it);
    };
    if (auto it = watches_.find(dir); it != watches_.end())
        forget(it);
    // The slash keeps `src-old` out when `src` is forgotten. In the ordered map `src-old` sorts
    // between `src` and `src/...`, so the folder itself is removed separately, above.
    const std::string below = dir + "/";
    for (auto it = watches_.lower_bound(below); it != watches_.end() && it->first.starts_with(below);)
        it = forget(it);
}

std::optional<Changes> WatchSet::take() {
    Changes changes;
    bool trusted = true;
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return std::nullopt;
        for (std::size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<std::size_t>(n);) {
            struct inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name_bytes = buffer + at + sizeof event;
            at += sizeof event + event.len;
            // An overflow event carries descriptor -1, so the lookup below would drop it as
            // unknown. Reading goes on after it, which empties the queue and keeps the maps up to
            // date for the next call.
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                trusted = false;
                continue;
            }
            const auto dir_it = dirs_.find(event.wd);
            if (dir_it == dirs_.end())
                continue;  // a folder already forgotten
            const std::string dir = dir_it->second;
            if ((event.mask & IN_IGNORED) != 0) {
                // A folder replaced by a new one may already have a new descriptor under the same
                // name; the late event for the old one must not remove it.
                if (auto it = watches_.find(dir); it != watches_.end() && it->second == event.wd)
                    watches_.erase(it);
                dirs_.erase(dir_it);
                if (dir.empty())
                    trusted = false;
                continue;
            }
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
                if (dir.empty())
                    trusted = false;  // the root itself went; its parent tells of the others
                continue;
            }
            const std::string_view name(name_bytes, ::strnlen(name_bytes, event.len));
            if (name.empty())
                continue;
            if (name == ".gitignore" || name == ".ignore" || name == ".git") {
                trusted = false;  // the rules themselves changed
                continue;
            }
            if (name.front() == '.')
                continue;  // hidden: never indexed
            const std::string path = join(dir, name);
            // Renaming `a` to `b` puts `a` in gone and `b` in added. A change of attributes puts
            // the folder in both, since new permissions may open or close it. The sets keep no
            // order of events: a folder made and removed between two calls also stands in both.
            if ((event.mask & IN_ISDIR) != 0) {
                if ((event.mask & (IN_DELETE | IN_MOVED_FROM | IN_ATTRIB)) != 0)
                    changes.gone.insert(path);
                if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) != 0)
                    changes.added.insert(path);
            } else {
                // The folder is noted, not the file: two writes to `src/a.rs` leave the one entry
                // `src`, and a file in the root gives the empty name.
                changes.dirty.insert(dir);
            }
        }
    }
    if (!trusted || !outer_unchanged())
        return std::nullopt;
    return changes;
}

}  // namespace agent_index::detail

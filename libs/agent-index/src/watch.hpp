#pragma once
// Change notification for warm updates: an inotify watch on every folder a complete walk
// entered tells which folders to look at again, so an update need not walk the whole tree.
// Whatever cannot be known for sure (a lost event, an ignore file changed, the root moved)
// makes take() answer nothing, and the indexer walks everything as usual.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace agent_index::detail {

// Folders relative to the root ("" is the root itself).
struct Changes {
    std::set<std::string> gone;   // removed or moved away, with everything below
    std::set<std::string> added;  // created or moved in
    std::set<std::string> dirty;  // their own files changed

    bool empty() const { return gone.empty() && added.empty() && dirty.empty(); }
};

class WatchSet {
public:
    // Null when no inotify instance can be made, or when the root lies on a network or
    // user-space file system (changes made elsewhere send no events there).
    static std::unique_ptr<WatchSet> create(const std::filesystem::path& root);
    ~WatchSet();
    WatchSet(const WatchSet&) = delete;
    WatchSet& operator=(const WatchSet&) = delete;

    // Watches one folder; false when the system refuses (the per-user watch limit, say). A
    // folder that has gone or that we may not read is left to its parent's watch.
    bool add(const std::string& dir);
    // The per-user watch limit was reached.
    bool exhausted() const { return exhausted_; }
    // Stops watching `dir` and every folder below it.
    void forget_under(const std::string& dir);
    // The changes since the last call, or nothing when they cannot be trusted.
    std::optional<Changes> take();

private:
    struct Seen {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        bool operator==(const Seen&) const = default;
    };
    enum class Look : std::uint8_t {
        Content,   // a file: any change counts
        Presence,  // a folder whose contents change all the time (.git): only whether it is there
        Identity,  // the root: still the same folder under its path
    };
    struct Outer {
        std::filesystem::path path;
        Look look = Look::Content;
        Seen seen;
    };
    WatchSet(int fd, std::filesystem::path root);
    static Seen look(const Outer& outer);
    bool outer_unchanged() const;

    int fd_;
    std::filesystem::path root_;
    std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder
    std::map<std::string, int> watches_;         // folder -> watch descriptor
    // What lies outside the watched folders and decides what a walk finds: the root's own
    // identity, the ignore files of the folders above it, the repository's exclude and config
    // files, git's global ones.
    std::vector<Outer> outer_;
    bool exhausted_ = false;
};

}  // namespace agent_index::detail

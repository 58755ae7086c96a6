/*
 * Stores a project's index entries as one JSON file in a per-user folder and reads them back. A
 * file's name comes from a hash of the root's text, and the same text is written inside, so saving
 * and loading must derive it alike. Saves encode the entries, check the folder and then replace
 * the file atomically; loads check the folder first and turn a failure at any step into an empty
 * result. Background saves go through one lazily started thread, whose queue, running set and stop
 * flag share one mutex. Call wait_saved before loading a path that may still be queued.
 */
#include "agent_index/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "cache_reader.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_index::cache {
namespace {

constexpr std::size_t kMaxCacheBytes = std::size_t{1} << 31;

std::string root_text(const std::filesystem::path& root) { return platform::text::lossy_utf8(root.native()); }

// An empty value counts as unset, so the caller falls through to its next choice instead of
// building a path from "".
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

// One private temporary folder per process, made on first use.
std::filesystem::path process_temp_dir(const EnvLookup& env) {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> made;
    std::lock_guard lock(mutex);
    // The environment is consulted only on the first call; later calls return the same folder, so
    // cache paths stay stable within the process.
    if (!made) {
        const std::filesystem::path parent = non_empty(env, "TMPDIR").value_or("/tmp");
        auto dir = platform::fs::make_private_temp_dir(parent, "mivo-index-");
        made = dir ? *dir / "index" : parent / ("mivo-index-" + std::to_string(::getpid())) / "index";
    }
    return *made;
}

// A real folder (not a link) owned by us that nobody else may write to.
bool is_safe_dir(const std::filesystem::path& dir) {
    // lstat does not follow a link, so a link to a folder fails S_ISDIR. Mode 0755 passes the
    // mask; 0775 fails because its group-write bit is set.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path default_cache_dir(const EnvLookup& env) {
    // The first non-empty variable wins: with only HOME=/srv/app set, the result is
    // /srv/app/.cache/mivo/index.
    if (auto dir = non_empty(env, "MIVO_INDEX_CACHE_DIR"))
        return *dir;
    if (auto dir = non_empty(env, "XDG_CACHE_HOME"))
        return std::filesystem::path(*dir) / "mivo" / "index";
    if (auto home = non_empty(env, "HOME"))
        return std::filesystem::path(*home) / ".cache" / "mivo" / "index";
    if (auto runtime = non_empty(env, "XDG_RUNTIME_DIR"))
        return std::filesystem::path(*runtime) / "mivo" / "index";
    return process_temp_dir(env);
}

std::filesystem::path default_cache_dir() {
    return default_cache_dir([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only after start-up
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    });
}

std::filesystem::path cache_path(const std::filesystem::path& cache_dir, const std::filesystem::path& root) {
    const auto digest = platform::crypto::sha256(root_text(root));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (std::size_t i = 0; i < 8; ++i) {
        // High half first: byte 0x3f gives '3' (0x3f >> 4) and then 'f' (0x3f & 0xf).
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 0xf];
    }
    return cache_dir / (name + ".json");
}

namespace {

// `each` receives a callback and calls it once per entry, which lets both containers share one
// layout. The comma goes before every entry but the first, so no entries gives "files":[]. The
// version written here must match the one decode accepts.
template <typename Each>
std::string encode_with(std::string_view root, Each&& each) {
    std::string out = "{\"version\":1,\"root\":";
    platform::json::append_quoted(out, root);
    out += ",\"files\":[";
    bool first = true;
    each([&](const FileEntry& entry) {
        if (!first)
            out += ',';
        first = false;
        write_json(out, entry);
    });
    out += "]}";
    return out;
}

bool write(const std::filesystem::path& path, const std::string& body) {
    const std::filesystem::path dir = path.parent_path();
    // The folder is made before it is checked, since is_safe_dir fails on one that does not exist.
    // A path without a folder part is refused.
    if (dir.empty() || !platform::fs::ensure_private_dir(dir) || !is_safe_dir(dir))
        return false;
    return platform::fs::write_file_atomic(path, body, 0600).has_value();
}

// The process's one cache-writer thread and its queue of the latest snapshot per file.
class Writer {
public:
    ~Writer() {
        {
            // Setting the flag under the mutex keeps run() from missing the wake-up between
            // testing its condition and going to sleep.
            std::unique_lock lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();  // after writing what is pending
    }

    void submit(const std::filesystem::path& path, const std::filesystem::path& root, Snapshot entries) {
        {
            // A snapshot still queued for this path is replaced; one already being written has
            // left pending_, so the new one waits its turn. `entries` is moved only on the queued
            // branch, so the synchronous save below still has it, and runs with the mutex
            // released.
            std::lock_guard lock(mutex_);
            if (!stopping_ && start()) {
                pending_.insert_or_assign(path, Pending{root, std::move(entries)});
                wake_.notify_all();
                return;
            }
        }
        (void)save(path, root, entries);
    }

    void wait(const std::filesystem::path& path) {
        std::unique_lock lock(mutex_);
        // Both sets are tested because a save moves from one to the other; run() does that under a
        // single lock, so a waiter never sees the path in neither while its save is unfinished.
        done_.wait(lock, [&] { return !pending_.contains(path) && !running_.contains(path); });
    }

    void wait_all() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_.empty() && running_.empty(); });
    }

private:
    struct Pending {
        std::filesystem::path root;
        Snapshot entries;
    };

    // Under mutex_.
    bool start() {
        if (thread_.joinable())
            return true;
        try {
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            // Empty here means the wait ended because of stopping_; otherwise the loop goes on
            // until the queue is drained.
            if (pending_.empty())
                return;
            // Extracting the node takes the key and snapshot out without copying, and both stay
            // valid while the mutex is released for the slow write.
            auto node = pending_.extract(pending_.begin());
            running_.insert(node.key());
            lock.unlock();
            (void)save(node.key(), node.mapped().root, node.mapped().entries);
            // Drops the entry references before locking again, so freeing a large index does not
            // hold up submit().
            node.mapped().entries.clear();
            lock.lock();
            running_.erase(node.key());
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::map<std::filesystem::path, Pending> pending_;
    std::set<std::filesystem::path> running_;
    bool stopping_ = false;
    std::thread thread_;
};

// Built on first use; its destructor at normal process exit writes what is still queued.
Writer& writer() {
    static Writer instance;
    return instance;
}

}  // namespace

std::string encode(std::string_view root, const Entries& entries) {
    return encode_with(root, [&](const auto& emit) {
        for (const auto& [path, entry] : entries)
            emit(entry);
    });
}

std::string encode(std::string_view root, const Snapshot& entries) {
    return encode_with(root, [&](const auto& emit) {
        for (const auto& entry : entries)
            emit(*entry);
    });
}

std::optional<Entries> decode(std::string_view text, std::string_view root) {
    auto read = detail::read_cache_text(text);
    if (!read)
        return std::nullopt;
    // Well-formed text of another version or root is an empty cache, not an error. The root
    // comparison also catches two roots whose shortened hashes give the same file name.
    if (read->version != 1 || read->root != root)
        return Entries{};
    return std::move(read->entries);
}

Entries load(const std::filesystem::path& path, const std::filesystem::path& root) {
    if (!is_safe_dir(path.parent_path()))
        return {};
    auto text = platform::fs::read_file(path, kMaxCacheBytes);
    if (!text)
        return {};
    return decode(*text, root_text(root)).value_or(Entries{});
}

bool save(const std::filesystem::path& path, const std::filesystem::path& root, const Entries& entries) {
    return write(path, encode(root_text(root), entries));
}

bool save(const std::filesystem::path& path, const std::filesystem::path& root, const Snapshot& entries) {
    return write(path, encode(root_text(root), entries));
}

void save_later(const std::filesystem::path& path, const std::filesystem::path& root, Snapshot entries) {
    writer().submit(path, root, std::move(entries));
}

void wait_saved(const std::filesystem::path& path) { writer().wait(path); }

void wait_all_saved() { writer().wait_all(); }

}  // namespace agent_index::cache

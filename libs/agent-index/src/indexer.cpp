#include "agent_index/indexer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "agent_index/extract.hpp"
#include "agent_index/rank.hpp"
#include "watch.hpp"
#include "platform/fs/walker.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_index {
namespace {

constexpr std::array<std::string_view, 16> kSkippedDirectories = {
    ".git",   ".venv",  ".next",  ".idea",    "dist",        "venv",        "Pods",         "target",
    "vendor", ".cache", ".gradle", "coverage", "third_party", "__pycache__", "node_modules", "bower_components"};

constexpr std::array<std::string_view, 45> kSkippedExtensions = {
    "png", "jpg",  "jpeg", "gif",  "webp", "ico",  "icns", "bmp", "pdf",    "zip", "gz",  "tgz",  "xz",  "bz2", "7z",
    "rar", "jar",  "wasm", "so",   "dylib", "dll", "exe",  "o",   "a",      "lib", "class", "pyc", "woff", "woff2",
    "ttf", "otf",  "eot",  "mp3",  "mp4",  "mov",  "avi",  "webm", "ogg",   "wav", "sqlite", "db", "bin", "dmg",
    "node", "lock"};

constexpr std::size_t kDeadlineInterval = 256;

bool skipped_extension(std::string_view name) {
    const auto ext = lower_extension(name);
    return ext && std::find(kSkippedExtensions.begin(), kSkippedExtensions.end(), *ext) != kSkippedExtensions.end();
}

std::uint64_t mtime_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0)
        return 0;
    const auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const auto ms = static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (secs > (std::numeric_limits<std::uint64_t>::max() - ms) / 1000)
        return std::numeric_limits<std::uint64_t>::max();
    return secs * 1000 + ms;
}

bool skipped_directory(std::string_view name) {
    return std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), name) != kSkippedDirectories.end();
}

}  // namespace

namespace {

// Where one walk looks: the root, or one folder below it (its own entries only, or all).
struct WalkScope {
    std::string dir;  // relative to the root; "" for the root
    std::optional<std::size_t> max_depth;
    // Called with every folder the walk admits (relative to the root), before it is entered.
    std::function<void(const std::string&)> on_dir;
    // Called with every file the walk keeps, as it is kept.
    std::function<void(const Walked&)> on_file;
};

void walk_into(const std::filesystem::path& root, const WalkScope& scope,
               std::chrono::steady_clock::time_point deadline, WalkResult& result) {
    platform::fs::WalkSettings settings;
    settings.start = scope.dir.empty() ? root : root / scope.dir;
    settings.ceiling = root.root_path();  // ignore files of every folder above the root count too
    settings.max_depth = scope.max_depth;
    settings.filter = [](const platform::fs::WalkEntry& entry) {
        return entry.type != platform::fs::FileType::Directory || !skipped_directory(entry.name);
    };
    const std::string prefix = scope.dir.empty() ? std::string() : scope.dir + "/";
    std::size_t results = 0;
    platform::fs::walk(settings, [&](const platform::fs::WalkEntry& entry) {
        if (results++ % kDeadlineInterval == 0 && std::chrono::steady_clock::now() >= deadline) {
            result.truncated = true;
            return platform::fs::WalkAction::Quit;
        }
        if (entry.type == platform::fs::FileType::Directory && scope.on_dir)
            scope.on_dir(prefix + std::string(entry.relative));
        if (entry.type != platform::fs::FileType::Regular)
            return platform::fs::WalkAction::Continue;
        struct stat st{};
        const std::string name(entry.name);
        if (::fstatat(entry.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes || skipped_extension(entry.name))
            return platform::fs::WalkAction::Continue;
        std::string relative = prefix + std::string(entry.relative);
        // A path that is not UTF-8 cannot be named to the reader without changing it.
        if (!platform::text::is_valid_utf8(relative))
            return platform::fs::WalkAction::Continue;
        if (result.files.size() >= kMaxFiles) {
            result.truncated = true;
            return platform::fs::WalkAction::Quit;
        }
        result.files.push_back(Walked{std::move(relative), mtime_ms_of(st), static_cast<std::uint64_t>(st.st_size)});
        if (scope.on_file)
            scope.on_file(result.files.back());
        return platform::fs::WalkAction::Continue;
    });
}

}  // namespace

WalkResult walk(const std::filesystem::path& root, std::chrono::steady_clock::time_point deadline) {
    WalkResult result;
    walk_into(root, {}, deadline, result);
    return result;
}

namespace {

bool is_binary(std::string_view bytes) {
    return bytes.substr(0, kBinaryWindow).find('\0') != std::string_view::npos;
}

}  // namespace

std::vector<ParseResult> parse_all(const std::vector<ParseJob>& jobs, const SourceReader& reader,
                                   std::chrono::steady_clock::time_point deadline) {
    return parse_all(parse_pool(), jobs, reader, deadline);
}

namespace {

// One file read and parsed; nothing when the deadline has passed. An unreadable, binary or
// unparseable file gives an empty result.
std::optional<ParseResult> parse_file(const ParseJob& job, const SourceReader& reader, TSParser* parser,
                                      std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
    ParseResult result{job.path, {}, {}};
    auto bytes = reader.read(job.path, kMaxFileBytes);
    if (bytes && !is_binary(*bytes) && parser != nullptr) {
        if (auto extracted = extract(*parser, job.lang, *bytes)) {
            result.symbols = std::move(extracted->symbols);
            result.refs = std::move(extracted->refs);
        }
    }
    return result;
}

}  // namespace

std::vector<ParseResult> parse_all(ParsePool& pool, const std::vector<ParseJob>& jobs, const SourceReader& reader,
                                   std::chrono::steady_clock::time_point deadline) {
    std::vector<std::optional<ParseResult>> slots(jobs.size());
    const ParsePool::Job parse_one = [&](std::size_t i, TSParser* parser) {
        slots[i] = parse_file(jobs[i], reader, parser, deadline);
    };
    // Without a thread nothing is parsed now; the entries stay pending for the next update.
    if (!pool.run(jobs.size(), parse_one))
        return {};
    std::vector<ParseResult> results;
    results.reserve(jobs.size());
    for (auto& slot : slots)
        if (slot)
            results.push_back(std::move(*slot));
    return results;
}

mivo::Result<Indexer, std::error_code> Indexer::open(const std::filesystem::path& root,
                                                     const std::filesystem::path& cache_dir) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    if (ec)
        return mivo::fail(ec);
    Indexer indexer;
    indexer.cache_path_ = cache::cache_path(cache_dir, canonical);
    // A save of this root still queued in this process would be newer than the file.
    cache::wait_saved(indexer.cache_path_);
    for (auto& [path, entry] : cache::load(indexer.cache_path_, canonical))
        indexer.files_.emplace_hint(indexer.files_.end(), path, std::make_shared<const FileEntry>(std::move(entry)));
    indexer.root_ = std::move(canonical);
    return indexer;
}

Indexer::Indexer() = default;
Indexer::~Indexer() = default;
Indexer::Indexer(Indexer&&) noexcept = default;
Indexer& Indexer::operator=(Indexer&&) noexcept = default;

void Indexer::set_watching(bool on) {
    watching_ = on;
    if (!on)
        watch_.reset();
}

std::shared_ptr<const rank::Graph> Indexer::graph() const {
    if (!graph_)
        graph_ = rank::graph(files_);
    return graph_;
}

IndexStatus Indexer::status() const {
    IndexStatus status;
    for (const auto& [path, entry] : files_) {
        if (!entry->lang)
            continue;
        ++status.total;
        if (entry->parsed)
            ++status.parsed;
    }
    status.files = files_.size();
    status.complete = status.parsed == status.total;
    return status;
}

namespace {

// A new or changed file's entry, to be parsed (files of no known language need no parse).
std::shared_ptr<FileEntry> unparsed_entry(const Walked& file) {
    auto entry = std::make_shared<FileEntry>();
    entry->lang = lang_from_path(file.path);
    entry->parsed = !entry->lang;
    entry->mtime_ms = file.mtime_ms;
    entry->size = file.size;
    entry->path = file.path;
    return entry;
}

// The walk's files replace the index's: unchanged files keep their entries, new and changed
// ones get fresh unparsed entries, and entries the walk did not see are dropped unless it was
// cut short. True when anything changed.
bool merge_walk(IndexFiles& files, WalkResult& walked) {
    bool changed = false;
    IndexFiles merged;
    for (Walked& file : walked.files) {
        auto old = files.extract(file.path);
        if (!old.empty() && old.mapped()->mtime_ms == file.mtime_ms && old.mapped()->size == file.size) {
            merged.insert(std::move(old));
            continue;
        }
        auto entry = unparsed_entry(file);
        merged.insert_or_assign(std::move(file.path), std::move(entry));
        changed = true;
    }
    if (walked.truncated)
        merged.merge(files);
    else if (!files.empty())
        changed = true;
    files = std::move(merged);
    return changed;
}

}  // namespace

namespace {

// Part of the tree looked at again: the files directly in `dir`, or everything below it.
struct Region {
    std::string dir;
    bool whole = false;
    std::vector<Walked> files;  // what is there now
};

bool in_region(const std::string& path, const Region& region) {
    if (region.dir.empty())
        return region.whole || path.find('/') == std::string::npos;
    if (path.size() <= region.dir.size() || !path.starts_with(region.dir) || path[region.dir.size()] != '/')
        return false;
    return region.whole || path.find('/', region.dir.size() + 1) == std::string::npos;
}

// How many entries the index holds once `regions` are applied in order, counted without
// touching it: what the regions take away from it and add to it.
std::size_t size_after(const IndexFiles& files, const std::vector<Region>& regions) {
    std::set<std::string> taken, added;
    for (const Region& region : regions) {
        std::set<std::string> listed;
        for (const Walked& file : region.files)
            listed.insert(file.path);
        const std::string prefix = region.dir.empty() ? std::string() : region.dir + "/";
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
            if (in_region(it->first, region) && !listed.contains(it->first))
                taken.insert(it->first);
        std::erase_if(added, [&](const std::string& path) { return in_region(path, region) && !listed.contains(path); });
        for (const std::string& path : listed) {
            if (files.contains(path))
                taken.erase(path);
            else
                added.insert(path);
        }
    }
    return files.size() - taken.size() + added.size();
}

// The region's files replace the index's entries in it, as a walk's would. True when anything
// changed.
bool apply_region(IndexFiles& files, Region& region) {
    bool changed = false;
    std::sort(region.files.begin(), region.files.end(),
              [](const Walked& a, const Walked& b) { return a.path < b.path; });
    auto listed = [&](const std::string& path) {
        const auto at = std::lower_bound(region.files.begin(), region.files.end(), path,
                                         [](const Walked& file, const std::string& p) { return file.path < p; });
        return at != region.files.end() && at->path == path;
    };
    const std::string prefix = region.dir.empty() ? std::string() : region.dir + "/";
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) {
        if (in_region(it->first, region) && !listed(it->first)) {
            it = files.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    for (Walked& file : region.files) {
        auto it = files.find(file.path);
        if (it != files.end() && it->second->mtime_ms == file.mtime_ms && it->second->size == file.size)
            continue;
        auto entry = unparsed_entry(file);
        files.insert_or_assign(std::move(file.path), std::move(entry));
        changed = true;
    }
    return changed;
}

}  // namespace

std::optional<Indexer::WatchedUpdate> Indexer::update_from_watches(std::chrono::steady_clock::time_point deadline) {
    // Out of time: cut short before the first result, the events kept for the next update.
    if (std::chrono::steady_clock::now() >= deadline)
        return WatchedUpdate{false, true};
    auto changes = watch_->take();
    if (!changes)
        return std::nullopt;
    if (changes->empty())
        return WatchedUpdate{false, false};

    // A folder is looked at from itself, so the nearest repository above it must be the
    // root's: a repository nested inside the tree has rules of its own.
    auto in_root_repository = [&](const std::string& dir) {
        for (std::string at = dir; !at.empty();) {
            struct stat st{};
            if (::lstat((root_ / at / ".git").c_str(), &st) == 0)
                return false;
            const std::size_t slash = at.rfind('/');
            at = slash == std::string::npos ? std::string() : at.substr(0, slash);
        }
        return true;
    };
    auto parent_of = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };

    // Everything is looked at before anything changes: on a doubt the index is left as it
    // was for the walk of the whole tree.
    std::vector<Region> regions;
    for (const std::string& dir : changes->gone) {
        regions.push_back(Region{dir, true, {}});
        watch_->forget_under(dir);
    }
    // A folder that appeared changes its parent's listing; the parent's listing tells whether
    // the new folder is walked at all (it may be ignored, hidden or skipped).
    std::set<std::string> dirty = changes->dirty;
    for (const std::string& dir : changes->added)
        dirty.insert(parent_of(dir));
    std::set<std::string> admitted;
    for (const std::string& dir : dirty) {
        if (!in_root_repository(dir))
            return std::nullopt;
        WalkResult listed;
        WalkScope scope{dir, 1, [&](const std::string& sub) { admitted.insert(sub); }, {}};
        walk_into(root_, scope, deadline, listed);
        if (listed.truncated)
            return std::nullopt;
        regions.push_back(Region{dir, false, std::move(listed.files)});
    }
    for (const std::string& dir : changes->added) {
        if (!admitted.contains(dir))
            continue;
        if (!in_root_repository(dir))
            return std::nullopt;
        bool watched = watch_->add(dir);
        WalkResult found;
        WalkScope scope{dir, std::nullopt, [&](const std::string& sub) { watched = watched && watch_->add(sub); }, {}};
        walk_into(root_, scope, deadline, found);
        if (found.truncated || !watched)
            return std::nullopt;
        regions.push_back(Region{dir, true, std::move(found.files)});
    }
    // Over the limit, the walk of the whole tree decides which files are kept.
    if (size_after(files_, regions) > kMaxFiles)
        return std::nullopt;

    bool changed = false;
    for (Region& region : regions)
        changed = apply_region(files_, region) || changed;
    return WatchedUpdate{changed, false};
}

WalkResult Indexer::walk_everything(std::chrono::steady_clock::time_point deadline,
                                    std::function<void(const Walked&)> on_file) {
    // Watching every folder entered when watching is on.
    watch_.reset();
    ++full_walks_;
    if (watching_)
        watch_ = detail::WatchSet::create(root_);
    bool watched = watch_ && watch_->add("");
    WalkResult result;
    WalkScope scope{"", std::nullopt, {}, std::move(on_file)};
    if (watched)
        scope.on_dir = [&](const std::string& dir) { watched = watched && watch_->add(dir); };
    walk_into(root_, scope, deadline, result);
    // Watches are trusted only over a complete walk that could watch every folder. At the
    // system's watch limit this index stops trying (each try would cost a watch per folder).
    if (watch_ && watch_->exhausted())
        watching_ = false;
    if (!watched || result.truncated)
        watch_.reset();
    return result;
}

IndexStatus Indexer::update(std::chrono::nanoseconds budget, const SourceReader& reader) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    const std::size_t before = files_.size();
    bool changed = false;

    bool truncated = false;
    std::optional<WatchedUpdate> watched;
    if (watch_)
        watched = update_from_watches(deadline);
    if (watched) {
        changed = watched->changed;
        truncated = watched->truncated;
    }

    // Files the walk finds new or changed are read and parsed while it goes on.
    std::unordered_map<std::string, std::unique_ptr<std::optional<ParseResult>>> early;
    if (!watched) {
        ParsePool::Stream stream(parse_pool());
        auto parse_early = [&](const Walked& file) {
            const auto it = files_.find(file.path);
            if (it != files_.end() && it->second->mtime_ms == file.mtime_ms && it->second->size == file.size)
                return;  // kept as it is (merge_walk)
            const auto lang = lang_from_path(file.path);
            if (!lang)
                return;
            const auto slot = early.emplace(file.path, std::make_unique<std::optional<ParseResult>>()).first;
            auto task = [job = ParseJob{file.path, *lang}, out = slot->second.get(), &reader,
                         deadline](TSParser* parser) { *out = parse_file(job, reader, parser, deadline); };
            if (!stream.add(std::move(task)))
                early.erase(slot);
        };
        WalkResult walked = walk_everything(deadline, parse_early);
        truncated = walked.truncated;
        changed = merge_walk(files_, walked);
        stream.wait();
    }

    std::uint64_t parsed_now = 0;
    auto store = [&](std::shared_ptr<const FileEntry>& stored, ParseResult& result) {
        auto entry = std::make_shared<FileEntry>(*stored);
        entry->symbols = std::move(result.symbols);
        entry->refs = std::move(result.refs);
        entry->parsed = true;
        stored = std::move(entry);
        ++parsed_now;
    };
    std::vector<ParseJob> pending;
    for (auto& [path, entry] : files_) {
        if (entry->parsed || !entry->lang)
            continue;
        if (auto it = early.find(path); it != early.end()) {
            if (*it->second)
                store(entry, **it->second);
            continue;  // past the deadline: stays pending
        }
        pending.push_back(ParseJob{path, *entry->lang});
    }
    if (!pending.empty()) {
        for (ParseResult& result : parse_all(pending, reader, deadline)) {
            auto it = files_.find(result.path);
            if (it != files_.end())
                store(it->second, result);
        }
    }
    if (files_.size() != before || parsed_now > 0 || changed) {
        graph_.reset();
        cache::Snapshot snapshot;
        snapshot.reserve(files_.size());
        for (const auto& [path, entry] : files_)
            snapshot.push_back(entry);
        cache::save_later(cache_path_, root_, std::move(snapshot));
    }

    IndexStatus status = this->status();
    status.parsed_now = parsed_now;
    if (truncated)
        status.complete = false;
    return status;
}

mivo::Result<std::shared_ptr<SharedIndexer>, std::error_code> shared(const std::filesystem::path& root,
                                                                     const std::filesystem::path& cache_dir) {
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::shared_ptr<SharedIndexer>> registry;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    if (ec)
        return mivo::fail(ec);
    std::lock_guard lock(registry_mutex);
    if (auto it = registry.find(canonical.native()); it != registry.end())
        return it->second;
    auto opened = Indexer::open(canonical, cache_dir);
    if (!opened)
        return mivo::fail(opened.error());
    auto handle = std::make_shared<SharedIndexer>();
    handle->indexer = std::move(*opened);
    registry.emplace(canonical.native(), handle);
    return handle;
}

}  // namespace agent_index

/*
 * Walks a folder tree and hands the entries that pass overrides, hidden check, ignore rules and
 * the caller's filter to a visitor. Folders wait on a stack shared by the workers of one Walk: a
 * worker pops a folder, lists it, visits its entries and pushes the subfolders to descend into.
 * The same loop serves the single-threaded and the parallel walk, and it ends when no pushed
 * folder is left unfinished. Ignore rules form a chain of nodes, asked from the deepest folder up
 * to the repository-wide files. begin() must have succeeded before any work() starts.
 */
#include "platform/fs/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/beneath.hpp"
#include "platform/fs/unique_fd.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxIgnoreFileBytes = 1 << 20;

// One folder's ignore rules, linked to those of the folder above (or to the repository-wide
// files at the bottom). A path relative to the start folder is made relative to the rules' base
// by dropping `strip` leading bytes and putting `lead` in front.
struct IgnoreNode {
    // Asked when this node has no match. Shared ownership keeps it alive while subfolders that
    // refer to it are still queued.
    std::shared_ptr<const IgnoreNode> parent;
    // Used for rules from above the start folder: with rules in /r and the start at /r/a/b, lead
    // is "a/b/" and "c.txt" is matched as "a/b/c.txt".
    std::string lead;
    // Used for rules found during the walk: those in "src" strip 4 bytes, so "src/x.c" is matched
    // as "x.c".
    std::size_t strip = 0;
    std::optional<IgnoreRules> dot_ignore;
    std::optional<IgnoreRules> gitignore;

    IgnoreMatch match(std::string_view relative, bool is_dir) const {
        std::string buffer;
        // substr throws when the offset is past the end, hence the clamp.
        std::string_view subject = relative.substr(std::min(strip, relative.size()));
        if (!lead.empty()) {
            // buffer is declared outside this block because subject goes on viewing it in the loop
            // below.
            buffer = lead;
            buffer += subject;
            subject = buffer;
        }
        // .ignore is asked first, so its verdict beats .gitignore in the same folder.
        for (const auto* rules : {&dot_ignore, &gitignore}) {
            if (!*rules) continue;
            IgnoreMatch m = (*rules)->match(subject, is_dir);
            if (m != IgnoreMatch::None) return m;
        }
        return IgnoreMatch::None;
    }
};

// The nearest node with a match decides. A Whitelist there stops the search and so overrides an
// Ignore from a folder further up; no match at all means not ignored.
bool ignored_by(const IgnoreNode* node, std::string_view relative, bool is_dir) {
    for (; node != nullptr; node = node->parent.get()) {
        IgnoreMatch m = node->match(relative, is_dir);
        if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
    return false;
}

std::optional<std::string> read_small_file_at(int dir_fd, const char* name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the fstat check then turns
    // away everything but regular files.
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = read_all(fd.get(), kMaxIgnoreFileBytes);
    if (!text.has_value()) return std::nullopt;
    return std::move(text).value();
}

// A missing, unreadable, unparsable or empty file gives nullopt, so callers add no node to the
// chain for it.
std::optional<IgnoreRules> rules_at(int dir_fd, const char* name) {
    auto text = read_small_file_at(dir_fd, name);
    if (!text) return std::nullopt;
    auto rules = IgnoreRules::parse(*text);
    if (!rules.has_value() || rules->empty()) return std::nullopt;
    return std::move(rules).value();
}

// Like rules_at, but takes a full path, for the repository-wide files that do not belong to a
// listed folder.
std::optional<IgnoreRules> rules_in(const stdfs::path& file) {
    auto text = read_file(file, kMaxIgnoreFileBytes);
    if (!text.has_value()) return std::nullopt;
    auto rules = IgnoreRules::parse(*text);
    if (!rules.has_value() || rules->empty()) return std::nullopt;
    return std::move(rules).value();
}

// Any kind of entry counts, even a dangling link, so a ".git" that is a plain file also marks a
// repository root.
bool exists_no_follow(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "~/x" with the home folder.
stdfs::path expand_home(std::string value) {
    // Only a leading "~/" is expanded. "~user/x", or any value while HOME is unset, is returned
    // unchanged.
    if (value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home != nullptr) return stdfs::path(home) / value.substr(2);
    }
    return value;
}

// core.excludesFile of one git config file, if it sets it (the last setting wins).
void read_excludes_setting(const stdfs::path& config, std::optional<stdfs::path>& out) {
    auto text = read_file(config, kMaxIgnoreFileBytes);
    // When the read fails, out keeps what an earlier config file put there.
    if (!text.has_value()) return;
    bool in_core = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline leaves rest empty, which ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
            return s;
        };
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // In "[Core]" the bracket is at index 5, so the 4 characters from index 1 give "Core",
            // lowercased below. Without a terminator the count is huge and substr takes the rest
            // of the line.
            std::string section(line.substr(1, line.find_first_of("] \"") - 1));
            for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_core = section == "core";
            continue;
        }
        if (!in_core) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(trim(line.substr(0, eq)));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "excludesfile") continue;
        std::string_view value = trim(line.substr(eq + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out = expand_home(std::string(value));
    }
}

// A folder waiting to be listed. It holds a path and no open descriptor, so a long stack does not
// use descriptors up.
struct WorkItem {
    std::string relative;  // "" for the start folder
    // 0 for the start folder, whose entries are reported with depth 1.
    std::size_t depth = 0;
    // The rules from above this folder; list() adds the folder's own in front.
    std::shared_ptr<const IgnoreNode> ignore;
};

// One object is shared by all workers. mutex_ guards stack_ and pending_, quit_ is atomic, and
// begin() sets the remaining members before the workers start, after which they are only read.
class Walk {
public:
    explicit Walk(const WalkSettings& settings) : settings_(settings) {}

    // Opens the start folder and queues it as the first item. On false nothing has been queued.
    bool begin() {
        if (settings_.start_fd >= 0) {
            // A description of its own: a dup would share the caller's directory offset.
            start_fd_ = UniqueFd(::openat(settings_.start_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!start_fd_) return false;
        } else {
            auto fd = open_dir(settings_.start);
            if (!fd.has_value()) return false;
            start_fd_ = std::move(fd).value();
        }
        plain_overrides_ = settings_.overrides && settings_.overrides->has_whitelist();  // plain globs given
        // With ignore_files off the chain is null, and ignored_by() then answers false at once.
        push({"", 0, settings_.ignore_files ? base_rules() : nullptr});
        return true;
    }

    // Runs one worker until the walk is over.
    void work(const WalkVisitor& visit) {
        for (;;) {
            std::optional<WorkItem> item = pop();
            if (!item) return;
            // After a quit the remaining items are popped without being listed, but each must
            // still reach finish_one(), or pending_ would never get to 0 and waiting workers would
            // sleep on.
            if (!quit_.load(std::memory_order_relaxed)) list(*item, visit);
            finish_one();
        }
    }

private:
    // The ignore files above the start folder, up to the enclosing repository's root or the
    // ceiling, and the repository-wide ones below them.
    std::shared_ptr<const IgnoreNode> base_rules() {
        std::vector<stdfs::path> chain;  // the start folder's ancestors, nearest first
        std::optional<stdfs::path> repo_root;
        // Climbs until a folder holds ".git". From /r/a/b with /r/.git the chain becomes /r/a, /r.
        // The start folder is left out because list() reads its ignore files itself.
        for (stdfs::path dir = settings_.start;;) {
            if (exists_no_follow(dir / ".git")) {
                repo_root = dir;
                break;
            }
            stdfs::path parent = dir.parent_path();
            if (parent.empty() || parent == dir) break;
            dir = std::move(parent);
            chain.push_back(dir);
        }
        std::vector<stdfs::path> ancestors;
        if (repo_root) {
            // Inside a repository all ancestors up to and including its root count, and the
            // ceiling is not consulted.
            ancestors = std::move(chain);
        } else if (settings_.ceiling && settings_.start != *settings_.ceiling) {
            // Outside a repository the ceiling bounds the climb: start /w/a/b with ceiling /w
            // gives /w/a, /w. Without a ceiling, no ancestor is read.
            for (const stdfs::path& dir : chain) {
                ancestors.push_back(dir);
                if (dir == *settings_.ceiling) break;
            }
            if (ancestors.empty() || ancestors.back() != *settings_.ceiling) ancestors.clear();  // not below it
        }
        // The folder that global patterns are taken relative to: the repository root, else the
        // furthest ancestor used, else the start folder.
        const stdfs::path top = repo_root ? *repo_root : ancestors.empty() ? settings_.start : ancestors.back();
        auto lead_from = [&](const stdfs::path& base) {
            // Start /r/a with base /r gives "a/". Equal paths give ".", which becomes an empty
            // lead.
            std::string lead = settings_.start.lexically_relative(base).generic_string();
            if (lead == ".") return std::string();
            return lead + "/";
        };

        // The chain is built from lowest to highest priority: global excludes, info/exclude, then
        // ancestors. Each new node takes the previous one as parent and is therefore asked before
        // it.
        std::shared_ptr<IgnoreNode> bottom;
        std::optional<stdfs::path> global;
        if (settings_.git_ignore_files)
            global = settings_.global_excludes ? settings_.global_excludes : git_global_excludes(repo_root);
        // An empty path, as from an excludesFile setting without a value, means no global rules.
        if (global && !global->empty()) {
            if (auto rules = rules_in(*global)) {
                auto node = std::make_shared<IgnoreNode>();
                node->lead = lead_from(top);
                node->gitignore = std::move(rules);
                bottom = node;
            }
        }
        if (repo_root && settings_.git_ignore_files) {
            if (auto rules = rules_in(*repo_root / ".git" / "info" / "exclude")) {
                auto node = std::make_shared<IgnoreNode>();
                node->parent = bottom;
                node->lead = lead_from(*repo_root);
                node->gitignore = std::move(rules);
                bottom = node;
            }
        }
        // ancestors runs nearest first, so it is read backwards to leave the nearest folder at the
        // front of the chain.
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            auto fd = open_dir(*it);
            if (!fd.has_value()) continue;
            auto dot_ignore = rules_at(fd->get(), ".ignore");
            auto gitignore = settings_.git_ignore_files ? rules_at(fd->get(), ".gitignore") : std::nullopt;
            if (!dot_ignore && !gitignore) continue;
            auto node = std::make_shared<IgnoreNode>();
            node->parent = bottom;
            node->lead = lead_from(*it);
            node->dot_ignore = std::move(dot_ignore);
            node->gitignore = std::move(gitignore);
            bottom = node;
        }
        return bottom;
    }

    // Copy of what the walk needs from a dirent, whose storage the next readdir may reuse.
    struct Child {
        std::string name;
        FileType type;
    };

    // Reads all names before visiting any, because an ignore file can turn up after entries it
    // applies to. The directory stays open during the visits, since every entry carries its
    // descriptor.
    void list(const WorkItem& item, const WalkVisitor& visit) {
        UniqueFd fd;
        if (item.relative.empty()) {
            // closedir() will close the descriptor it reads from, so a dup is used and start_fd_
            // stays open for open_beneath. The two share one offset, hence the rewind.
            fd.reset(::dup(start_fd_.get()));
            ::lseek(fd.get(), 0, SEEK_SET);
        } else {
            auto opened = open_beneath(start_fd_.get(), item.relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
            // A folder that can't be opened, for instance because it has vanished since it was
            // queued, is skipped without a report.
            if (!opened.has_value()) return;
            fd = std::move(opened).value();
        }
        if (!fd.valid()) return;
        const int dir_fd = fd.get();
        // fdopendir takes the descriptor over on success, so UniqueFd must let go of it; on
        // failure it is closed by hand.
        DIR* dir = ::fdopendir(fd.release());
        if (dir == nullptr) {
            ::close(dir_fd);
            return;
        }
        std::vector<Child> children;
        bool has_ignore_file = false;
        while (dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            FileType type = FileType::Other;
            switch (entry->d_type) {
                case DT_REG: type = FileType::Regular; break;
                case DT_DIR: type = FileType::Directory; break;
                case DT_LNK: type = FileType::Symlink; break;
                // Some file systems don't fill in d_type, so the type is looked up separately.
                case DT_UNKNOWN: {
                    auto known = file_type_at(dir_fd, name);
                    type = known.has_value() ? *known : FileType::Other;
                    break;
                }
                default: break;
            }
            // Spares folders without such files the attempts to open them.
            if (name == ".gitignore" || name == ".ignore") has_ignore_file = true;
            children.push_back({std::string(name), type});
        }

        std::shared_ptr<const IgnoreNode> ignore = item.ignore;
        if (settings_.ignore_files && has_ignore_file) {
            auto dot_ignore = rules_at(dir_fd, ".ignore");
            auto gitignore = settings_.git_ignore_files ? rules_at(dir_fd, ".gitignore") : std::nullopt;
            if (dot_ignore || gitignore) {
                auto node = std::make_shared<IgnoreNode>();
                node->parent = item.ignore;
                // For "src/lib" this is 7 + 1 = 8, the extra byte being the slash, so
                // "src/lib/a.o" is matched as "a.o".
                node->strip = item.relative.empty() ? 0 : item.relative.size() + 1;
                node->dot_ignore = std::move(dot_ignore);
                node->gitignore = std::move(gitignore);
                ignore = node;
            }
        }

        const std::size_t depth = item.depth + 1;
        std::string relative;
        for (const Child& child : children) {
            if (quit_.load(std::memory_order_relaxed)) break;
            relative.assign(item.relative);
            if (!relative.empty()) relative += '/';
            relative += child.name;
            const bool is_dir = child.type == FileType::Directory;
            // A refused folder is not pushed either, so rules inside it can't bring any of its
            // contents back.
            if (!admitted(relative, child.name, is_dir, ignore.get())) continue;
            // The name is a view of the tail of relative, which the next round overwrites, and
            // dir_fd is closed after the loop; a visitor must copy or duplicate what it wants to
            // keep.
            WalkEntry entry{relative, std::string_view(relative).substr(relative.size() - child.name.size()), child.type,
                            depth, dir_fd};
            if (settings_.filter && !settings_.filter(entry)) continue;
            const WalkAction action = visit(entry);
            if (action == WalkAction::Quit) {
                quit_.store(true, std::memory_order_relaxed);
                break;
            }
            // With max_depth 1 the start folder's entries are visited, but 1 < 1 fails and nothing
            // is pushed. Links to folders have type Symlink and are not descended into.
            if (is_dir && action == WalkAction::Continue && (!settings_.max_depth || depth < *settings_.max_depth))
                push({relative, depth, ignore});
        }
        ::closedir(dir);
    }

    // Overrides come first: a whitelisted path passes even if it is hidden or ignored.
    bool admitted(std::string_view relative, std::string_view name, bool is_dir, const IgnoreNode* ignore) const {
        if (settings_.overrides) {
            IgnoreMatch m = settings_.overrides->match(relative, is_dir);
            if (m == IgnoreMatch::Whitelist) return true;
            if (m == IgnoreMatch::Ignore) return false;
            // Once plain globs are given, a file has to match one. Folders go on to the checks
            // below, so that matching files inside them can be reached.
            if (plain_overrides_ && !is_dir) return false;
        }
        if (!settings_.hidden && name.starts_with('.')) return false;
        return !ignored_by(ignore, relative, is_dir);
    }

    void push(WorkItem item) {
        {
            std::lock_guard lock(mutex_);
            stack_.push_back(std::move(item));
            // Counted under the same lock as the push. The folder being listed is itself still
            // counted, so pending_ can't drop to 0 while its subfolders are being added.
            ++pending_;
        }
        wake_.notify_one();
    }

    std::optional<WorkItem> pop() {
        std::unique_lock lock(mutex_);
        // An empty stack alone doesn't end the walk, as a busy worker may still push subfolders;
        // only pending_ at 0 does.
        wake_.wait(lock, [&] { return !stack_.empty() || pending_ == 0; });
        if (stack_.empty()) return std::nullopt;
        // Taking the newest item makes the walk go deep first, which tends to keep the stack
        // short.
        WorkItem item = std::move(stack_.back());
        stack_.pop_back();
        return item;
    }

    // Must follow list(), once the subfolders are pushed. The last item wakes all workers, because
    // each sleeping one has to see the end for itself.
    void finish_one() {
        bool done;
        {
            std::lock_guard lock(mutex_);
            done = --pending_ == 0;
        }
        if (done) wake_.notify_all();
    }

    // Held by reference, so the settings must outlive the Walk.
    const WalkSettings& settings_;
    UniqueFd start_fd_;
    bool plain_overrides_ = false;
    // Relaxed order is enough, as the flag publishes no other data. Other workers may still visit
    // an entry or so before they see it.
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<WorkItem> stack_;
    std::size_t pending_ = 0;  // items pushed and not yet finished
};

}  // namespace

// Override globs mean the reverse of ignore lines, so the "!" is flipped: "*.c" becomes "!*.c" and
// whitelists, while "!*.o" becomes "*.o" and ignores.
mivo::Result<std::shared_ptr<const IgnoreRules>, GlobError> override_rules(const std::vector<std::string>& globs) {
    std::vector<std::string> lines;
    lines.reserve(globs.size());
    for (const std::string& glob : globs) lines.push_back(glob.starts_with('!') ? glob.substr(1) : "!" + glob);
    auto rules = IgnoreRules::from_lines(lines, /*strict=*/true);
    if (!rules.has_value()) {
        GlobError error = std::move(rules).error();
        // Name the glob as the caller wrote it.
        for (const std::string& glob : globs)
            if ((glob.starts_with('!') ? glob.substr(1) : "!" + glob) == error.pattern) error.pattern = glob;
        return mivo::fail(std::move(error));
    }
    return std::shared_ptr<const IgnoreRules>(std::make_shared<IgnoreRules>(std::move(rules).value()));
}

// The config files are read from lowest to highest priority into one variable, so the repository's
// setting replaces that of ~/.gitconfig, which replaces the one under the config home.
std::optional<stdfs::path> git_global_excludes(const std::optional<stdfs::path>& repo_root) {
    std::optional<stdfs::path> setting;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::optional<stdfs::path> config_home;
    // An empty XDG_CONFIG_HOME counts as unset.
    if (xdg != nullptr && *xdg != '\0') config_home = stdfs::path(xdg);
    else if (home != nullptr && *home != '\0') config_home = stdfs::path(home) / ".config";
    if (config_home) read_excludes_setting(*config_home / "git" / "config", setting);
    if (home != nullptr && *home != '\0') read_excludes_setting(stdfs::path(home) / ".gitconfig", setting);
    if (repo_root) read_excludes_setting(*repo_root / ".git" / "config", setting);
    if (setting) return setting;
    // Returned without checking that the file exists; rules_in() treats a missing one as no rules.
    if (config_home) return *config_home / "git" / "ignore";
    return std::nullopt;
}

// Returns without any visit, and without an error, when the start folder can't be opened.
void walk(const WalkSettings& settings, const WalkVisitor& visit) {
    Walk walk(settings);
    if (walk.begin()) walk.work(visit);
}

void walk_parallel(const WalkSettings& settings, const std::function<WalkVisitor()>& make_visitor) {
    Walk walk(settings);
    if (!walk.begin()) return;
    // The calling thread is a worker too: 4 threads means 3 helpers, and 0 is raised to 1, which
    // means none.
    const std::size_t threads = std::max<std::size_t>(settings.threads, 1);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i)
        helpers.emplace_back([&walk, visit = make_visitor()] { walk.work(visit); });
    // make_visitor() runs only on the calling thread, once per worker, so visitors need no locking
    // of their own state. settings.filter is shared and may be called from several threads at
    // once.
    walk.work(make_visitor());
    // The helpers use the local Walk, so they must end before it is destroyed.
    for (std::thread& t : helpers) t.join();
}

}  // namespace platform::fs

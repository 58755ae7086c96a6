/*
 * Keeps track of process groups started by this program or left to it, so that survivors of one
 * run can be ended at the start of the next. note_spawned() and note_released() maintain the set
 * of children a Child still owns, and sweep_orphans() reaps or records the others. adopt_orphans()
 * ends what the previous ledger lists, then starts recording and, if asked, a sweeping thread. One
 * mutex guards the owned children and the ledger alike, and the ledger file is replaced whenever a
 * group is recorded or a sweep changes the list.
 */
#include "platform/process/orphans.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "child_table.hpp"
#include "platform/fs/file.hpp"
#include "platform/process/process.hpp"

namespace platform::process {
namespace {

struct Ledger {
    bool recording = false;
    std::filesystem::path path;
    std::string boot_id;
    // A start of 0 still lets a group be ended later, but only once its leader is gone.
    std::map<pid_t, unsigned long long> groups;  // pgid -> its leader's start, 0 when unknown
};

struct State {
    std::mutex mutex;
    std::map<pid_t, pid_t> owned;  // pid -> its own group, or -1
    Ledger ledger;
};

// Process-wide by nature: the children, the subreaper flag and the ledger are the process's.
// Never destroyed: the sweeping thread goes on through the exit handlers until the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

struct ProcStat {
    char state = '?';
    pid_t pgrp = 0;
    unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcStat> read_stat(pid_t pid) {
    auto text = platform::fs::read_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text.has_value()) return std::nullopt;
    // The program name stands in parentheses and may itself hold spaces or ')', as in "7 (a) b) S
    // 1 7", so fields are counted from the last one.
    const std::size_t paren = text->rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(paren + 1));
    ProcStat out;
    long long ppid = 0, pgrp = 0;
    std::string skip;
    fields >> out.state >> ppid >> pgrp;
    // State, parent and group were fields 3 to 5; this skips 6 to 21, so the next read is field
    // 22, the start time.
    for (int field = 6; field < 22 && fields >> skip;) ++field;  // session .. itrealvalue
    fields >> out.start;
    if (!fields) return std::nullopt;
    out.pgrp = static_cast<pid_t>(pgrp);
    return out;
}

std::string current_boot_id() {
    auto text = platform::fs::read_file("/proc/sys/kernel/random/boot_id", 256);
    if (!text.has_value()) return {};
    std::string id = std::move(text).value();
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Rewritten whole without fsync: a machine that goes down takes the groups with it, and the
// next boot ignores the file.
void write_ledger(const Ledger& ledger) {
    std::string text;
    for (const auto& [pgid, start] : ledger.groups) text += fmt::format("{} {} {}\n", pgid, start, ledger.boot_id);
    // Written beside the ledger and renamed over it, so a reader finds the old list or the new
    // one, not half of one. On failure the old file stays.
    std::filesystem::path temporary = ledger.path;
    temporary += ".tmp";
    platform::fs::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return;
    const bool written = platform::fs::write_all(fd.get(), text).has_value();
    fd.reset();
    if (!written || ::rename(temporary.c_str(), ledger.path.c_str()) != 0) ::unlink(temporary.c_str());
}

// Signal 0 only asks whether the group exists; EPERM means it does but may not be signalled by us.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// kill() with -1 would reach every process we may signal, and with 0 our own group, so neither id
// may pass.
bool may_signal(pid_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }

}  // namespace

namespace detail {

std::unique_lock<std::mutex> lock_child_table() { return std::unique_lock(state().mutex); }

// The unnamed lock shows that the caller holds the table; locking here again would deadlock. A
// pgid of 0 or less has no group of its own to record.
void note_spawned(const std::unique_lock<std::mutex>&, pid_t pid, pid_t pgid) {
    State& s = state();
    s.owned[pid] = pgid;
    if (!s.ledger.recording || pgid <= 0) return;
    const auto stat = read_stat(pid);
    s.ledger.groups[pgid] = stat ? stat->start : 0;
    write_ledger(s.ledger);
}

// Takes the mutex itself, so it must not be called while lock_child_table()'s lock is held. The
// group stays in the ledger, since its members may outlive the leader, until a sweep finds it
// gone.
void note_released(pid_t pid) {
    std::lock_guard lock(state().mutex);
    state().owned.erase(pid);
}

}  // namespace detail

void sweep_orphans() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const pid_t own_group = ::getpgrp();
    bool changed = false;
    for (pid_t child : children_of(::getpid())) {
        // Reaping an owned child here would take the exit status its Child is waiting for.
        if (s.owned.contains(child)) continue;
        const auto stat = read_stat(child);
        if (!stat || stat->pgrp == own_group) continue;  // the toolkit's own children
        if (stat->state == 'Z') {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
        } else if (s.ledger.recording && !s.ledger.groups.contains(stat->pgrp)) {
            // The start time identifies a group only when it is the leader's; from any other
            // member 0 is noted.
            s.ledger.groups[stat->pgrp] = stat->pgrp == child ? stat->start : 0;
            changed = true;
        }
    }
    if (!s.ledger.recording) return;
    std::erase_if(s.ledger.groups, [&](const auto& entry) {
        for (const auto& [pid, pgid] : s.owned)
            if (pgid == entry.first) return false;  // its leader is still a Child of ours
        if (group_alive(entry.first)) return false;
        changed = true;
        return true;
    });
    if (changed) write_ledger(s.ledger);
}

std::vector<pid_t> end_recorded_groups(const std::filesystem::path& ledger) {
    std::vector<pid_t> ended;
    auto text = platform::fs::read_file(ledger, 16 * 1024 * 1024);
    // Process ids are handed out afresh after a restart, so lines from another boot are ignored;
    // without a known boot id nothing is signalled.
    const std::string boot = current_boot_id();
    if (text.has_value() && !boot.empty()) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            long long pgid = 0;
            unsigned long long start = 0;
            std::string written_in;
            if (!(fields >> pgid >> start >> written_in) || written_in != boot) continue;
            const auto group = static_cast<pid_t>(pgid);
            if (!may_signal(group)) continue;
            if (const auto leader = read_stat(group)) {
                // A leader still there must be the very one recorded, not a new owner of the id.
                if (start == 0 || leader->start != start) continue;
            } else if (!group_alive(group)) {
                continue;
            }
            if (::kill(-group, SIGKILL) == 0) ended.push_back(group);
        }
    }
    ::unlink(ledger.c_str());
    return ended;
}

std::vector<pid_t> adopt_orphans(const OrphanSettings& settings) {
    // Must come before recording starts, because the first write_ledger() replaces the file this
    // reads.
    std::vector<pid_t> ended = end_recorded_groups(settings.ledger);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.ledger.recording = true;
        s.ledger.path = settings.ledger;
        s.ledger.boot_id = current_boot_id();
        // Children spawned before recording began were noted as owned but not written down, so
        // they are added now.
        for (const auto& [pid, pgid] : s.owned) {
            if (pgid <= 0) continue;
            const auto stat = read_stat(pid);
            s.ledger.groups[pgid] = stat ? stat->start : 0;
        }
        write_ledger(s.ledger);
    }
    // Without a positive interval no thread starts, and sweeping is left to callers of
    // sweep_orphans().
    if (settings.sweep_every.count() <= 0) return ended;
    // Lives as long as the program.
    std::thread([every = settings.sweep_every] {
        for (;;) {
            std::this_thread::sleep_for(every);
            sweep_orphans();
        }
    }).detach();
    return ended;
}

}  // namespace platform::process

/*
 * Finds and signals the processes of a terminal session by reading /proc. session_members() makes
 * one pass and keeps the pids and groups it saw; signal_members() and members_alive() then work
 * from that record without another pass. Zombies do not count as live. Because pids can be reused,
 * members_alive() checks the session id again for each pid.
 */
#include "session_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace agent_sandbox::detail {
namespace {

struct ProcStat {
    char state = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

// Returns false when the process has gone since its pid was listed, so callers simply pass over
// it.
bool read_stat(const char* pid, ProcStat& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // pid (comm) state ppid pgrp session ...; comm may hold anything, so start after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr)
        return false;
    int ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(close + 1, " %c %d %d %d", &out.state, &ppid, &pgrp, &session) != 4)
        return false;
    out.pgrp = pgrp;
    out.session = session;
    return true;
}

std::atomic<unsigned long> proc_passes{0};

template <class Visit>
void for_each_in_session(pid_t sid, Visit visit) {
    proc_passes.fetch_add(1, std::memory_order_relaxed);
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return;
    while (dirent* entry = ::readdir(dir)) {
        // Only entries that start with a digit are processes; /proc also holds names such as
        // "meminfo".
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        ProcStat st;
        if (read_stat(entry->d_name, st) && st.session == sid && st.state != 'Z')
            visit(static_cast<pid_t>(std::atoi(entry->d_name)), st);
    }
    ::closedir(dir);
}

bool is_ours(pid_t sid) { return sid == ::getsid(0) || sid == ::getpgrp(); }

}  // namespace

// Ids below 2 are refused: 0 is no real session and 1 belongs to init.
bool session_alive(pid_t sid) {
    if (sid < 2)
        return false;
    bool alive = false;
    for_each_in_session(sid, [&](pid_t, const ProcStat&) { alive = true; });
    return alive;
}

bool signal_session(pid_t sid, int sig) { return signal_members(session_members(sid), sig); }

SessionMembers session_members(pid_t sid) {
    SessionMembers members;
    members.sid = sid;
    if (sid < 2)
        return members;
    members.groups.insert(sid);  // the leader's own group, even when only zombies are left
    for_each_in_session(sid, [&](pid_t pid, const ProcStat& st) {
        members.pids.push_back(pid);
        members.groups.insert(st.pgrp);
        if (st.pgrp == sid)
            members.leader_group_live = true;
    });
    return members;
}

std::set<pid_t> groups_to_signal(const SessionMembers& members, Leader leader) {
    std::set<pid_t> groups = members.groups;
    // A live member keeps the group id from being reused. With none seen and the leader reaped,
    // the number may already belong to a stranger.
    if (leader == Leader::Reaped && !members.leader_group_live)
        groups.erase(members.sid);
    return groups;
}

bool signal_members(const SessionMembers& members, int sig, Leader leader) {
    if (members.sid < 2 || is_ours(members.sid))
        return false;
    bool any = false;
    for (pid_t group : groups_to_signal(members, leader)) {
        // kill() gives small ids a special meaning: -1 reaches every process we may signal, and 0
        // our own group.
        if (group < 2 || group == ::getpgrp())
            continue;
        // A negative pid addresses the whole group. One success is enough for a true result, since
        // other groups may have emptied since the pass.
        if (::kill(-group, sig) == 0)
            any = true;
    }
    return any;
}

// Reads one stat file per recorded pid and stops at the first live one, so polling it costs far
// less than a scan of /proc. An empty record gives false.
bool members_alive(const SessionMembers& members) {
    char pid[24];
    for (pid_t member : members.pids) {
        std::snprintf(pid, sizeof pid, "%d", static_cast<int>(member));
        ProcStat st;
        // A pid reused since belongs to another session.
        if (read_stat(pid, st) && st.session == members.sid && st.state != 'Z')
            return true;
    }
    return false;
}

unsigned long proc_passes_for_test() { return proc_passes.load(std::memory_order_relaxed); }

}  // namespace agent_sandbox::detail

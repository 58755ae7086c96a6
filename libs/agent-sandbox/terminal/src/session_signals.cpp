#include "session_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace agent_sandbox::detail {
namespace {

struct ProcStat {
    char state = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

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

template <class Visit>
void for_each_in_session(pid_t sid, Visit visit) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        ProcStat st;
        if (read_stat(entry->d_name, st) && st.session == sid && st.state != 'Z')
            visit(st);
    }
    ::closedir(dir);
}

bool is_ours(pid_t sid) { return sid == ::getsid(0) || sid == ::getpgrp(); }

}  // namespace

bool session_alive(pid_t sid) {
    if (sid < 2)
        return false;
    bool alive = false;
    for_each_in_session(sid, [&](const ProcStat&) { alive = true; });
    return alive;
}

bool signal_session(pid_t sid, int sig) {
    if (sid < 2 || is_ours(sid))
        return false;
    std::set<pid_t> groups{sid};  // the leader's own group, even when only zombies are left
    for_each_in_session(sid, [&](const ProcStat& st) { groups.insert(st.pgrp); });
    bool any = false;
    for (pid_t group : groups) {
        if (group < 2 || group == ::getpgrp())
            continue;
        if (::kill(-group, sig) == 0)
            any = true;
    }
    return any;
}

}  // namespace agent_sandbox::detail

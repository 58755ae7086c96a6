#include "descendants.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/process.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace agent_sandbox::detail {
namespace {

bool has_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Reaps it if it is ours to reap (an orphan handed to us); anyone else's child is left alone.
void reap_if_ours(int pidfd, int options) {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | options);
}

}  // namespace

void Descendants::refresh(pid_t root) {
    std::erase_if(known_, [](const Known& k) {
        if (!has_ended(k.pidfd.get()))
            return false;
        reap_if_ours(k.pidfd.get(), WNOHANG);
        return true;
    });
    std::vector<pid_t> parents{root};
    for (const Known& k : known_)
        parents.push_back(k.pid);
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (pid_t child : platform::process::children_of(parents[i])) {
            if (child == root || std::any_of(known_.begin(), known_.end(), [&](const Known& k) { return k.pid == child; }))
                continue;
            platform::fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
            if (!pidfd)
                continue;  // already gone
            known_.push_back(Known{child, std::move(pidfd)});
            parents.push_back(child);
        }
    }
}

void Descendants::end_all(pid_t root) {
    // Each round kills what is known; a process forked meanwhile is found by the next one.
    constexpr int kRounds = 16;
    std::size_t before = static_cast<std::size_t>(-1);
    for (int round = 0; round < kRounds && before != known_.size(); ++round) {
        before = known_.size();
        refresh(root);
        for (const Known& k : known_)
            ::syscall(SYS_pidfd_send_signal, k.pidfd.get(), SIGKILL, nullptr, 0);
    }
    for (const Known& k : known_)
        reap_if_ours(k.pidfd.get(), 0);
    known_.clear();
}

}  // namespace agent_sandbox::detail

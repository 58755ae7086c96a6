#pragma once
// Signals to a whole terminal session. A shell with job control puts each job in a process
// group of its own, so ending a terminal means every group whose session id is the
// terminal's (the recorded group id of a session leader is also its session id). Our own
// session and group are never signalled.

#include <sys/types.h>

#include <set>
#include <vector>

namespace agent_sandbox::detail {

// True while a process other than a zombie belongs to session `sid`.
bool session_alive(pid_t sid);
// Sends `sig` to every process group of session `sid`; false when none was signalled.
bool signal_session(pid_t sid, int sig);

// The live members of a session as one pass over /proc found them, for ending it without a
// pass per signal and per poll.
struct SessionMembers {
    pid_t sid = 0;
    std::vector<pid_t> pids;
    std::set<pid_t> groups;  // the leader's own group always among them
    bool leader_group_live = false;  // a live member (not a zombie) was in the leader's group
};
SessionMembers session_members(pid_t sid);
// Whether the leader of the session has been reaped: its group id then stays ours only while
// a live member holds it, so an empty leader's group is left alone (the id may be another's).
enum class Leader { Unreaped, Reaped };
// Sends `sig` to each group of `members` (never ours); false when none was signalled.
bool signal_members(const SessionMembers& members, int sig, Leader leader = Leader::Unreaped);
// The groups signal_members sends to.
std::set<pid_t> groups_to_signal(const SessionMembers& members, Leader leader);
// True while one of the members found is still in the session and not a zombie.
bool members_alive(const SessionMembers& members);

// How many passes over /proc this process has made.
unsigned long proc_passes_for_test();

}  // namespace agent_sandbox::detail

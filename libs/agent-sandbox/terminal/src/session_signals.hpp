#pragma once
// Signals to a whole terminal session. A shell with job control puts each job in a process
// group of its own, so ending a terminal means every group whose session id is the
// terminal's (the recorded group id of a session leader is also its session id). Our own
// session and group are never signalled.

#include <sys/types.h>

namespace agent_sandbox::detail {

// True while a process other than a zombie belongs to session `sid`.
bool session_alive(pid_t sid);
// Sends `sig` to every process group of session `sid`; false when none was signalled.
bool signal_session(pid_t sid, int sig);

}  // namespace agent_sandbox::detail

#pragma once
// The boundary every command an engine runs is started in (platform/process/boundary.hpp):
// its own processes, which end with it; none of the person's display, session bus or other
// terminals; none of this program's data. A command of a mode that must leave the project as
// it is (chat, ask, plan) also connects to no Unix socket made outside it.
//
// The person's own shells in the Terminal view, MCP servers, hooks and the program's own
// helpers (git, ps) are not an engine's commands and get none.

#include <optional>

#include "platform/process/boundary.hpp"

namespace agent_sandbox {

// The boundary for a command of a read-only mode or of one that may write. A read-only
// command always gets one, so that where the machine cannot give it the spawn fails and
// nothing runs; a command that may write runs without one there (the run says so once).
std::optional<platform::process::Boundary> command_boundary(bool read_only);

}  // namespace agent_sandbox

#pragma once
// The two policy documents the system knows. Each call builds a new, independent document
// that the caller owns and may change.

#include "agent_policy/workspace_policy.hpp"

namespace agent_policy::presets {

// "Permissive": writes allowed by default, commands and network need approval.
WorkspacePolicy permissive_preset();
// "Standard", the document every run is judged by: Permissive with writes needing approval,
// secret files and "sudo" denied.
WorkspacePolicy standard_preset();

}  // namespace agent_policy::presets

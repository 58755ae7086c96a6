#pragma once
// The workspace context of a run and the built-in engine's denial texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/engine.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::policy_glue {

// None for a run without a workspace root; otherwise the root, a fresh v4 id and its trust.
std::optional<agent_policy::WorkspaceContext> workspace_for_request(const agent_sandbox::TrustStore& trust,
                                                                    const agent_types::RunRequest& request);

// The untrusted-project sentence in an untrusted project, else "{} was blocked by the
// workspace policy.".
std::string denial_reason(std::string_view tool_name, const agent_policy::WorkspaceContext* workspace);

// The texts of the request's rules, then of its path-scoped rules; empty without instructions.
std::vector<std::string> loaded_rule_texts(const agent_types::RunRequest& request);

}  // namespace agent_core::policy_glue

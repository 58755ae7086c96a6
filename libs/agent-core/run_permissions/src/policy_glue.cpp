/*
 * Derives a run's workspace context from its request and the trust store, words denials from such
 * a context, and flattens the request's rules into plain texts. The functions share no state.
 */
#include "agent_core/run_permissions/policy_glue.hpp"

#include <fmt/format.h>

#include "platform/crypto/uuid.hpp"

namespace agent_core::policy_glue {

std::optional<agent_policy::WorkspaceContext> workspace_for_request(const agent_sandbox::TrustStore& trust,
                                                                    const agent_types::RunRequest& request) {
    if (!request.workspace_root) return std::nullopt;
    // Each call makes a new id, so two contexts for the same root differ in it.
    return agent_policy::WorkspaceContext{request.workspace_root->string(), platform::crypto::Uuid::v4(),
                                          trust.trust_state(*request.workspace_root)};
}

std::string denial_reason(std::string_view tool_name, const agent_policy::WorkspaceContext* workspace) {
    // A null workspace skips the trust check and gets the general sentence below.
    if (workspace && !workspace->trusted()) return agent_policy::untrusted_denial(tool_name);
    return fmt::format("{} was blocked by the workspace policy.", tool_name);
}

std::vector<std::string> loaded_rule_texts(const agent_types::RunRequest& request) {
    std::vector<std::string> texts;
    if (!request.instructions) return texts;
    // General rules go first, so callers can rely on the order.
    for (const agent_types::RuleText& rule : request.instructions->rules) texts.push_back(rule.text);
    for (const agent_types::ScopedRuleText& rule : request.instructions->scoped_rules) texts.push_back(rule.text);
    return texts;
}

}  // namespace agent_core::policy_glue

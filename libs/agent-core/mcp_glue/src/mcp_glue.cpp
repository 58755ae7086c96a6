/*
 * Obtains a run's MCP tools from the manager in the slot, and settles permission for a single call
 * of a server's tool. decide_external weighs the policy against the tool's origin, and
 * justification words the approval question from the same origin fields.
 */
#include "agent_core/mcp_glue/mcp_glue.hpp"

#include <fmt/format.h>

namespace agent_core::mcp_glue {

using agent_policy::Decision;

boost::asio::awaitable<std::unique_ptr<policy_glue::McpRunSet>> prepare(const McpSlot& slot,
                                                                        const agent_types::RunRequest& request,
                                                                        const agent_policy::WorkspaceContext* workspace,
                                                                        engine::EventSender events) {
    // The local reference keeps the manager alive across the await, even if the slot is given
    // another one meanwhile.
    std::shared_ptr<McpManager> manager = slot.get();
    if (!manager) co_return nullptr;
    co_return co_await manager->prepare_run(request, workspace, std::move(events));
}

Decision decide_external(agent_policy::PolicyEngine& policy, const agent_tools::ExternalOrigin& origin,
                         std::string_view tool_name, const nlohmann::json& input,
                         const agent_policy::WorkspaceContext* workspace, agent_types::RunMode,
                         agent_policy::RunIdRef run_id) {
    // Only a Deny is taken from the policy; its other results fall through to the rules below.
    if (policy.evaluate(agent_policy::ToolClass::Mcp, tool_name, input, workspace, run_id) == Decision::Deny)
        return Decision::Deny;
    // An override ends the matter, so a tool set to ask is not let through by trusted_tools or a
    // session grant.
    if (origin.override_value) return agent_tools::to_decision(*origin.override_value);
    if (origin.trusted_tools || policy.has_mcp_session_grant(tool_name, run_id)) return Decision::Allow;
    return Decision::NeedsApproval;
}

std::optional<std::string> justification(const agent_tools::Tool& tool) {
    const agent_tools::ExternalOrigin* origin = tool.external();
    if (origin == nullptr) return std::nullopt;
    using agent_tools::ToolOverride;
    // An unset override equals neither value, so the wording then depends on trusted_tools alone.
    const bool denied = origin->override_value == ToolOverride::Deny;
    const std::string_view trust = denied                 ? "Trust: denied"
                                   : origin->trusted_tools ? "Trust: trusted tools"
                                                           : "Trust: ask each time";
    // Added beside the trust text because a trusted server can still have a tool that must ask.
    const std::string_view always_ask =
        origin->override_value == ToolOverride::Ask ? " This tool is set to always ask." : "";
    return fmt::format(
        "MCP tool call. Server: {}. Tool: {}. Transport: {}, {} config. {}.{} The server runs outside Mivo's "
        "sandbox with the arguments shown.",
        origin->server_name, origin->tool_name, origin->transport, origin->scope, trust, always_ask);
}

}  // namespace agent_core::mcp_glue

/*
 * Gives an agent or build run its MCP tools: the workspace becomes a guard, the shared manager
 * prepares the set under the standard preset's policy, and its notices are sent before the caller
 * gets the set.
 */
#include "agent_host/mcp/engine_mcp.hpp"

#include "agent_policy/presets.hpp"

namespace agent_host::mcp {

boost::asio::awaitable<std::unique_ptr<agent_core::policy_glue::McpRunSet>> EngineMcp::prepare_run(
    const agent_types::RunRequest& request, const agent_policy::WorkspaceContext* workspace,
    agent_core::engine::EventSender events) {
    using agent_types::RunMode;
    // Callers get null for other modes, and the manager is not asked at all.
    if (request.mode != RunMode::Agent && request.mode != RunMode::Build) co_return nullptr;
    std::optional<agent_sandbox::PathGuard> project;
    if (workspace) project = agent_sandbox::PathGuard{workspace->root, workspace->id, !workspace->trusted()};
    auto policy = agent_policy::presets::standard_preset().mcp;
    auto set = co_await manager_->prepare_run(std::move(policy), std::move(project));
    for (auto& notice : set.notices) {
        agent_types::AgentEvent event(agent_types::events::RunNotice{request.run_id, "mcp", std::move(notice)});
        // A run whose queue closed has ended; its notices go nowhere.
        (co_await events.send(std::move(event))).ignore();
    }
    // The loop moved the texts out, so the emptied entries must not travel on with the set.
    set.notices.clear();
    co_return std::make_unique<agent_core::policy_glue::McpRunSet>(std::move(set));
}

}  // namespace agent_host::mcp

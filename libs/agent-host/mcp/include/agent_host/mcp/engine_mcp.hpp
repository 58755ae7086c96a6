#pragma once
// What the engines' MCP slots hold: the host's one MCP manager, asked for a run's MCP tools
// in the modes that use tools ("agent", "build") with the run's project (its trust decides
// whether the project's own servers are read and whether anything runs at all). The manager's
// notices (servers left out, servers unreachable) go to the run as "mcp" run notices.

#include <memory>

#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_mcp/manager.hpp"

namespace agent_host::mcp {

class EngineMcp final : public agent_core::mcp_glue::McpManager {
public:
    explicit EngineMcp(std::shared_ptr<agent_mcp::McpManager> manager) : manager_(std::move(manager)) {}

    boost::asio::awaitable<std::unique_ptr<agent_core::policy_glue::McpRunSet>> prepare_run(
        const agent_types::RunRequest& request, const agent_policy::WorkspaceContext* workspace,
        agent_core::engine::EventSender events) override;

private:
    std::shared_ptr<agent_mcp::McpManager> manager_;
};

}  // namespace agent_host::mcp

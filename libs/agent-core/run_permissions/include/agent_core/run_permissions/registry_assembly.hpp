#pragma once
// The tool registry of one run: the engine's shared default registry when nothing about the
// run needs tools of its own, else a registry assembled for it (skills or the default tools,
// then browser, terminal, remember, ask_user, image and MCP tools; a later registration
// replaces an earlier tool of the same name).

#include <memory>

#include "agent_core/engine/process_host_slot.hpp"
#include "agent_mcp/manager.hpp"
#include "agent_policy/engine.hpp"
#include "agent_tools/image.hpp"
#include "agent_tools/registry.hpp"
#include "agent_tools/registry_factory.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::policy_glue {

// The MCP tools prepared for one run by the MCP manager (its notices go to the run separately).
using McpRunSet = agent_mcp::McpRunSet;

// `services`: what the default tools are built with (the engine's own, as for its default).
std::shared_ptr<const agent_tools::ToolRegistry> run_registry_with_image(
    std::shared_ptr<const agent_tools::ToolRegistry> shared_default, const agent_types::RunRequest& request,
    const engine::ProcessHostSlot& process_hosts, const agent_policy::WorkspaceContext* workspace,
    std::unique_ptr<McpRunSet> mcp_tools, std::shared_ptr<agent_tools::ImageBackend> image,
    const agent_tools::registry_factory::Services& services = {});

}  // namespace agent_core::policy_glue

#pragma once
// The tool registry of one run: the engine's shared default registry when nothing about the
// run needs tools of its own, else a registry assembled for it (skills or the default tools,
// then browser, terminal, remember, ask_user, image and MCP tools; a later registration
// replaces an earlier tool of the same name).

#include <memory>

#include "agent_core/engine/process_host_slot.hpp"
#include "agent_policy/engine.hpp"
#include "agent_tools/image.hpp"
#include "agent_tools/registry.hpp"
#include "agent_tools/registry_factory.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::policy_glue {

// The MCP tools prepared for one run, handed over by the MCP subsystem.
class McpRunSet {
public:
    virtual ~McpRunSet() = default;
    virtual bool has_tools() const = 0;
    // Registers every tool of the set (names "mcp__<server>__<tool>"); called once.
    virtual void register_all(agent_tools::ToolRegistry& registry) = 0;
};

// `services`: what the default tools are built with (the engine's own, as for its default).
std::shared_ptr<const agent_tools::ToolRegistry> run_registry_with_image(
    std::shared_ptr<const agent_tools::ToolRegistry> shared_default, const agent_types::RunRequest& request,
    const engine::ProcessHostSlot& process_hosts, const agent_policy::WorkspaceContext* workspace,
    std::unique_ptr<McpRunSet> mcp_tools, std::shared_ptr<agent_tools::ImageBackend> image,
    const agent_tools::registry_factory::Services& services = {});

}  // namespace agent_core::policy_glue

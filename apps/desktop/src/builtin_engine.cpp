/*
 * Builds the built-in engine from the default tool registry and the host's approvals, trust and
 * session, and hands it out together with its slots.
 */
#include "desktop/app.hpp"

#include "agent_core/helper_tool/helper_tool.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/registry_factory.hpp"

namespace desktop {

agent_host::BuiltinEngine builtin_engine(const agent_host::EngineDeps& deps) {
    auto tools = std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
    agent_core::quarle_adapter::AdapterSettings settings;
    // The cancel handle is copied into the closure, since the adapter keeps this factory after the
    // function has returned and deps is only a reference.
    settings.helper_tool = [cancels = deps.helper_cancels](agent_core::quarle_adapter::HelperParts parts) {
        return agent_core::helper_tool::make_helper_tools(std::move(parts), cancels);
    };
    auto engine = std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(tools, deps.approvals, deps.trust,
                                                                               deps.session, std::move(settings));
    return agent_host::BuiltinEngine{engine, engine->process_host_slot(), engine->hooks_slot(), engine->mcp_slot(),
                                     engine->bg_agent_slot()};
}

}  // namespace desktop

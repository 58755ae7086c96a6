#include "desktop/app.hpp"

#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/registry_factory.hpp"

namespace desktop {

agent_host::BuiltinEngine builtin_engine(const agent_host::EngineDeps& deps) {
    auto tools = std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
    auto engine = std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(tools, deps.approvals, deps.trust, deps.session);
    return agent_host::BuiltinEngine{engine, engine->process_host_slot(), engine->hooks_slot(), engine->mcp_slot(),
                                     engine->bg_agent_slot()};
}

}  // namespace desktop

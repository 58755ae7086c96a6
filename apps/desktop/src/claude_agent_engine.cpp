/*
 * Makes a Claude agent adapter from the host's dependencies and wraps it in AdapterEngine, so the
 * host can use it as an external engine.
 */
#include "adapter_engine.hpp"
#include "agent_core/claude_agent/adapter.hpp"
#include "desktop/app.hpp"

namespace desktop {

std::shared_ptr<agent_host::ExternalEngine> claude_agent_engine(const agent_host::ExternalEngineDeps& deps) {
    auto adapter = std::make_shared<agent_core::claude_agent::ClaudeAgentAdapter>(
        agent_core::claude_agent::AdapterConfig{deps.program, deps.working_dir}, deps.approvals, deps.trust, deps.session);
    return std::make_shared<AdapterEngine<agent_core::claude_agent::ClaudeAgentAdapter>>(std::move(adapter));
}

}  // namespace desktop

/*
 * Makes the Codex adapter as an external engine and reads the switch for its debug log.
 */
#include <cstring>

#include "adapter_engine.hpp"
#include "agent_core/codex/adapter.hpp"
#include "desktop/app.hpp"

namespace desktop {

// Null, empty text and exactly "0" mean no. Anything else means yes, even "00" or "false".
bool codex_debug_wanted(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::shared_ptr<agent_host::ExternalEngine> codex_engine(const agent_host::ExternalEngineDeps& deps, bool debug_log) {
    auto adapter = std::make_shared<agent_core::codex::CodexAdapter>(
        agent_core::codex::CodexConfig{deps.program, deps.working_dir, debug_log}, deps.approvals, deps.trust,
        deps.session);
    return std::make_shared<AdapterEngine<agent_core::codex::CodexAdapter>>(std::move(adapter));
}

}  // namespace desktop

#pragma once
// The desktop's background-agent glue: the rejection a background-agent error becomes, the
// event-history reply, and the commands that steer and show background agents.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/bg_agent/manager.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/ipc_error.hpp"

namespace desktop::bg_agent {

// Rejected {code, message}, the code by the error's kind.
IpcError reject(const agent_core::bg_agent::BgError& error);

// The reply of "bg_agent_events": {"events": [...], "truncated": bool}, compact.
struct BgAgentEvents {
    std::vector<nlohmann::json> events;
    bool truncated = false;
    std::string to_json_text() const;
};

}  // namespace desktop::bg_agent

namespace desktop {

// bg_agent_set_max_parallel, bg_agent_stop, bg_agent_events, bg_agent_get, bg_agent_list.
void add_bg_agent_commands(Dispatcher& dispatcher);

}  // namespace desktop

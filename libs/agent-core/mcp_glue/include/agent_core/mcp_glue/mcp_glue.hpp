#pragma once
// The engines' side of the MCP servers: McpSlot is where the host puts its MCP manager once it
// exists (copies share one slot; the lock is held only to copy or replace the reference).
// prepare() asks the manager for a run's MCP tools; a run whose slot is still empty gets none.
// decide_external and justification are the permission rules for one call of a server's tool.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/run_permissions/registry_assembly.hpp"
#include "agent_policy/engine.hpp"
#include "agent_tools/tool.hpp"
#include "agent_types/requests.hpp"

namespace agent_core::mcp_glue {

// What the host's MCP manager offers a run.
class McpManager {
public:
    virtual ~McpManager() = default;
    // The MCP tools of the run's permitted servers. A server that is skipped or fails to start
    // is reported as a notice on `events`, never as an error.
    virtual boost::asio::awaitable<std::unique_ptr<policy_glue::McpRunSet>> prepare_run(
        const agent_types::RunRequest& request, const agent_policy::WorkspaceContext* workspace,
        engine::EventSender events) = 0;
};

class McpSlot {
public:
    McpSlot() : state_(std::make_shared<State>()) {}

    std::shared_ptr<McpManager> get() const {
        std::lock_guard lock(state_->mutex);
        return state_->manager;
    }
    void set(std::shared_ptr<McpManager> manager) {
        std::shared_ptr<McpManager> old;
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->manager, std::move(manager));
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<McpManager> manager;
    };
    std::shared_ptr<State> state_;
};

// The run's MCP tools; null while the slot is empty.
boost::asio::awaitable<std::unique_ptr<policy_glue::McpRunSet>> prepare(const McpSlot& slot,
                                                                        const agent_types::RunRequest& request,
                                                                        const agent_policy::WorkspaceContext* workspace,
                                                                        engine::EventSender events);

// The decision for one call of a server's tool: a policy Deny wins; then the user's setting
// for the tool, a server whose tools the user trusts, or a session grant decides; anything
// else needs the user's approval.
agent_policy::Decision decide_external(agent_policy::PolicyEngine& policy, const agent_tools::ExternalOrigin& origin,
                                       std::string_view tool_name, const nlohmann::json& input,
                                       const agent_policy::WorkspaceContext* workspace, agent_types::RunMode mode,
                                       agent_policy::RunIdRef run_id);

// The approval question for a server's tool (server, tool, transport, where it was configured,
// whether its tools are trusted); none for the program's own tools.
std::optional<std::string> justification(const agent_tools::Tool& tool);

}  // namespace agent_core::mcp_glue

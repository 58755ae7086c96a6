#pragma once
// How the built-in engine's tool calls pass through the program's permissions and tools.
//
// RunContext is the per-run state the permission bridge and every bridged tool share: the
// run's tools, policy engine, approvals, event queue and cancellation, the tool lock that makes
// calls not of class Read run one at a time (its guard travels with the call's grant and is
// released when the tool has finished), the grants the bridge left for the tools, and the
// calls that failed. A call is known by its call key: the tool name, U+0000, and the compact
// JSON of its input as the model sent it.
//
// QuarlePermissionBridge is the loop's permission policy: it decides each call (a command that
// would keep running is sent to the terminal tools; then the policy, then the user's approval
// within the approval limit), announces it with "tool_start" and leaves a grant. BridgedTool
// runs a program tool for the loop through the bounded tool execution; a call that reaches it
// without a grant (a path that did not ask the bridge) is decided here too, and anything but
// Allow is refused, since this path cannot ask the user. An exact call that failed once is not
// run again in the run.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_policy/engine.hpp"
#include "agent_tools/registry.hpp"
#include "agent_types/permissions.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/cancellation.hpp"
#include "quarle_tools/permission.hpp"
#include "quarle_tools/tool.hpp"

namespace agent_core::quarle_bridge {

inline constexpr std::chrono::seconds kApprovalLimit{600};

std::string call_key(std::string_view tool_name, const nlohmann::json& input);

struct Granted {
    std::string call_id;
    std::optional<platform::runtime::AsyncMutex::Guard> guard;  // for a call not of class Read
};

struct RunContext {
    explicit RunContext(engine::EventSender run_events) : events(std::move(run_events)) {}

    platform::crypto::Uuid run_id;
    agent_types::RunMode mode = agent_types::RunMode::Agent;
    std::optional<agent_policy::WorkspaceContext> workspace;
    std::shared_ptr<const agent_tools::ToolRegistry> tools;
    std::shared_ptr<agent_policy::PolicyEngine> policy;
    std::optional<agent_types::PermissionSnapshot> permissions;
    std::shared_ptr<approval::ApprovalWaiter> approvals;
    engine::EventSender events;
    platform::runtime::CancellationToken cancel;
    std::chrono::steady_clock::duration approval_limit = kApprovalLimit;
    boost::asio::thread_pool* blocking_pool = nullptr;  // for the tools' file work; null: inline

    platform::runtime::AsyncMutex tool_lock;

    void remember_call(std::string_view tool_name, const nlohmann::json& input, Granted granted);
    std::optional<std::string> granted_call_id(std::string_view tool_name, const nlohmann::json& input);
    std::optional<Granted> take_grant(std::string_view tool_name, const nlohmann::json& input);
    void note_failed(std::string_view tool_name, const nlohmann::json& input);
    bool failed_before(std::string_view tool_name, const nlohmann::json& input);

    agent_policy::Decision decide(const agent_tools::Tool& tool, const nlohmann::json& input) const;
    // Whether the run offers the terminal tools (a command that keeps running goes there).
    bool process_tools_offered() const;

private:
    std::mutex mutex_;
    std::map<std::string, Granted> grants_;
    std::set<std::string> failed_;
};

class QuarlePermissionBridge final : public quarle_tools::PermissionPolicy {
public:
    explicit QuarlePermissionBridge(std::shared_ptr<RunContext> context) : context_(std::move(context)) {}
    boost::asio::awaitable<quarle_tools::PermissionDecision> check(const quarle_tools::PermissionRequest& request) override;

private:
    boost::asio::awaitable<void> announce(const quarle_tools::PermissionRequest& request,
                                          std::optional<platform::runtime::AsyncMutex::Guard> guard);
    std::shared_ptr<RunContext> context_;
};

class BridgedTool final : public quarle_tools::Tool {
public:
    BridgedTool(std::shared_ptr<const agent_tools::Tool> tool, std::shared_ptr<RunContext> context)
        : tool_(std::move(tool)), context_(std::move(context)) {}

    std::string name() const override { return std::string(tool_->name()); }
    std::string description() const override { return std::string(tool_->description()); }
    nlohmann::json input_schema() const override { return tool_->input_schema(); }
    boost::asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input,
                                                             const quarle_tools::ToolContext& context) override;

private:
    std::shared_ptr<const agent_tools::Tool> tool_;
    std::shared_ptr<RunContext> context_;
};

// One BridgedTool per definition whose tool the run's registry holds, in definition order.
std::vector<std::unique_ptr<quarle_tools::Tool>> bridged_tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                                const std::shared_ptr<RunContext>& context);

}  // namespace agent_core::quarle_bridge

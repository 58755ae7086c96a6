#pragma once
// How the built-in engine's tool calls pass through the program's permissions and tools.
//
// RunContext is the per-run state the permission bridge and every bridged tool share: the
// run's tools, policy engine, approvals, hooks, question session, path rules, result budget,
// event queue and cancellation, the tool lock that makes calls not of class Read run one at a
// time (its guard travels with the call's grant and is released when the tool has finished),
// the grants the bridge left for the tools, and the calls that failed. A call is known by its
// call key: the tool name, U+0000, and the compact JSON of its input as the model sent it.
//
// QuarlePermissionBridge is the loop's permission policy: it runs the PreToolUse hooks, decides
// each call (a command that would keep running is sent to the terminal tools; then the policy,
// then the user's approval within the approval limit), announces it with "tool_start" and
// leaves a grant (with the hooks' notes and changed input); an allowed call that the run's limits
// no longer admit is refused once announced. BridgedTool runs a program tool for
// the loop through the bounded tool execution, then the PostToolUse hooks and the path rules.
// A call that reaches it without the grant of an allowed call (a helper's call, which did not
// pass the bridge) runs the hooks and is decided there, and anything but Allow is refused, since
// that path cannot ask the user. An exact call that failed once is not run again in the run.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/approval/ask_user_session.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/subagent_bg/notices.hpp"
#include "agent_core/path_rules/path_rule_delivery.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_policy/engine.hpp"
#include "agent_tools/registry.hpp"
#include "agent_types/permissions.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"
#include "quarle_tools/permission.hpp"
#include "quarle_tools/tool.hpp"

namespace agent_core::quarle_bridge {

inline constexpr std::chrono::seconds kApprovalLimit{600};

std::string call_key(std::string_view tool_name, const nlohmann::json& input);

struct Granted {
    std::string call_id;
    std::vector<std::string> notes;              // the PreToolUse hooks' context for the call
    std::optional<nlohmann::json> updated_input;  // what a hook put in place of the model's input
    std::optional<platform::runtime::AsyncMutex::Guard> guard;  // for a call not of class Read
    bool allowed = false;  // false for a call the bridge refused (its entry only keeps the id)
};

// The calls whose start the loop reported and the adapter has taken from the loop's events: by
// then everything the loop reported before it (the cost of the reply that asked for the call) is
// on the run's queue, so the limits decide on the call with that reply metered. Any thread.
class ReportedCalls {
public:
    // The adapter took the loop's start of call `id`.
    void reported(std::string id);
    // The adapter reads no more: every wait ends, now and later.
    void close();
    // Ends once the start of call `id` was taken, or the adapter reads no more.
    boost::asio::awaitable<void> wait(std::string id);

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::set<std::string, std::less<>> taken_;
    std::map<std::string, std::vector<platform::runtime::Oneshot<std::monostate>::Sender>, std::less<>> waiting_;
};

struct RunContext {
    RunContext(platform::crypto::Uuid run, engine::EventSender run_events,
               std::shared_ptr<approval::ApprovalWaiter> waiter, platform::runtime::CancellationToken token,
               std::chrono::steady_clock::duration question_limit = approval::kQuestionWaitLimit)
        : run_id(run), approvals(waiter), events(run_events), cancel(token),
          ask_user(run, run_events, std::move(waiter), token, question_limit) {}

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
    std::shared_ptr<path_rules::PathRuleDelivery> path_rules;    // none for a run without a workspace
    std::shared_ptr<result_budget::ResultBudget> result_budget;  // none: results are not bounded
    std::shared_ptr<hooks::HookRunner> hooks;                    // none: the run has no hooks
    // Background-agent notices ride on the run's next JSON tool result; none: no agents.
    std::shared_ptr<subagent_bg::NoticeBook> notices;
    // The run's requests and tool calls under its limits, and the calls the adapter has taken
    // from the loop; none: the run has no limits.
    std::shared_ptr<engine::RequestBudget> requests;
    std::shared_ptr<ReportedCalls> reported_calls;
    // The calls whose start the adapter has taken from the loop, and with it everything the loop
    // reported before (the opening of the call's row): a call's early end waits for it, so that
    // it never overtakes its row. None: nobody reads the loop's events, and ends go at once.
    std::shared_ptr<ReportedCalls> started_calls;

    approval::AskUserSession ask_user;
    platform::runtime::AsyncMutex tool_lock;

    void remember_call(std::string_view tool_name, const nlohmann::json& input, Granted granted);
    std::optional<std::string> granted_call_id(std::string_view tool_name, const nlohmann::json& input);
    std::optional<Granted> take_grant(std::string_view tool_name, const nlohmann::json& input);
    void note_failed(std::string_view tool_name, const nlohmann::json& input);
    bool failed_before(std::string_view tool_name, const nlohmann::json& input);
    // A call's "tool_end" goes out as soon as the call is over, while the loop still waits for
    // the other calls of its reply; the loop's own end of that call is then not passed on.
    // Sends the end of call `id` and notes it.
    boost::asio::awaitable<void> report_end(std::string id, nlohmann::json result);
    // Whether the end of call `id` was already sent (taking the note).
    bool take_reported_end(std::string_view id);

    // The policy's decision for a call of a registered tool (an MCP server's tool by its own rules).
    agent_policy::Decision decide(const agent_tools::Tool& tool, std::string_view tool_name,
                                  const nlohmann::json& input) const;
    // The refusal before the policy: a call that would change files in a mode that forbids it,
    // or a write outside the project.
    std::optional<std::string> refusal(const agent_tools::Tool& tool, std::string_view tool_name,
                                            const nlohmann::json& input) const;
    // The text a denied call reports to the model and the user: for a built-in tool the policy's
    // own reason (a forbidden command, a blocked pattern), read from the call's input.
    std::string denial(const agent_tools::Tool& tool, std::string_view tool_name, const nlohmann::json& input) const;
    // Whether the run offers the terminal tools (a command that keeps running goes there).
    bool process_tools_offered() const;

private:
    std::mutex mutex_;
    std::map<std::string, Granted> grants_;
    std::set<std::string> failed_;
    std::multiset<std::string, std::less<>> ended_;
};

// What a call's row is told of a result the loop holds as text: a JSON object as it is, other
// text under "output" ("error" for a failure, without the loop's note on repeated failures).
nlohmann::json shown_result(std::string_view content, bool is_error);

class QuarlePermissionBridge final : public quarle_tools::PermissionPolicy {
public:
    explicit QuarlePermissionBridge(std::shared_ptr<RunContext> context) : context_(std::move(context)) {}
    boost::asio::awaitable<quarle_tools::PermissionDecision> check(const quarle_tools::PermissionRequest& request) override;
    // A registered tool the run's mode leaves out is named with the mode.
    std::optional<std::string> unknown_tool(std::string_view tool_name) const override;

private:
    boost::asio::awaitable<quarle_tools::PermissionDecision> decide_call(const quarle_tools::PermissionRequest& request);
    // Leaves the call's grant and sends its "tool_start". Whether an allowed call may run: not
    // when the run's limits no longer admit it (its grant, and the tool lock with it, are dropped).
    boost::asio::awaitable<bool> announce(std::vector<std::string> notes, const quarle_tools::PermissionRequest& request,
                                          const nlohmann::json& input,
                                          std::optional<platform::runtime::AsyncMutex::Guard> guard, bool allowed);
    std::shared_ptr<RunContext> context_;
};

// The engine's permission level and category of a tool class.
quarle_tools::PermissionLevel permission_level_of(agent_policy::ToolClass tool_class);
std::string category_of(agent_policy::ToolClass tool_class);

class BridgedTool final : public quarle_tools::Tool {
public:
    // `schema`: the offered definition's parameters.
    BridgedTool(const agent_tools::Tool& tool, nlohmann::json schema, std::shared_ptr<RunContext> context)
        : name_(tool.name()), description_(tool.description()), schema_(std::move(schema)),
          level_(permission_level_of(tool.tool_class())), category_(category_of(tool.tool_class())),
          context_(std::move(context)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    nlohmann::json input_schema() const override { return schema_; }
    quarle_tools::PermissionLevel permission_level() const override { return level_; }
    std::string category() const override { return category_; }
    boost::asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input,
                                                             const quarle_tools::ToolContext& context) override;

private:
    // Sends the call's end, for a call the bridge announced, and passes its result on.
    boost::asio::awaitable<quarle_tools::ToolResult> ended(const std::optional<Granted>& grant,
                                                           quarle_tools::ToolResult result);
    std::string name_;
    std::string description_;
    nlohmann::json schema_;
    quarle_tools::PermissionLevel level_;
    std::string category_;
    std::shared_ptr<RunContext> context_;
};

// One BridgedTool per definition whose tool the run's registry holds, in definition order.
std::vector<std::unique_ptr<quarle_tools::Tool>> bridged_tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                                const std::shared_ptr<RunContext>& context);

}  // namespace agent_core::quarle_bridge

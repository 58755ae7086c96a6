#include "agent_core/quarle_bridge/bridge.hpp"

#include <fmt/format.h>

#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/tool_run/tool_run.hpp"
#include "platform/json/json.hpp"

namespace agent_core::quarle_bridge {

namespace events = agent_types::events;
using agent_policy::Decision;
using agent_policy::ToolClass;
using quarle_tools::PermissionDecision;
using quarle_tools::ToolResult;

std::string call_key(std::string_view tool_name, const nlohmann::json& input) {
    std::string key(tool_name);
    key += '\0';
    platform::json::dump_to(key, input);
    return key;
}

void RunContext::remember_call(std::string_view tool_name, const nlohmann::json& input, Granted granted) {
    std::optional<Granted> replaced;
    std::lock_guard lock(mutex_);
    auto [it, fresh] = grants_.try_emplace(call_key(tool_name, input));
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(granted);
}

std::optional<std::string> RunContext::granted_call_id(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(call_key(tool_name, input));
    if (it == grants_.end()) return std::nullopt;
    return it->second.call_id;
}

std::optional<Granted> RunContext::take_grant(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(call_key(tool_name, input));
    if (it == grants_.end()) return std::nullopt;
    Granted out = std::move(it->second);
    grants_.erase(it);
    return out;
}

void RunContext::note_failed(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    failed_.insert(call_key(tool_name, input));
}

bool RunContext::failed_before(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    return failed_.contains(call_key(tool_name, input));
}

bool RunContext::process_tools_offered() const {
    std::optional<agent_sandbox::WorkspaceTrust> trust;
    if (workspace) trust = workspace->trust;
    return tools != nullptr && agent_tools::process::offered_for_run(*tools, mode, trust);
}

Decision RunContext::decide(const agent_tools::Tool& tool, const nlohmann::json& input) const {
    const std::string run = run_id.to_string();
    return run_permissions::decide(*policy, permissions ? &*permissions : nullptr, tool.tool_class(), tool.name(), input,
                                   workspace ? &*workspace : nullptr, std::string_view(run));
}

namespace {

// Sends and waits for room; a closed queue (the run is ending) does not stop the caller.
boost::asio::awaitable<void> send(engine::EventSender& events, agent_types::AgentEvent event) {
    auto sent = co_await events.send(std::move(event));
    sent.ignore();
}

bool allowed_undecided(std::string_view name) { return name == "bg_agent_status" || name == "delegate" || name == "agent"; }

}  // namespace

boost::asio::awaitable<void> QuarlePermissionBridge::announce(const quarle_tools::PermissionRequest& request,
                                                              std::optional<platform::runtime::AsyncMutex::Guard> guard) {
    context_->remember_call(request.tool_name, request.tool_input, Granted{request.tool_use_id, std::move(guard)});
    agent_types::AgentEvent start(events::ToolStart{request.tool_use_id, request.tool_name, request.tool_input});
    co_await send(context_->events, std::move(start));
}

boost::asio::awaitable<PermissionDecision> QuarlePermissionBridge::check(const quarle_tools::PermissionRequest& request) {
    RunContext& run = *context_;
    if (allowed_undecided(request.tool_name)) {
        co_await announce(request, std::nullopt);
        co_return PermissionDecision::allow();
    }
    auto tool = run.tools ? run.tools->find(request.tool_name) : nullptr;
    if (tool == nullptr) co_return PermissionDecision::deny("unknown tool " + request.tool_name);
    if (request.tool_name == "ask_user") {
        co_await announce(request, std::nullopt);
        co_return PermissionDecision::allow();
    }

    if (auto refusal = tool_run::daemon_refusal(request.tool_name, request.tool_input, run.process_tools_offered())) {
        co_await announce(request, std::nullopt);
        co_return PermissionDecision::deny(*refusal);
    }

    std::optional<platform::runtime::AsyncMutex::Guard> guard;
    if (tool->tool_class() != ToolClass::Read) {
        auto locked = co_await run.tool_lock.lock(run.cancel);
        if (!locked.has_value()) co_return PermissionDecision::deny("the run was cancelled");
        guard.emplace(std::move(*locked));
    }

    const Decision decision = run.decide(*tool, request.tool_input);
    const agent_policy::WorkspaceContext* workspace = run.workspace ? &*run.workspace : nullptr;
    if (decision == Decision::Deny) {
        co_await announce(request, std::nullopt);
        co_return PermissionDecision::deny(policy_glue::denial_reason(request.tool_name, workspace));
    }
    if (decision == Decision::NeedsApproval) {
        // Registered before the user hears of it, so an answer cannot come too early.
        auto pending = run.approvals->register_approval(run.run_id, request.tool_use_id);
        agent_types::AgentEvent ask(events::ApprovalRequired{request.tool_use_id, request.tool_name, request.tool_input,
                                                             "Allow " + request.tool_name + "?"});
        co_await send(run.events, std::move(ask));
        const auto end = co_await run.approvals->wait(std::move(pending), run.cancel, run.approval_limit);
        if (!approval::approved(end)) co_return PermissionDecision::deny("denied by user");
        run_permissions::note_command_approved(tool->tool_class(), request.tool_input, workspace);
        if (end == approval::ApprovalWaitEnd::ApprovedForSession) {
            run_permissions::record_session_grant(*run.policy, tool->tool_class(), request.tool_name, request.tool_input,
                                                  workspace);
            co_await announce(request, std::move(guard));
            co_return PermissionDecision{PermissionDecision::Kind::ApprovedForSession, {}};
        }
        co_await announce(request, std::move(guard));
        co_return PermissionDecision{PermissionDecision::Kind::ApprovedOnce, {}};
    }
    co_await announce(request, std::move(guard));
    co_return PermissionDecision::allow();
}

boost::asio::awaitable<ToolResult> BridgedTool::execute(nlohmann::json input, const quarle_tools::ToolContext&) {
    RunContext& run = *context_;
    const std::string name(tool_->name());
    auto error_result = [](std::string text) {
        return ToolResult::error(platform::json::dump(nlohmann::json{{"error", std::move(text)}}));
    };
    // Held to the end of the call: the tool lock stays taken while the tool runs.
    std::optional<Granted> grant = run.take_grant(name, input);
    if (!grant) {
        // No grant: the bridge was not asked. Decide here; nobody can be asked on this path.
        const Decision decision = run.decide(*tool_, input);
        if (decision == Decision::Deny)
            co_return error_result(policy_glue::denial_reason(name, run.workspace ? &*run.workspace : nullptr));
        if (decision == Decision::NeedsApproval)
            co_return error_result(name + " needs the user's approval, which cannot be asked for here.");
    }
    if (run.failed_before(name, input))
        co_return error_result(
            "This exact call already failed. Do not repeat it — change the arguments or use a different tool, or tell "
            "the user what is blocking you.");

    tool_run::ToolCall call;
    call.tool = tool_;
    call.args = input;
    if (run.workspace)
        call.guard = agent_sandbox::PathGuard{run.workspace->root, run.workspace->id, !run.workspace->trusted()};
    // Output streams only for calls the bridge announced.
    if (grant) call.events = tool_run::CallEvents{run.events, grant->call_id};
    call.tool_class = tool_->tool_class();
    call.process_tools_offered = run.process_tools_offered();
    call.cancel = run.cancel;
    call.context.blocking_pool = run.blocking_pool;
    nlohmann::json result = co_await tool_run::execute_tool_bounded(std::move(call), nullptr);

    if (name == "progress_note") co_await tool_run::report_progress_note(run.run_id, run.events, name, input, result);
    if (name == "remember") co_await tool_run::report_rule_proposal(run.run_id, run.events, name, input, result);
    if (name == "browser_screenshot" && result.is_object() && result.contains("image_data_url")) {
        if (result["image_data_url"].is_string()) {
            if (grant) {
                std::optional<std::string> caption;
                if (result.contains("caption") && result["caption"].is_string()) caption = result["caption"].get<std::string>();
                agent_types::AgentEvent media(
                    events::ToolMedia{grant->call_id, result["image_data_url"].get<std::string>(), std::move(caption)});
                run.events.try_send(std::move(media)).ignore();
            }
            result["image_in_chat"] = true;
        }
        result.erase("image_data_url");
    }
    const bool failed = result.is_object() && result.contains("error");
    if (failed) run.note_failed(name, input);
    co_return ToolResult{platform::json::dump(result), std::nullopt, failed};
}

std::vector<std::unique_ptr<quarle_tools::Tool>> bridged_tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                                const std::shared_ptr<RunContext>& context) {
    std::vector<std::unique_ptr<quarle_tools::Tool>> out;
    for (const auto& definition : definitions)
        if (auto tool = context->tools->find(definition.name))
            out.push_back(std::make_unique<BridgedTool>(std::move(tool), context));
    return out;
}

}  // namespace agent_core::quarle_bridge

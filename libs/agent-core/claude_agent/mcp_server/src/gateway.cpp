#include "agent_core/mcp_server/gateway.hpp"

#include <fmt/format.h>

#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/tool_run/tool_run.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_core::mcp_server {

namespace events = agent_types::events;
using agent_policy::Decision;
using agent_policy::ToolClass;
using nlohmann::json;

namespace {

constexpr std::string_view kDeclined = "Permission denied: you declined this call.";

// Waits for room; a closed queue (the run is ending) does not stop the call.
boost::asio::awaitable<void> send(engine::EventSender& sink, agent_types::AgentEvent event) {
    auto sent = co_await sink.send(std::move(event));
    sent.ignore();
}

boost::asio::awaitable<void> send_start(engine::EventSender& sink, const std::string& id, const std::string& name,
                                        const json& arguments) {
    agent_types::AgentEvent start(events::ToolStart{id, name, arguments});
    co_await send(sink, std::move(start));
}

boost::asio::awaitable<void> send_end(engine::EventSender& sink, const std::string& id, json result) {
    agent_types::AgentEvent end(events::ToolEnd{id, std::move(result)});
    co_await send(sink, std::move(end));
}

// Named outside co_await expressions: g++ 12 mishandles braced temporaries in their arguments.
json error_of(std::string_view text) { return json{{"error", text}}; }

// A refusal after the tool was announced: tool_start, tool_end {"error"}, and the tool error.
boost::asio::awaitable<json> refuse(engine::EventSender& sink, const std::string& id, const std::string& name,
                                    const json& arguments, std::string text) {
    co_await send_start(sink, id, name, arguments);
    json error = error_of(text);
    co_await send_end(sink, id, std::move(error));
    co_return tool_error(text);
}

// The engine's id of the call: the one its client sends, else the one its model gave the same
// call, else a new one.
std::string tool_call_id_of(const json& params, const McpServerConfig& settings, std::string_view name,
                            const json& arguments) {
    static const json::json_pointer kToolUseId("/_meta/claudecode~1toolUseId");
    if (params.is_object() && params.contains(kToolUseId)) {
        const json& id = params.at(kToolUseId);
        if (id.is_string()) return id.get<std::string>();
    }
    if (settings.call_ids)
        if (auto id = settings.call_ids->take(name, arguments)) return std::move(*id);
    return platform::crypto::new_uuid_v4();
}

bool has_error(const json& result) { return result.is_object() && result.contains("error"); }

// The ask_user branch: its own mode check and question session, neither lock nor policy.
boost::asio::awaitable<json> ask_user(State& state, const agent_tools::Tool& tool, const std::string& id,
                                      const std::string& name, json arguments) {
    McpServerConfig& settings = state.settings;
    const auto modes = tool.modes();
    if (!modes.empty() && std::ranges::find(modes, settings.mode) == modes.end())
        co_return tool_error("ask_user is not available in this mode");
    co_await send_start(settings.events, id, name, arguments);
    approval::AskResult asked = co_await state.ask_user.ask(id, std::move(arguments));
    co_await send_end(settings.events, id, asked.value);
    co_return tool_result(asked.value, asked.is_error);
}

// Why a registered tool that "tools/list" leaves out is refused.
std::string not_offered(const State& state, const agent_tools::Tool& tool, std::string_view name) {
    const McpServerConfig& settings = state.settings;
    const bool in_mode = std::ranges::find(tool.modes(), settings.mode) != tool.modes().end() || tool.modes().empty();
    if (in_mode && settings.workspace && !settings.workspace->trusted() && settings.policy)
        return run_permissions::denial_for_tool(tool, *settings.policy, name, &*settings.workspace);
    return run_permissions::not_offered(settings.mode, name);
}

}  // namespace

boost::asio::awaitable<mivo::Result<json, RpcError>> call_tool(std::shared_ptr<State> state_ptr, json params) {
    State& state = *state_ptr;
    McpServerConfig& settings = state.settings;
    engine::EventSender& sink = settings.events;

    // 1. Name, arguments (taken unchanged, null included) and the engine's id of the call.
    std::string name;
    json received = json::object();
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = params.find("arguments"); it != params.end()) received = *it;
    }
    const std::string id = tool_call_id_of(params, settings, name, received);
    json arguments = received;

    // 2. A registered tool the run offers; ask_user answers for its own mode below.
    std::shared_ptr<const agent_tools::Tool> tool = settings.registry ? settings.registry->find(name) : nullptr;
    if (!tool) co_return tool_error(fmt::format("unknown tool {}", name));
    if (name != "ask_user" && !state.offered.contains(name)) co_return tool_error(not_offered(state, *tool, name));
    // From here on the call has a row of its own: tool_start, then tool_end.
    if (settings.asked) settings.asked->add(id);

    // 3. PreToolUse hooks may block the call or change its input.
    std::vector<std::string> notes;
    if (settings.hooks) {
        hooks::PreOutcome pre = co_await settings.hooks->pre_tool(id, name, arguments, false);
        if (pre.blocked) {
            std::string text = "Blocked by a hook: " + *pre.blocked;
            co_return co_await refuse(sink, id, name, received, std::move(text));
        }
        arguments = std::move(pre.input);
        notes = std::move(pre.notes);
    }

    // 4. ask_user.
    if (name == "ask_user") co_return co_await ask_user(state, *tool, id, name, std::move(arguments));

    // 5. A command that would keep running belongs to the terminal tools; one that changes files
    // has no place in chat, ask or plan mode.
    const ToolClass tool_class = tool->tool_class();
    std::optional<agent_sandbox::WorkspaceTrust> trust;
    if (settings.workspace) trust = settings.workspace->trust;
    const bool offered = agent_tools::process::offered_for_run(*settings.registry, settings.mode, trust);
    if (auto refusal = tool_run::daemon_refusal(name, arguments, offered)) {
        std::string text = std::move(*refusal);
        co_return co_await refuse(sink, id, name, arguments, std::move(text));
    }
    const agent_policy::WorkspaceContext* workspace = settings.workspace ? &*settings.workspace : nullptr;
    if (auto refusal = run_permissions::refusal_before_policy(settings.mode, tool_class, name, arguments, workspace)) {
        std::string text = std::move(*refusal);
        co_return co_await refuse(sink, id, name, arguments, std::move(text));
    }

    // 6. Calls that are not reads pass one by one, from before the decision to the end of the run.
    std::optional<platform::runtime::AsyncMutex::Guard> guard;
    if (tool_class != ToolClass::Read) {
        auto locked = co_await state.tool_lock.lock(settings.cancel);
        if (!locked.has_value()) co_return mivo::fail(RpcError{kRunCancelledCode, "the run was cancelled"});
        guard.emplace(std::move(locked).value());
    }

    // 7. The decision.
    const std::string run = settings.run_id.to_string();
    Decision decision = Decision::Deny;
    if (settings.policy) {
        if (const agent_tools::ExternalOrigin* origin = tool->external())
            decision = mcp_glue::decide_external(*settings.policy, *origin, name, arguments, workspace, settings.mode,
                                                 std::string_view(run));
        else
            decision = run_permissions::decide(*settings.policy, settings.permissions ? &*settings.permissions : nullptr,
                                               tool_class, name, arguments, workspace, std::string_view(run));
    }

    // 8. Deny.
    if (decision == Decision::Deny) {
        guard.reset();
        std::string text = settings.policy ? run_permissions::denial_for_tool(*tool, *settings.policy, name, workspace)
                                           : fmt::format("{} was blocked: the run has no policy.", name);
        co_return co_await refuse(sink, id, name, arguments, std::move(text));
    }

    // 9. The user decides.
    if (decision == Decision::NeedsApproval) {
        std::string justification = mcp_glue::justification(*tool).value_or(fmt::format("Allow {}?", name));
        agent_types::AgentEvent ask(events::ApprovalRequired{id, name, arguments, std::move(justification)});
        // Registered before the user hears of it, so an early answer is not lost.
        auto pending = settings.approvals->register_approval(settings.run_id, id);
        co_await send(sink, std::move(ask));
        const approval::ApprovalWaitEnd end =
            co_await settings.approvals->wait(std::move(pending), settings.cancel, settings.approval_limit);
        if (!approval::approved(end)) {
            // A run cancelled while the card was up was not declined by anyone.
            const bool cancelled = end == approval::ApprovalWaitEnd::Cancelled || end == approval::ApprovalWaitEnd::Closed;
            const std::string_view text = cancelled ? approval::kCancelledWhileAsking : kDeclined;
            json error = error_of(text);
            co_await send_end(sink, id, std::move(error));
            co_return tool_error(text);
        }
        run_permissions::note_command_approved(tool_class, arguments, workspace);
        if (end == approval::ApprovalWaitEnd::ApprovedForSession)
            run_permissions::record_session_grant(*settings.policy, tool_class, name, arguments, workspace);
    }

    // 10-12. Run the tool within its limit and the run's budget, then release the lock; a call
    // the run's limits no longer admit ends as refused.
    co_await send_start(sink, id, name, arguments);
    if (!co_await engine::may_run_tool(settings.requests, id)) {
        guard.reset();
        json error = error_of(engine::kToolRefused);
        co_await send_end(sink, id, std::move(error));
        co_return tool_error(engine::kToolRefused);
    }
    tool_run::ToolCall call;
    call.tool = tool;
    call.args = arguments;
    call.mode = settings.mode;
    if (settings.workspace)
        call.guard = agent_sandbox::PathGuard{settings.workspace->root, settings.workspace->id,
                                              !settings.workspace->trusted()};
    call.events = tool_run::CallEvents{sink, id};
    call.tool_class = tool_class;
    if (settings.policy) call.max_runtime_seconds = settings.policy->policy().commands.max_runtime_seconds;
    call.process_tools_offered = offered;
    call.cancel = settings.cancel;
    call.context.blocking_pool = settings.blocking_pool;
    // The spill files are named after result_budget::file_stem of the engine's call id, which
    // keeps only letters, digits and "-": an id such as "../x" cannot leave the spill folder.
    json result = co_await tool_run::execute_tool_bounded(std::move(call), settings.budget);
    guard.reset();

    // 13. PostToolUse hooks and the notes pending for the next result.
    if (settings.hooks) {
        auto post = co_await settings.hooks->post_tool(id, name, arguments, result, has_error(result));
        notes.insert(notes.end(), post.begin(), post.end());
        auto pending_notes = settings.hooks->take_start_notes();
        notes.insert(notes.end(), pending_notes.begin(), pending_notes.end());
        hooks::attach_notes(result, notes);
    }

    // 14-16.
    co_await send_end(sink, id, result);
    co_await tool_run::report_progress_note(settings.run_id, sink, name, arguments, result);
    co_await tool_run::report_rule_proposal(settings.run_id, sink, name, arguments, result);

    // 17. Path-scoped rules go to the model only.
    if (settings.path_rules) settings.path_rules->attach(name, arguments, result);

    // 18.
    co_return tool_result(result, has_error(result));
}

}  // namespace agent_core::mcp_server

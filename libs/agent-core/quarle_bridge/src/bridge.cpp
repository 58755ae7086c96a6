/*
 * Sits between the engine's tool loop and the agent's own tools: the bridge decides whether a call
 * may run, and the tool adapter runs it and reports its end. Both work on one shared RunContext,
 * where the bridge leaves a grant under the tool name and the requested input, and the adapter
 * takes it out before running. A grant carries the call id, the hooks' notes, any changed input
 * and, when the call took it, the guard of the run's tool lock. A call that reaches the adapter
 * without a usable grant is decided there, and one that would need the user is refused.
 * ReportedCalls lets a coroutine wait until a call id has been reported, whichever of the two
 * comes first.
 */
#include "agent_core/quarle_bridge/bridge.hpp"

#include <fmt/format.h>

#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/tool_run/tool_run.hpp"
#include "agent_tools/builtin_metadata.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"

namespace agent_core::quarle_bridge {

namespace events = agent_types::events;
using agent_policy::Decision;
using agent_policy::ToolClass;
using quarle_tools::PermissionDecision;
using quarle_tools::ToolResult;

// The zero byte marks where the name ends, so no name and input can run together into the key of
// another pair. nlohmann::json keeps object members sorted, so {"b":1,"a":2} and {"a":2,"b":1}
// give the same key; two calls with equal name and input share one key.
std::string call_key(std::string_view tool_name, const nlohmann::json& input) {
    std::string key(tool_name);
    key += '\0';
    platform::json::dump_to(key, input);
    return key;
}

// A report with waiters wakes them all and leaves no mark; one without waiters is kept in taken_
// for a single later wait.
void ReportedCalls::reported(std::string id) {
    // The senders are moved out under the lock and used after it, so a woken coroutine that calls
    // back into this object does not meet a held mutex.
    std::vector<platform::runtime::Oneshot<std::monostate>::Sender> woken;
    {
        std::lock_guard lock(mutex_);
        if (auto it = waiting_.find(id); it != waiting_.end()) {
            woken = std::move(it->second);
            waiting_.erase(it);
        } else {
            taken_.insert(std::move(id));
        }
    }
    for (auto& sender : woken) sender.send(std::monostate{}).ignore();
}

// Ends the waits in progress and, through closed_, makes later ones return at once, so a run that
// stops early leaves no coroutine waiting for a report that will not come.
void ReportedCalls::close() {
    std::map<std::string, std::vector<platform::runtime::Oneshot<std::monostate>::Sender>, std::less<>> woken;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        woken.swap(waiting_);
    }
    // Dropped senders end their waits.
}

boost::asio::awaitable<void> ReportedCalls::wait(std::string id) {
    auto [sender, receiver] = platform::runtime::Oneshot<std::monostate>::create();
    {
        std::lock_guard lock(mutex_);
        // The check and the registration share one lock, so a report cannot slip in between and be
        // missed. The erase uses up the mark: after one report for "t1" made ahead of time, the
        // first wait for "t1" returns and a second one waits for a new report.
        if (closed_ || taken_.erase(id) != 0) co_return;
        waiting_[std::move(id)].push_back(std::move(sender));
    }
    (co_await receiver.receive()).ignore();
}

// Stores the grant under the requested input, not the one a hook may have changed, because the
// tool is later called with the former. An equal call that comes later replaces the entry.
void RunContext::remember_call(std::string_view tool_name, const nlohmann::json& input, Granted granted) {
    // Declared before the lock, so it is destroyed after the mutex is released: the replaced grant
    // may hold the guard of the tool lock, and freeing that must not happen under mutex_.
    std::optional<Granted> replaced;
    std::lock_guard lock(mutex_);
    auto [it, fresh] = grants_.try_emplace(call_key(tool_name, input));
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(granted);
}

// Only looks: the grant stays in place for take_grant, which uses it up.
std::optional<std::string> RunContext::granted_call_id(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(call_key(tool_name, input));
    if (it == grants_.end()) return std::nullopt;
    return it->second.call_id;
}

// Moves the grant out, guard included, so the caller owns the tool lock from here on and frees it
// by letting the result go. A second take for the same call finds nothing.
std::optional<Granted> RunContext::take_grant(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(call_key(tool_name, input));
    if (it == grants_.end()) return std::nullopt;
    Granted out = std::move(it->second);
    grants_.erase(it);
    return out;
}

// Callers pass the input the tool really ran with, after any hook's change, while grants are keyed
// by the requested input. The two sets of keys can therefore differ for one call.
void RunContext::note_failed(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    failed_.insert(call_key(tool_name, input));
}

bool RunContext::failed_before(std::string_view tool_name, const nlohmann::json& input) {
    std::lock_guard lock(mutex_);
    return failed_.contains(call_key(tool_name, input));
}

// Waits for the id in started_calls first, when that is set, so that the end does not overtake the
// start. A closed event queue is ignored.
boost::asio::awaitable<void> RunContext::report_end(std::string id, nlohmann::json result) {
    if (started_calls) co_await started_calls->wait(id);
    {
        // The id is marked before the event is sent, so code that reacts to the event already
        // finds it with take_reported_end.
        std::lock_guard lock(mutex_);
        ended_.insert(id);
    }
    agent_types::AgentEvent end(events::ToolEnd{std::move(id), std::move(result)});
    (co_await events.send(std::move(end))).ignore();
}

// True once for each mark: the id is erased when found, so asking again gives false until another
// end is reported for it.
bool RunContext::take_reported_end(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = ended_.find(id);
    if (it == ended_.end()) return false;
    ended_.erase(it);
    return true;
}

namespace {
// Valid JSON that is not an object, such as [1,2] or "x", counts as no object, as does text that
// does not parse.
std::optional<nlohmann::json> parse_object(std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}
}  // namespace

// Gives the event an object whatever the tool returned. A success text of [1,2] becomes
// {"output":"[1,2]"}, and an error text that is no object becomes {"error":text}.
nlohmann::json shown_result(std::string_view content, bool is_error) {
    if (!is_error) {
        if (auto object = parse_object(content)) return std::move(*object);
        return nlohmann::json{{"output", content}};
    }
    // Text from the marker on is left out of what is shown, and it has to go before parsing: with
    // it still attached, an error that is a JSON object would not parse as one.
    std::string_view cut = content;
    if (auto at = cut.find("\n\n[Tool '"); at != std::string_view::npos) cut = cut.substr(0, at);
    if (auto object = parse_object(cut)) {
        // An error shown without an "error" member would read as a success, so the whole text is
        // put there: {"code":2} becomes {"code":2,"error":"{\"code\":2}"}.
        if (!object->contains("error")) (*object)["error"] = std::string(cut);
        return std::move(*object);
    }
    return nlohmann::json{{"error", std::string(cut)}};
}

// With no workspace the trust is passed as absent rather than as untrusted, and with no registry
// the answer is false.
bool RunContext::process_tools_offered() const {
    std::optional<agent_sandbox::WorkspaceTrust> trust;
    if (workspace) trust = workspace->trust;
    return tools != nullptr && agent_tools::process::offered_for_run(*tools, mode, trust);
}

// Tools with an external origin are decided by the settings for their server, the others by the
// policy together with the run's permission snapshot. The policy is dereferenced on both paths and
// so must be set before a call is decided.
Decision RunContext::decide(const agent_tools::Tool& tool, std::string_view tool_name, const nlohmann::json& input) const {
    // Kept as a named string because both calls below receive only a view of it.
    const std::string run = run_id.to_string();
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;
    if (const agent_tools::ExternalOrigin* origin = tool.external())
        return mcp_glue::decide_external(*policy, *origin, tool_name, input, ws, mode, std::string_view(run));
    return run_permissions::decide(*policy, permissions ? &*permissions : nullptr, tool.tool_class(), tool_name, input, ws,
                                   std::string_view(run));
}

// Looks at the mode, the tool class, the input and the workspace but not at the policy, so a
// session grant cannot lift a refusal made here.
std::optional<std::string> RunContext::refusal(const agent_tools::Tool& tool, std::string_view tool_name,
                                               const nlohmann::json& input) const {
    return run_permissions::refusal_before_policy(mode, tool.tool_class(), tool_name, input,
                                                  workspace ? &*workspace : nullptr);
}

// Call this only after decide said Deny: it words the reason and decides nothing. Built-in tools
// have their arguments brought to canonical form first, so the text speaks of the arguments in
// that form.
std::string RunContext::denial(const agent_tools::Tool& tool, std::string_view tool_name, const nlohmann::json& input) const {
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;
    if (tool.external()) return run_permissions::denial_for_tool(tool, *policy, tool_name, ws);
    const nlohmann::json args = run_permissions::canonical_args(tool.tool_class(), input, ws);
    return policy->explain_denial(tool.tool_class(), tool_name, args, ws);
}

// Without a default label the compiler can warn when a new tool class is not handled. A value
// outside the enumeration gets 3, the same level as Execute.
quarle_tools::PermissionLevel permission_level_of(ToolClass tool_class) {
    switch (tool_class) {
        case ToolClass::Read: return 1;
        case ToolClass::Write:
        case ToolClass::WriteOutsideWorkspace: return 2;
        case ToolClass::Execute:
        case ToolClass::Network:
        case ToolClass::Mcp: return 3;
    }
    return 3;
}

// Read and both write classes share "0" through the default label, and so would a class added
// later without a case of its own.
std::string category_of(ToolClass tool_class) {
    switch (tool_class) {
        case ToolClass::Execute: return "1";
        case ToolClass::Network: return "2";
        case ToolClass::Mcp: return "5";
        default: return "0";
    }
}

namespace {

// Sends and waits for room; a closed queue (the run is ending) does not stop the caller.
boost::asio::awaitable<void> send(engine::EventSender& events, agent_types::AgentEvent event) {
    auto sent = co_await events.send(std::move(event));
    sent.ignore();
}

// Names that pass without a policy decision, though hooks still see them first. The test for them
// must come before the registry check in decide_call, which would deny a name that is not
// registered.
bool allowed_undecided(std::string_view name) { return name == "bg_agent_status" || name == "delegate" || name == "agent"; }

// The text goes out as {"error":text}, which shown_result parses back and shows unchanged.
ToolResult error_result(std::string text) {
    return ToolResult::error(platform::json::dump(nlohmann::json{{"error", std::move(text)}}));
}

// For a call that did not pass the bridge: a hook replaced its input, and the policy does not
// plainly allow the new one.
constexpr std::string_view kChangedNotAllowed =
    "A hook changed this call's input and the changed call is not allowed here.";
constexpr std::string_view kRepeatedFailure =
    "This exact call already failed. Do not repeat it — change the arguments or use a different tool, or tell the "
    "user what is blocking you.";

}  // namespace

// Records the verdict, sends ToolStart and, for an allowed call, asks the run's limits. Returns
// false only when the limits refuse; a call announced as refused gives true, so its callers ignore
// the result.
boost::asio::awaitable<bool> QuarlePermissionBridge::announce(std::vector<std::string> notes,
                                                              const quarle_tools::PermissionRequest& request,
                                                              const nlohmann::json& input,
                                                              std::optional<platform::runtime::AsyncMutex::Guard> guard,
                                                              bool allowed) {
    // A call the run's limits decide on comes after the cost of the reply that asked for it.
    if (allowed && context_->reported_calls) co_await context_->reported_calls->wait(request.tool_use_id);
    std::optional<nlohmann::json> updated;
    // Left empty when no hook changed the input; the tool then uses the input it is called with.
    if (input != request.tool_input) updated = input;
    // The grant is in place before ToolStart goes out, so whoever reacts to the event can already
    // look up the call id. The guard moves into it and keeps the tool lock taken until the tool
    // takes the grant.
    context_->remember_call(request.tool_name, request.tool_input,
                            Granted{request.tool_use_id, std::move(notes), std::move(updated), std::move(guard), allowed});
    agent_types::AgentEvent start(events::ToolStart{request.tool_use_id, request.tool_name, input});
    co_await send(context_->events, std::move(start));
    if (!allowed || co_await engine::may_run_tool(context_->requests, request.tool_use_id)) co_return true;
    // Dropping the returned grant also frees its tool lock. Left in the map, it would let the
    // refused call run and keep later calls that are not reads waiting for the lock.
    context_->take_grant(request.tool_name, request.tool_input);
    co_return false;
}

namespace {
PermissionDecision refused_at_limit() { return PermissionDecision::deny(std::string(engine::kToolRefused)); }
}  // namespace

// Wraps decide_call so that each of its many denial returns reports the call's end in one place.
// An allowed call gets its end from BridgedTool::ended instead.
boost::asio::awaitable<PermissionDecision> QuarlePermissionBridge::check(const quarle_tools::PermissionRequest& request) {
    PermissionDecision decision = co_await decide_call(request);
    // A refused call is over at once: the loop words it "Permission denied: {reason}".
    if (decision.is_denied()) {
        nlohmann::json shown = shown_result("Permission denied: " + decision.reason, true);
        co_await context_->report_end(request.tool_use_id, std::move(shown));
    }
    co_return decision;
}

// The order is hooks, names that need no policy, fixed refusals, the tool lock, the policy and
// last the user. Hooks come first because everything after judges the input they leave; the
// refusals come before the lock so that a call that cannot run neither waits nor asks.
boost::asio::awaitable<PermissionDecision> QuarlePermissionBridge::decide_call(const quarle_tools::PermissionRequest& request) {
    RunContext& run = *context_;
    nlohmann::json input = request.tool_input;
    std::vector<std::string> notes;
    auto tool = run.tools ? run.tools->find(request.tool_name) : nullptr;

    if (run.hooks) {
        // The last argument says that the name is not a registered tool; a hook that then asks for
        // a changed input makes the call blocked.
        hooks::PreOutcome pre =
            co_await run.hooks->pre_tool(request.tool_use_id, request.tool_name, request.tool_input, tool == nullptr);
        if (pre.blocked) {
            co_await announce({}, request, request.tool_input, std::nullopt, false);
            co_return PermissionDecision::deny("Blocked by a hook: " + *pre.blocked);
        }
        // From here on the hook's input is what is judged and shown, while request.tool_input
        // stays the key of the grant.
        input = std::move(pre.input);
        notes = std::move(pre.notes);
    }
    if (allowed_undecided(request.tool_name)) {
        if (!co_await announce(std::move(notes), request, input, std::nullopt, true)) co_return refused_at_limit();
        co_return PermissionDecision::allow();
    }
    if (tool == nullptr) co_return PermissionDecision::deny("unknown tool " + request.tool_name);
    // Asking the user is the tool's own work, so no approval is asked for it; the run's limits
    // still count, through announce.
    if (request.tool_name == "ask_user") {
        if (!co_await announce(std::move(notes), request, input, std::nullopt, true)) co_return refused_at_limit();
        co_return PermissionDecision::allow();
    }

    if (auto refusal = tool_run::daemon_refusal(request.tool_name, input, run.process_tools_offered())) {
        co_await announce(std::move(notes), request, input, std::nullopt, false);
        co_return PermissionDecision::deny(*refusal);
    }
    if (auto refusal = run.refusal(*tool, request.tool_name, input)) {
        co_await announce(std::move(notes), request, input, std::nullopt, false);
        co_return PermissionDecision::deny(*refusal);
    }

    std::optional<platform::runtime::AsyncMutex::Guard> guard;
    // Calls that are not reads are decided and run one after another. The lock is taken before the
    // policy is asked, so the decision sees a session grant recorded by the call before it. Reads
    // go on in parallel without it.
    if (tool->tool_class() != ToolClass::Read) {
        auto locked = co_await run.tool_lock.lock(run.cancel);
        if (!locked.has_value()) co_return PermissionDecision::deny("the run was cancelled");
        guard.emplace(std::move(*locked));
    }

    const Decision decision = run.decide(*tool, request.tool_name, input);
    const agent_policy::WorkspaceContext* workspace = run.workspace ? &*run.workspace : nullptr;
    if (decision == Decision::Deny) {
        // Freed before announce, which may wait for room in the event queue; a denied call need
        // not hold up the others meanwhile.
        guard.reset();
        co_await announce(std::move(notes), request, input, std::nullopt, false);
        co_return PermissionDecision::deny(run.denial(*tool, request.tool_name, input));
    }
    if (decision == Decision::NeedsApproval) {
        // Registered before the user hears of it, so an answer cannot come too early.
        auto pending = run.approvals->register_approval(run.run_id, request.tool_use_id);
        // Tools without a justification of their own get a plain question, such as "Allow
        // run_command?".
        std::string justification = mcp_glue::justification(*tool).value_or("Allow " + request.tool_name + "?");
        agent_types::AgentEvent ask(
            events::ApprovalRequired{request.tool_use_id, request.tool_name, input, std::move(justification)});
        co_await send(run.events, std::move(ask));
        const auto end = co_await run.approvals->wait(std::move(pending), run.cancel, run.approval_limit);
        // A run that ends while the question is open is told apart from a user who says no.
        // Returning here or on the next line destroys the guard and so frees the tool lock; no
        // ToolStart is sent, but check still reports the end.
        if (end == approval::ApprovalWaitEnd::Cancelled || end == approval::ApprovalWaitEnd::Closed)
            co_return PermissionDecision::deny(std::string(approval::kCancelledWhileAsking));
        if (!approval::approved(end)) co_return PermissionDecision::deny("denied by user");
        run_permissions::note_command_approved(tool->tool_class(), input, workspace);
        if (end == approval::ApprovalWaitEnd::ApprovedForSession) {
            // Recorded while the tool lock is still held, so the next call waiting for it is
            // already decided with this grant.
            run_permissions::record_session_grant(*run.policy, tool->tool_class(), request.tool_name, input, workspace);
            if (!co_await announce(std::move(notes), request, input, std::move(guard), true)) co_return refused_at_limit();
            co_return PermissionDecision{PermissionDecision::Kind::ApprovedForSession, {}};
        }
        if (!co_await announce(std::move(notes), request, input, std::move(guard), true)) co_return refused_at_limit();
        co_return PermissionDecision{PermissionDecision::Kind::ApprovedOnce, {}};
    }
    if (!co_await announce(std::move(notes), request, input, std::move(guard), true)) co_return refused_at_limit();
    co_return PermissionDecision::allow();
}

// Gives a text only for a name that exists somewhere, in the run's registry or in the built-in
// metadata; for any other name the empty result leaves the wording to the caller.
std::optional<std::string> QuarlePermissionBridge::unknown_tool(std::string_view tool_name) const {
    const RunContext& run = *context_;
    const bool known = (run.tools && run.tools->find(tool_name)) || agent_tools::find_builtin_metadata(tool_name);
    if (!known) return std::nullopt;
    return run_permissions::not_offered(run.mode, tool_name, run.workspace && !run.workspace->trusted());
}

boost::asio::awaitable<ToolResult> BridgedTool::execute(nlohmann::json input, const quarle_tools::ToolContext&) {
    RunContext& run = *context_;
    const std::string& name = name_;
    auto tool = run.tools ? run.tools->find(name) : nullptr;
    if (tool == nullptr) co_return error_result("unknown tool " + name);

    // Held to the end of the call: the tool lock stays taken while the tool runs. The entry of
    // a call the bridge refused is no grant: such a call is decided here like any other.
    std::optional<Granted> grant = run.take_grant(name, input);
    if (grant && !grant->allowed) grant.reset();
    std::vector<std::string> notes;
    // Copied rather than moved, as the grant must stay whole until the end: its id names the
    // events and its guard holds the lock.
    if (grant) notes = grant->notes;
    const std::string fresh_id = platform::crypto::new_uuid_v4();

    // The input the bridge judged wins over the one passed in. If the call was read_file on b.txt
    // and a hook made it a.txt, a.txt is read.
    nlohmann::json effective = grant && grant->updated_input ? *grant->updated_input : input;
    if (!grant) {
        // This call did not pass the bridge: hooks and the policy here; nobody can be asked.
        bool changed = false;
        if (run.hooks) {
            hooks::PreOutcome pre = co_await run.hooks->pre_tool(fresh_id, name, input, false);
            if (pre.blocked) co_return error_result("Blocked by a hook: " + *pre.blocked);
            notes.insert(notes.end(), pre.notes.begin(), pre.notes.end());
            effective = std::move(pre.input);
            changed = pre.changed;
        }
        if (auto refusal = run.refusal(*tool, name, effective)) co_return error_result(std::move(*refusal));
        if (name != "ask_user") {
            const Decision decision = run.decide(*tool, name, effective);
            // Tested before the plain denials, so the model learns that a hook changed its call
            // instead of reading a refusal about arguments it never sent.
            if (decision != Decision::Allow && changed) co_return error_result(std::string(kChangedNotAllowed));
            if (decision == Decision::Deny) co_return error_result(run.denial(*tool, name, effective));
            if (decision == Decision::NeedsApproval)
                co_return error_result(name + " needs the user's approval, which cannot be asked for here.");
        }
    }
    // Without a grant this is the id pre_tool was given above, so a hook sees the same id before
    // and after the call.
    const std::string call_id = grant ? grant->call_id : fresh_id;

    if (name == "ask_user") {
        const std::string ask_id = grant ? grant->call_id : platform::crypto::new_uuid_v4();
        approval::AskResult asked = co_await run.ask_user.ask(ask_id, effective);
        ToolResult answered{platform::json::dump(asked.value), std::nullopt, asked.is_error};
        co_return co_await ended(grant, std::move(answered));
    }
    // Compares the input after hooks, the same one note_failed stores below. An equal call that
    // failed earlier in the run is answered here without running; ask_user has already returned,
    // so a question may be repeated.
    if (run.failed_before(name, effective)) {
        ToolResult repeated = error_result(std::string(kRepeatedFailure));
        co_return co_await ended(grant, std::move(repeated));
    }

    tool_run::ToolCall call;
    call.tool = tool;
    call.args = effective;
    call.mode = run.mode;
    if (run.workspace)
        call.guard = agent_sandbox::PathGuard{run.workspace->root, run.workspace->id, !run.workspace->trusted()};
    // Output streams only for calls the bridge announced.
    if (grant) call.events = tool_run::CallEvents{run.events, grant->call_id};
    call.tool_class = tool->tool_class();
    if (run.policy) call.max_runtime_seconds = run.policy->policy().commands.max_runtime_seconds;
    call.process_tools_offered = run.process_tools_offered();
    call.cancel = run.cancel;
    call.context.blocking_pool = run.blocking_pool;
    nlohmann::json result = co_await tool_run::execute_tool_bounded(std::move(call), run.result_budget);

    if (name == "progress_note") co_await tool_run::report_progress_note(run.run_id, run.events, name, effective, result);
    if (name == "remember") co_await tool_run::report_rule_proposal(run.run_id, run.events, name, effective, result);
    if (run.hooks) {
        // Judged on the tool's own result, before notes and rules are attached to it.
        const bool is_error = result.is_object() && result.contains("error");
        auto post = co_await run.hooks->post_tool(call_id, name, effective, result, is_error);
        notes.insert(notes.end(), post.begin(), post.end());
        auto held = run.hooks->take_start_notes();
        notes.insert(notes.end(), held.begin(), held.end());
        // The notes come from hooks alone, here or in the bridge, so attaching them only when the
        // run has hooks loses none. They read in the order before the call, after it, then those
        // held since the start.
        hooks::attach_notes(result, notes);
    }
    if (run.path_rules) run.path_rules->attach(name, effective, result);
    if (run.notices) run.notices->attach(run.run_id, result);
    if (name == "browser_screenshot" && result.is_object() && result.contains("image_data_url")) {
        if (result["image_data_url"].is_string()) {
            if (grant) {
                std::optional<std::string> caption;
                if (result.contains("caption") && result["caption"].is_string()) caption = result["caption"].get<std::string>();
                agent_types::AgentEvent media(
                    events::ToolMedia{grant->call_id, result["image_data_url"].get<std::string>(), std::move(caption)});
                run.events.try_send(std::move(media)).ignore();
            }
            result.erase("image_data_url");
            result["image_in_chat"] = true;
        } else {
            result.erase("image_data_url");
        }
    }
    const bool failed = result.is_object() && result.contains("error");
    if (failed) run.note_failed(name, effective);
    ToolResult out{platform::json::dump(result), std::nullopt, failed};
    co_return co_await ended(grant, std::move(out));
}

// The grant is only borrowed: it lives in execute's frame until this has finished, so the tool
// lock is freed after the end was reported, not before.
boost::asio::awaitable<ToolResult> BridgedTool::ended(const std::optional<Granted>& grant, ToolResult result) {
    // Only a call the bridge announced has a row to end.
    if (grant) {
        nlohmann::json shown = shown_result(result.content, result.is_error);
        co_await context_->report_end(grant->call_id, std::move(shown));
    }
    co_return result;
}

// A definition whose name is not registered is left out. The schema comes from the definition, not
// from the tool, and the context's registry must be set, as it is used here without a check.
std::vector<std::unique_ptr<quarle_tools::Tool>> bridged_tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                                const std::shared_ptr<RunContext>& context) {
    std::vector<std::unique_ptr<quarle_tools::Tool>> out;
    for (const auto& definition : definitions)
        if (auto tool = context->tools->find(definition.name))
            out.push_back(std::make_unique<BridgedTool>(*tool, definition.parametersSchema, context));
    return out;
}

}  // namespace agent_core::quarle_bridge

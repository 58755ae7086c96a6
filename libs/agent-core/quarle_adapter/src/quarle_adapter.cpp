#include "agent_core/quarle_adapter/quarle_adapter.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/context_snapshot/accounting.hpp"
#include "agent_core/context_snapshot/snapshot.hpp"
#include "agent_core/image_backend/image_backend.hpp"
#include "agent_core/ollama_provider/ollama_provider.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "agent_core/quarle_adapter/conversation.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/quarle_adapter/options.hpp"
#include "agent_core/quarle_bridge/bridge.hpp"
#include "agent_core/quarle_bridge/provider.hpp"
#include "agent_core/path_rules/path_rule_delivery.hpp"
#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/registry_assembly.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_index/summary.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::quarle_adapter {

namespace cs = context_snapshot;
namespace events = agent_types::events;
namespace ev = quarle_agent::event;
using agent_types::AgentError;
using agent_types::RunMode;
using engine::RunResult;

namespace {

// The loop's error once the next request would not fit the window, and what the person reads
// about it: compacting freed nothing more, or automatic compaction is off.
constexpr std::string_view kContextOverflow = "Context overflow:";
constexpr std::string_view kNoLongerFits =
    "The conversation no longer fits the model's context window, and compacting it freed nothing more. Start a new "
    "conversation, or choose a model with a larger context window.";
constexpr std::string_view kNoLongerFitsUncompacted =
    "The conversation no longer fits the model's context window, and automatic compaction is off. Compact the "
    "conversation, start a new one, or choose a model with a larger context window.";
// The same when the conversation before the request is no more than one exchange: compacting
// it by hand has nothing to summarise.
constexpr std::string_view kNoLongerFitsUncompactable =
    "The conversation no longer fits the model's context window, and automatic compaction is off. Start a new "
    "conversation, or choose a model with a larger context window.";
// The fewest earlier messages a compaction by hand keeps: the last exchange.
constexpr std::size_t kLastExchange = 2;

constexpr std::string_view kPlanRemoved[] = {"run_command",  "process_start", "process_output", "process_write",
                                             "process_stop", "process_list",  "process_close"};

std::uint32_t window_of(const agent_types::RunRequest& request) {
    return context_window(request.context_window, request.local_runtime, request.model.model);
}

std::uint8_t threshold_pct(const agent_types::RunRequest& request) {
    return compaction_threshold_pct(request.auto_compact_threshold_pct);
}

enum class Queued { Sent, Closed, Wait };

// Puts `event` on the queue when it has room, without a coroutine (a run streams many deltas).
// Wait when it is full, or when the calling coroutine was cancelled: the wait then fails as a
// cancelled send does. `event` is moved from only when it was sent.
Queued try_queue(engine::EventSender& events, agent_types::AgentEvent& event,
                 const boost::asio::cancellation_state& coroutine) {
    if (platform::runtime::detail::coroutine_cancelled(coroutine)) return Queued::Wait;
    auto queued = events.try_send(std::move(event));
    if (queued.has_value()) return Queued::Sent;
    return queued.error().kind == platform::runtime::ErrorKind::Closed ? Queued::Closed : Queued::Wait;
}

// Sends and waits for room; false once the queue is closed (the consumer is gone).
boost::asio::awaitable<bool> send(engine::EventSender& events, agent_types::AgentEvent event) {
    const auto coroutine = co_await boost::asio::this_coro::cancellation_state;
    const Queued queued = try_queue(events, event, coroutine);
    if (queued != Queued::Wait) co_return queued == Queued::Sent;
    auto sent = co_await events.send(std::move(event));
    co_return sent.has_value();
}

// What a run and a preview of it prepare alike: the tools offered in the mode, the system
// prompt and the context accounting (without the conversation).
struct Prepared {
    std::vector<agent_types::ToolDefinition> definitions;
    std::string system_prompt;
    cs::ContextTracker tracker;
};

// Sends `request` through `inner`'s `send` when the run's budget still allows it.
template <class Reply>
boost::asio::awaitable<quarle_types::Result<Reply>> gated(
    std::shared_ptr<quarle_types::Provider> inner, std::shared_ptr<engine::RequestBudget> budget,
    boost::asio::awaitable<quarle_types::Result<Reply>> (quarle_types::Provider::*send)(quarle_types::CompletionRequest) const,
    quarle_types::CompletionRequest request) {
    const bool allowed = co_await engine::take_request(std::move(budget));
    if (!allowed) co_return mivo::fail(quarle_types::QuarleError::provider(std::string(engine::kRequestRefused)));
    auto reply = co_await ((*inner).*send)(std::move(request));
    co_return reply;
}

// The run's provider, sending only the requests the run's budget still allows.
class BudgetedProvider final : public quarle_types::Provider {
public:
    BudgetedProvider(std::shared_ptr<quarle_types::Provider> inner, std::shared_ptr<engine::RequestBudget> budget)
        : inner_(std::move(inner)), budget_(std::move(budget)) {}
    std::string name() const override { return inner_->name(); }
    std::uint32_t context_window(std::string_view model) const override { return inner_->context_window(model); }
    quarle_types::ProviderCapabilities capabilities() const override { return inner_->capabilities(); }
    boost::asio::awaitable<quarle_types::Result<quarle_types::CompletionStream>> complete(
        quarle_types::CompletionRequest request) const override {
        return gated(inner_, budget_, &quarle_types::Provider::complete, std::move(request));
    }
    boost::asio::awaitable<quarle_types::Result<quarle_types::CompletionResponse>> complete_blocking(
        quarle_types::CompletionRequest request) const override {
        return gated(inner_, budget_, &quarle_types::Provider::complete_blocking, std::move(request));
    }
    boost::asio::awaitable<std::uint64_t> count_tokens(std::vector<quarle_types::Message> messages) const override {
        return inner_->count_tokens(std::move(messages));
    }

private:
    std::shared_ptr<quarle_types::Provider> inner_;
    std::shared_ptr<engine::RequestBudget> budget_;
};

Prepared prepare(const agent_types::RunRequest& request, const agent_tools::ToolRegistry& registry,
                 const std::optional<agent_policy::WorkspaceContext>& workspace, bool background_section,
                 bool tools = true) {
    Prepared out;
    if (tools) out.definitions = registry.get_definitions_for_mode(request.mode);
    if (workspace && !workspace->trusted()) assembly::PromptAssembler::tools_for_run(out.definitions);
    if (request.mode == RunMode::Plan)
        std::erase_if(out.definitions, [](const auto& d) {
            return std::find(std::begin(kPlanRemoved), std::end(kPlanRemoved), d.name) != std::end(kPlanRemoved);
        });
    const bool compact = request.local_runtime && request.local_runtime->compact_prompt;
    out.system_prompt = assembly::PromptAssembler(agent_index::summary::workspace_summary)
                            .system_prompt_for(request, workspace, out.definitions, compact);
    if (background_section) out.system_prompt += fmt::format("## Background agents\n\n{}\n\n", kBackgroundAgentsText);

    const std::uint8_t pct = request.auto_compact ? threshold_pct(request) : 100;
    const bool skills =
        std::any_of(out.definitions.begin(), out.definitions.end(), [](const auto& d) { return d.name == "use_skill"; });
    out.tracker = cs::ContextTracker{cs::input_for_request(cs::EngineKind::Quarle, pct, request, false, skills), request.run_id};
    const std::uint64_t prompt_tokens = cs::approx_tokens(out.system_prompt);
    const std::uint64_t known = out.tracker.input.memory_files.total + out.tracker.input.skills.total;
    out.tracker.input.system_prompt_tokens = prompt_tokens > known ? prompt_tokens - known : 0;
    out.tracker.input.tools = cs::estimate_tools(out.definitions);
    return out;
}

// A trusted project in agent or build mode, served by a hosted model, with helpers asked for.
bool helpers_enabled(const agent_types::RunRequest& request, const std::optional<agent_policy::WorkspaceContext>& workspace) {
    return !request.local_runtime && request.enable_subagents &&
           (request.mode == RunMode::Agent || request.mode == RunMode::Build) && workspace && workspace->trusted();
}

// One helper tool offered under two names (its own and the older one); both share its state.
class SharedTool final : public quarle_tools::Tool {
public:
    SharedTool(std::shared_ptr<quarle_tools::Tool> tool, std::optional<std::string> name = std::nullopt)
        : tool_(std::move(tool)), name_(std::move(name)) {}
    std::string name() const override { return name_ ? *name_ : tool_->name(); }
    std::string description() const override { return tool_->description(); }
    nlohmann::json input_schema() const override { return tool_->input_schema(); }
    quarle_tools::PermissionLevel permission_level() const override { return tool_->permission_level(); }
    std::string category() const override { return tool_->category(); }
    boost::asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input,
                                                             const quarle_tools::ToolContext& context) override {
        co_return co_await tool_->execute(std::move(input), context);
    }

private:
    std::shared_ptr<quarle_tools::Tool> tool_;
    std::optional<std::string> name_;
};

std::string misused_text(std::string_view model) {
    return fmt::format(
        "{} couldn't use the coding tools correctly, so the run was stopped. Small models often can't — try a larger "
        "one, such as Qwen2.5 Coder 7B.",
        model);
}

}  // namespace

QuarleAdapter::QuarleAdapter(std::shared_ptr<const agent_tools::ToolRegistry> tools,
                             std::shared_ptr<approval::ApprovalWaiter> approvals,
                             std::shared_ptr<agent_sandbox::TrustStore> trust,
                             std::shared_ptr<engine::SessionProvider> session, AdapterSettings settings)
    : tools_(std::move(tools)), approvals_(std::move(approvals)), trust_(std::move(trust)), session_(std::move(session)),
      settings_(std::move(settings)) {}

std::vector<agent_types::ToolDefinition> QuarleAdapter::tool_definitions() {
    return tools_->get_definitions_for_mode(RunMode::Agent);
}

boost::asio::awaitable<std::optional<cs::ContextPreview>> QuarleAdapter::context_preview(
    const engine::RunRequest& request) {
    const auto workspace = policy_glue::workspace_for_request(*trust_, request);
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;
    auto registry = policy_glue::run_registry_with_image(tools_, request, process_hosts_, ws, nullptr, nullptr);
    const bool background = bg_agents_.get() != nullptr && request.engine == agent_types::EngineId::Quarle &&
                            helpers_enabled(request, workspace);
    Prepared prepared = prepare(request, *registry, workspace, background);
    std::vector<quarle_types::Message> messages = history_messages(request.history);
    if (!platform::text::trim(request.prompt).empty() || !request.attachments.empty())
        messages.push_back(user_message(request.prompt, request.attachments));
    std::tie(prepared.tracker.input.message_tokens, prepared.tracker.input.tool_result_tokens) = cs::message_tokens(messages);
    co_return cs::ContextPreview{request.run_id.to_string(), prepared.tracker.snapshot()};
}

engine::RunTask QuarleAdapter::run_stream(engine::RunRequest request, engine::EventSender events,
                                          platform::runtime::CancellationToken cancel) {
    // An empty model is the provider's default, for the run and everything it starts.
    request.model.model = engine::run_model(agent_types::EngineId::Quarle, request);
    return run(std::move(request), std::move(events), std::move(cancel));
}

engine::RunTask QuarleAdapter::run(engine::RunRequest request, engine::EventSender events,
                                   platform::runtime::CancellationToken cancel) {
    // The hooks see a workspace of their own; the run makes its own again.
    auto workspace = policy_glue::workspace_for_request(*trust_, request);
    std::shared_ptr<hooks::HookRunner> runner =
        co_await hooks_.runner(request.run_id, std::move(workspace), events, cancel, settings_.hooks);
    if (runner) co_await runner->run_start();
    RunResult result = co_await run_with_hooks(std::move(request), events, cancel, runner);
    if (runner) {
        std::string status = "complete";
        if (!result.has_value()) status = result.error() == AgentError::run_cancelled() ? "cancelled" : "error";
        co_await runner->run_end(std::move(status));
    }
    co_return result;
}

HelperParts QuarleAdapter::delegate_tool(engine::Vendor vendor, const agent_types::RunRequest& request,
                                         std::string proxy_base, const std::shared_ptr<quarle_bridge::RunContext>& context,
                                         const std::vector<agent_types::ToolDefinition>& definitions) const {
    std::vector<agent_types::ToolDefinition> helper_definitions;
    for (const auto& d : definitions) {
        if (std::find(std::begin(kHelperToolNames), std::end(kHelperToolNames), d.name) == std::end(kHelperToolNames))
            continue;
        auto tool = context->tools ? context->tools->find(d.name) : nullptr;
        if (tool && tool->tool_class() == agent_policy::ToolClass::Read) helper_definitions.push_back(d);
    }
    HelperParts parts;
    parts.provider_factory = [vendor, model = request.model.model, proxy_base = std::move(proxy_base), session = session_,
                              run_id = request.run_id, ratio = request.compression_ratio,
                              client = settings_.client]() -> std::shared_ptr<quarle_types::Provider> {
        auto built = quarle_bridge::build_provider(vendor, model, proxy_base, ratio, session, run_id, client);
        if (!built.has_value()) return nullptr;
        return std::move(*built);
    };
    parts.tools_factory = [helper_definitions = std::move(helper_definitions), context] {
        return quarle_bridge::bridged_tools(helper_definitions, context);
    };
    parts.model = request.model.model;
    const std::uint32_t asked = request.helper_limits ? request.helper_limits->max_helpers : 6;
    parts.limits.per_run = std::clamp<std::uint32_t>(asked, 1, 12);
    parts.run_id = request.run_id;
    parts.events = context->events;
    parts.cancel = context->cancel;
    parts.result_budget = context->result_budget;
    parts.call_id_lookup = [context](const nlohmann::json& input) -> std::optional<std::string> {
        if (auto id = context->granted_call_id("agent", input)) return id;
        return context->granted_call_id("delegate", input);
    };
    parts.request = std::make_shared<const agent_types::RunRequest>(request);
    return parts;
}

boost::asio::awaitable<mivo::Result<void, AgentError>> QuarleAdapter::ready_to_run(const engine::RunRequest& request) {
    // A provider of its own, or the local model server: no gateway, nothing to sign in to.
    if (settings_.provider || request.local_runtime) co_return mivo::Result<void, AgentError>{};
    co_return co_await engine::hosted_ready(request.proxy_base_url.value_or(""), session_.get());
}

engine::RunTask QuarleAdapter::run_with_hooks(engine::RunRequest request, engine::EventSender events,
                                              platform::runtime::CancellationToken cancel,
                                              std::shared_ptr<hooks::HookRunner> hooks) {
    const auto& run_id = request.run_id;
    const auto workspace = policy_glue::workspace_for_request(*trust_, request);
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;

    // The run's registry: the base tools, plus the run's additions, its MCP tools and image
    // generation for a hosted run that has the service.
    std::unique_ptr<policy_glue::McpRunSet> mcp_tools = co_await mcp_glue::prepare(mcp_, request, ws, events);
    auto images = image_backend::for_request(request, session_);
    std::shared_ptr<const agent_tools::ToolRegistry> registry =
        policy_glue::run_registry_with_image(tools_, request, process_hosts_, ws, std::move(mcp_tools), std::move(images));

    const auto& local = request.local_runtime;
    const bool helpers = helpers_enabled(request, workspace);
    // The manager as it stands at the run's start; only a run that may use helpers gets it.
    const std::shared_ptr<BgAgents> manager = bg_agents_.get();
    std::shared_ptr<BgAgents> background = helpers ? manager : nullptr;
    // Notices of agents this run starts reach it only while its list is open.
    std::optional<subagent_bg::NoticeGuard> notice_list;
    std::shared_ptr<subagent_bg::NoticeBook> notices = manager ? manager->notices() : nullptr;
    if (notices) notice_list.emplace(notices->open(run_id));
    // The run's model requests and tool calls, counted when it is supervised. The turn that closes
    // a run stopped at its limit has a few requests from its start and answers in words: no
    // tools, one request, no compaction.
    const std::shared_ptr<engine::RequestBudget> requests = engine::RequestBudgets::program().get(run_id);
    const bool closing = engine::answer_only(requests);
    Prepared prepared = prepare(request, *registry, workspace, background != nullptr, !closing);
    auto& [definitions, system_prompt, tracker] = prepared;
    const std::uint32_t window = window_of(request);

    // The model provider: the local server, or the hosted gateway with the account's token.
    std::optional<engine::Vendor> vendor;
    std::optional<std::string> proxy_copy;
    std::shared_ptr<quarle_types::Provider> provider;
    if (settings_.provider) {
        provider = settings_.provider;
    } else if (local) {
        auto made = ollama_provider::OllamaProvider::create(local->base_url, local->num_ctx, local->keep_alive);
        if (!made.has_value()) co_return mivo::fail(std::move(made).error());
        provider = std::move(*made);
    } else {
        const std::string proxy(request.proxy_base_url ? platform::text::trim(*request.proxy_base_url) : std::string_view());
        if (proxy.empty()) co_return mivo::fail(engine::no_gateway());
        {
            auto token = co_await session_->access_token();
            if (!token.has_value()) co_return mivo::fail(std::move(token).error());
        }
        vendor = engine::Vendor::from_provider(request.model.provider);
        auto hosted = quarle_bridge::build_provider(*vendor, request.model.model, proxy, request.compression_ratio,
                                                    session_, run_id, settings_.client);
        if (!hosted.has_value()) co_return mivo::fail(std::move(hosted).error());
        provider = std::move(*hosted);
        proxy_copy = proxy;
    }

    if (requests) provider = std::make_shared<BudgetedProvider>(std::move(provider), requests);

    const platform::runtime::CancellationToken engine_token = cancel.child();
    const agent_types::PermissionSnapshot* snapshot = request.permissions ? &*request.permissions : nullptr;
    auto policy = run_permissions::policy_for_run(snapshot);
    if (!policy.has_value()) co_return mivo::fail(AgentError::internal(policy.error()));

    std::optional<agent_sandbox::PathGuard> guard;
    if (workspace) guard = agent_sandbox::PathGuard{workspace->root, workspace->id, !workspace->trusted()};
    auto budget = result_budget::ResultBudget::create(run_id, window, guard);
    budget->set_compress_streams(!request.direct_routing);

    auto context = std::make_shared<quarle_bridge::RunContext>(run_id, events, approvals_, engine_token);
    context->mode = request.mode;
    context->workspace = workspace;
    context->tools = registry;
    context->policy = *policy;
    context->permissions = request.permissions;
    context->approval_limit = settings_.approval_limit;
    context->blocking_pool = settings_.blocking_pool;
    context->path_rules = path_rules::PathRuleDelivery::for_request(request.instructions, ws);
    context->result_budget = budget;
    context->hooks = hooks;
    context->notices = notices;
    context->requests = requests;
    if (requests) context->reported_calls = std::make_shared<quarle_bridge::ReportedCalls>();
    context->started_calls = std::make_shared<quarle_bridge::ReportedCalls>();
    // However the run ends, a call waiting for its start to be taken goes on.
    struct CloseReported {
        std::shared_ptr<quarle_bridge::ReportedCalls> calls;
        ~CloseReported() {
            if (calls) calls->close();
        }
    } close_reported{context->reported_calls}, close_started{context->started_calls};

    std::vector<std::unique_ptr<quarle_tools::Tool>> engine_tools = quarle_bridge::bridged_tools(definitions, context);
    if (helpers && vendor && proxy_copy && settings_.helper_tool) {
        HelperParts parts = delegate_tool(*vendor, request, *proxy_copy, context, definitions);
        parts.background = background;
        for (auto& helper : settings_.helper_tool(std::move(parts)))
            if (helper) engine_tools.push_back(std::make_unique<SharedTool>(std::move(helper)));
    }
    if (background) engine_tools.push_back(std::make_unique<subagent_bg::BgStatusTool>(background, run_id));
    // The permission bridge shows the calls of the tools given; a call of any other tool gets its
    // row from the loop's own start event, so that its refusal is seen with what it asked for.
    std::set<std::string, std::less<>> given;
    for (const auto& tool : engine_tools) given.insert(tool->name());

    quarle_agent::AgentBuilder builder;
    builder.provider = std::move(provider);
    builder.model = request.model.model;
    builder.system_prompt = system_prompt;
    builder.max_turns = closing ? 1 : local ? local->max_turns : 24;
    builder.max_tokens = local ? local->max_output_tokens : request.model.max_tokens.value_or(16384);
    builder.price_unreported = !local;  // a model on this machine costs nothing
    builder.context_window = window;
    builder.compaction_threshold = threshold_pct(request) / 100.0;
    builder.auto_compact = request.auto_compact && !closing;
    builder.tool_result_budget = std::max<std::uint64_t>(50000, std::uint64_t{window} * 120 / 100);
    builder.max_tool_result_chars = std::max<std::uint64_t>(20000, std::uint64_t{window} * 48 / 100);
    builder.settings = settings_.loop;
    if (workspace) builder.working_dir = workspace->root;
    std::move(builder)
        .tools(std::move(engine_tools))
        .permission_policy(std::make_shared<quarle_bridge::QuarlePermissionBridge>(context))
        .compact_instructions(assembly::compaction_instructions(request.live_plan, request.progress_notes))
        .cancel_token(engine_token);
    for (auto& [key, value] : provider_options(vendor, request, !definitions.empty()))
        std::move(builder).provider_option(key, value);

    std::vector<quarle_types::Message> history = history_messages(request.history);
    CarriedHistory carried(history);
    const bool compactable = history.size() > kLastExchange;
    {
        auto measured = history;
        measured.push_back(user_message(request.prompt, request.attachments));
        std::tie(tracker.input.message_tokens, tracker.input.tool_result_tokens) = cs::message_tokens(measured);
    }
    if (!history.empty()) std::move(builder).with_messages(std::move(history));
    if (!request.attachments.empty()) std::move(builder).user_message(user_message(request.prompt, request.attachments));
    auto agent = std::move(builder).build();
    if (!agent.has_value())
        co_return mivo::fail(AgentError::internal(fmt::format("could not build the Vask agent: {}", agent.error().display())));

    // A closed queue here does not stop the run; the loop's first send notices it.
    agent_types::AgentEvent meta(events::Meta{run_id, "quarle"});
    (void)co_await send(events, std::move(meta));
    agent_types::AgentEvent first_usage(cs::to_context_usage(run_id, tracker.snapshot()));
    (void)co_await send(events, std::move(first_usage));

    quarle_agent::AgentStream stream =
        quarle_agent::Agent::run_stream(*agent, request.prompt, co_await boost::asio::this_coro::executor);
    UsageTotals totals;
    std::uint32_t failed_calls = 0;
    std::optional<agent_types::RunOutcome> outcome;
    auto end_with = [&](AgentError error) -> RunResult {
        engine_token.cancel();
        return mivo::fail(std::move(error));
    };
    // A cancelled run still reports what its replies cost: a reply's cost can wait in the loop's
    // queue behind a tool call the bridge already announced, and a stop at that call (its limit)
    // must not leave the reply unpriced. Nothing else of the loop is passed on.
    auto priced = [&](quarle_agent::AgentEvent& event) {
        if (!std::holds_alternative<ev::Cost>(event)) return;
        if (auto mapped = map_event(std::move(event), run_id, totals)) events.try_send(std::move(*mapped)).ignore();
    };
    auto cancelled = [&](std::optional<quarle_agent::AgentEvent> taken) -> RunResult {
        if (taken) priced(*taken);
        for (auto left = stream.try_receive(); left.has_value(); left = stream.try_receive()) priced(*left);
        return end_with(AgentError::run_cancelled());
    };
    for (;;) {
        if (cancel.is_cancelled()) co_return cancelled(std::nullopt);
        // The run's cancellation first: a cancelled run takes no further engine event. The wait
        // is bound to the token itself, and an event already queued is taken without a wait (no
        // timer or race per event: a run streams many deltas).
        auto next = stream.try_receive();
        if (!next.has_value() && next.error().kind == platform::runtime::ErrorKind::Empty)
            next = co_await stream.receive(cancel);
        if (cancel.is_cancelled() ||
            (!next.has_value() && next.error().kind == platform::runtime::ErrorKind::Cancelled)) {
            std::optional<quarle_agent::AgentEvent> taken;
            if (next.has_value()) taken = std::move(*next);
            next.ignore();
            co_return cancelled(std::move(taken));
        }
        if (!next.has_value()) break;

        enum class Usage { None, Plain, Calibrated } usage = Usage::None;
        std::optional<std::vector<agent_types::HistoryMessage>> compacted;
        std::uint64_t reported = 0;
        quarle_agent::AgentEvent& event = *next;
        // The bridge ended the row of a call as soon as the call was over.
        bool shown = false;
        if (auto* e = std::get_if<ev::ToolEnd>(&event)) shown = context->take_reported_end(e->id);
        if (auto* e = std::get_if<ev::ToolStart>(&event)) {
            if (context->reported_calls) context->reported_calls->reported(e->id);
            context->started_calls->reported(e->id);
        }
        // Nor does the bridge see a call whose arguments are no object: the loop refuses it.
        if (auto* e = std::get_if<ev::ToolStart>(&event); e && (!given.contains(e->name) || !e->input.is_object())) {
            agent_types::AgentEvent start(events::ToolStart{e->id, e->name, e->input});
            if (!co_await send(events, std::move(start))) co_return end_with(AgentError::run_cancelled());
        }
        if (auto* e = std::get_if<ev::ToolEnd>(&event); e && local) {
            // A small model that keeps failing at the tools is stopped; refusals do not count.
            if (!e->is_error) {
                failed_calls = 0;
            } else if (!e->result.starts_with("Permission denied") && ++failed_calls >= 3) {
                co_return end_with(AgentError::local_tools_misused(misused_text(request.model.model)));
            }
        } else if (auto* e = std::get_if<ev::TurnComplete>(&event)) {
            reported = e->usage.input_tokens + e->usage.output_tokens;
            usage = reported != 0 ? Usage::Calibrated : Usage::Plain;
        } else if (auto* e = std::get_if<ev::CompactStart>(&event)) {
            carried.compacting(e->message_count);
        } else if (auto* e = std::get_if<ev::CompactEnd>(&event)) {
            usage = Usage::Plain;
            compacted = carried.compacted(e->summary, e->message_count);
        } else if (auto* e = std::get_if<ev::Error>(&event)) {
            if (cancel.is_cancelled()) co_return cancelled(std::nullopt);
            if (e->text.starts_with(kContextOverflow)) {
                const std::string_view said = request.auto_compact ? kNoLongerFits
                                              : compactable        ? kNoLongerFitsUncompacted
                                                                   : kNoLongerFitsUncompactable;
                agent_types::AgentEvent notice(events::RunNotice{run_id, "context", std::string(said)});
                (void)co_await send(events, std::move(notice));
                co_return end_with(AgentError::context_limit_exceeded());
            }
            // A failed reply of the gateway names the gateway the run was set up with.
            co_return end_with(map_gateway_error(e->text, proxy_copy.value_or(std::string())));
        } else if (auto* e = std::get_if<ev::Complete>(&event)) {
            if (is_empty_answer(e->output)) co_return end_with(AgentError::provider_error(std::string(engine::kEmptyResponse)));
            const auto& u = e->output.usage;
            const std::uint64_t tokens = u.total_tokens != 0 ? u.total_tokens : u.input_tokens + u.output_tokens;
            // The cost the run's "cost_update" events carried, priced where a reply had none.
            outcome = agent_types::RunOutcome{run_id, usd_micros(totals.cost),
                                              agent_types::RunOutcome::saturate_tokens(tokens),
                                              agent_types::RunEnding::Finished};
        }
        if (auto mapped = shown ? std::nullopt : map_event(std::move(event), run_id, totals)) {
            if (auto* end = std::get_if<events::CompactEnd>(&mapped->payload()); end && compacted) {
                // What the next run is sent in place of the conversation this one was given.
                end->history = std::move(*compacted);
                if (!end->summary && carried.dropped() != 0) end->dropped = saturate_u32(carried.dropped());
            }
            compacted.reset();
            const auto coroutine = co_await boost::asio::this_coro::cancellation_state;
            Queued queued = try_queue(events, *mapped, coroutine);
            if (queued == Queued::Wait) {
                auto sent = co_await events.send(std::move(*mapped));
                queued = sent.has_value() ? Queued::Sent : Queued::Closed;
            }
            if (queued == Queued::Closed) co_return end_with(AgentError::run_cancelled());
        }
        if (outcome) co_return std::move(*outcome);
        if (usage != Usage::None) {
            auto copy = (*agent)->history->get();
            std::tie(tracker.input.message_tokens, tracker.input.tool_result_tokens) = cs::message_tokens(copy);
            auto snapshot_now = usage == Usage::Calibrated ? tracker.calibrated(reported, std::nullopt) : tracker.snapshot();
            agent_types::AgentEvent usage_event(cs::to_context_usage(run_id, std::move(snapshot_now)));
            if (!co_await send(events, std::move(usage_event))) co_return end_with(AgentError::run_cancelled());
        }
    }
    if (cancel.is_cancelled()) co_return mivo::fail(AgentError::run_cancelled());
    co_return mivo::fail(AgentError::internal("the Vask agent ended without a result"));
}

}  // namespace agent_core::quarle_adapter

#include "agent_core/quarle_adapter/quarle_adapter.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/context_snapshot/accounting.hpp"
#include "agent_core/context_snapshot/snapshot.hpp"
#include "agent_core/image_backend/image_backend.hpp"
#include "agent_core/ollama_provider/ollama_provider.hpp"
#include "agent_core/quarle_adapter/conversation.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/quarle_adapter/options.hpp"
#include "agent_core/quarle_bridge/bridge.hpp"
#include "agent_core/quarle_bridge/provider.hpp"
#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_index/summary.hpp"
#include "agent_tools/image.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::quarle_adapter {

namespace cs = context_snapshot;
namespace events = agent_types::events;
namespace ev = quarle_agent::event;
using agent_types::AgentError;
using agent_types::RunMode;
using engine::RunResult;

namespace {

constexpr std::string_view kPlanRemoved[] = {"run_command",  "process_start", "process_output", "process_write",
                                             "process_stop", "process_list",  "process_close"};

std::uint32_t window_of(const agent_types::RunRequest& request) {
    if (request.context_window && *request.context_window != 0) return *request.context_window;
    if (request.local_runtime && request.local_runtime->num_ctx != 0) return request.local_runtime->num_ctx;
    return 200000;
}

std::uint8_t threshold_pct(const agent_types::RunRequest& request) {
    return std::clamp<std::uint8_t>(request.auto_compact_threshold_pct, 50, 95);
}

// Sends and waits for room; false once the queue is closed (the consumer is gone).
boost::asio::awaitable<bool> send(engine::EventSender& events, agent_types::AgentEvent event) {
    auto sent = co_await events.send(std::move(event));
    co_return sent.has_value();
}

// What a run and a preview of it prepare alike: the workspace, the tools offered in the mode,
// the system prompt and the context accounting (without the conversation).
struct Prepared {
    std::optional<agent_policy::WorkspaceContext> workspace;
    std::vector<agent_types::ToolDefinition> definitions;
    std::string system_prompt;
    cs::ContextTracker tracker;
};

Prepared prepare(const agent_types::RunRequest& request, const agent_tools::ToolRegistry& registry,
                 const agent_sandbox::TrustStore& trust) {
    Prepared out;
    out.workspace = policy_glue::workspace_for_request(trust, request);
    out.definitions = registry.get_definitions_for_mode(request.mode);
    if (out.workspace && !out.workspace->trusted()) assembly::PromptAssembler::tools_for_run(out.definitions);
    if (request.mode == RunMode::Plan)
        std::erase_if(out.definitions, [](const auto& d) {
            return std::find(std::begin(kPlanRemoved), std::end(kPlanRemoved), d.name) != std::end(kPlanRemoved);
        });
    const bool compact = request.local_runtime && request.local_runtime->compact_prompt;
    out.system_prompt = assembly::PromptAssembler(agent_index::summary::workspace_summary)
                            .system_prompt_for(request, out.workspace, out.definitions, compact);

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
    Prepared prepared = prepare(request, *tools_, *trust_);
    std::vector<quarle_types::Message> messages = history_messages(request.history);
    if (!platform::text::trim(request.prompt).empty() || !request.attachments.empty())
        messages.push_back(user_message(request.prompt, request.attachments));
    std::tie(prepared.tracker.input.message_tokens, prepared.tracker.input.tool_result_tokens) = cs::message_tokens(messages);
    co_return cs::ContextPreview{request.run_id.to_string(), prepared.tracker.snapshot()};
}

engine::RunTask QuarleAdapter::run_stream(engine::RunRequest request, engine::EventSender events,
                                          platform::runtime::CancellationToken cancel) {
    return run(std::move(request), std::move(events), std::move(cancel));
}

engine::RunTask QuarleAdapter::run(engine::RunRequest request, engine::EventSender events,
                                   platform::runtime::CancellationToken cancel) {
    const auto& run_id = request.run_id;
    // The run's registry: the base tools, plus image generation for a hosted run that has the service.
    std::shared_ptr<const agent_tools::ToolRegistry> registry = tools_;
    if (auto images = image_backend::for_request(request, session_)) {
        auto own = std::make_shared<agent_tools::ToolRegistry>(*tools_);
        own->register_tool(std::make_shared<agent_tools::GenerateImageTool>(std::move(images)));
        registry = std::move(own);
    }
    Prepared prepared = prepare(request, *registry, *trust_);
    auto& [workspace, definitions, system_prompt, tracker] = prepared;
    const std::uint32_t window = window_of(request);

    // The model provider: the local server, or the hosted gateway with the account's token.
    const auto& local = request.local_runtime;
    std::optional<engine::Vendor> vendor;
    std::shared_ptr<quarle_types::Provider> provider;
    if (local) {
        auto made = ollama_provider::OllamaProvider::create(local->base_url, local->num_ctx, local->keep_alive);
        if (!made.has_value()) co_return mivo::fail(std::move(made).error());
        provider = std::move(*made);
    } else {
        const std::string proxy(request.proxy_base_url ? platform::text::trim(*request.proxy_base_url) : std::string_view());
        if (proxy.empty()) co_return mivo::fail(AgentError::internal(kNoProxy));
        {
            auto token = co_await session_->access_token();
            if (!token.has_value()) co_return mivo::fail(std::move(token).error());
        }
        vendor = engine::Vendor::from_provider(request.model.provider);
        auto hosted = quarle_bridge::build_provider(*vendor, request.model.model, proxy, request.compression_ratio,
                                                    session_, run_id, settings_.client);
        if (!hosted.has_value()) co_return mivo::fail(std::move(hosted).error());
        provider = std::move(*hosted);
    }

    const platform::runtime::CancellationToken engine_token = cancel.child();
    const agent_types::PermissionSnapshot* snapshot = request.permissions ? &*request.permissions : nullptr;
    auto policy = run_permissions::policy_for_run(snapshot);
    if (!policy.has_value()) co_return mivo::fail(AgentError::internal(policy.error()));

    auto context = std::make_shared<quarle_bridge::RunContext>(events);
    context->run_id = run_id;
    context->mode = request.mode;
    context->workspace = workspace;
    context->tools = registry;
    context->policy = *policy;
    context->permissions = request.permissions;
    context->approvals = approvals_;
    context->cancel = engine_token;
    context->approval_limit = settings_.approval_limit;
    context->blocking_pool = settings_.blocking_pool;

    quarle_agent::AgentBuilder builder;
    builder.provider = std::move(provider);
    builder.model = request.model.model;
    builder.system_prompt = system_prompt;
    builder.max_turns = local ? local->max_turns : 24;
    builder.max_tokens = local ? local->max_output_tokens : request.model.max_tokens.value_or(16384);
    builder.context_window = window;
    builder.compaction_threshold = threshold_pct(request) / 100.0;
    builder.auto_compact = request.auto_compact;
    builder.tool_result_budget = std::max<std::uint64_t>(50000, std::uint64_t{window} * 120 / 100);
    builder.max_tool_result_chars = std::max<std::uint64_t>(20000, std::uint64_t{window} * 48 / 100);
    builder.settings = settings_.loop;
    if (workspace) builder.working_dir = workspace->root;
    std::move(builder)
        .tools(quarle_bridge::bridged_tools(definitions, context))
        .permission_policy(std::make_shared<quarle_bridge::QuarlePermissionBridge>(context))
        .compact_instructions(assembly::compaction_instructions(request.live_plan, request.progress_notes))
        .cancel_token(engine_token);
    for (auto& [key, value] : provider_options(vendor, request, !definitions.empty()))
        std::move(builder).provider_option(key, value);

    std::vector<quarle_types::Message> history = history_messages(request.history);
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
    std::optional<agent_types::RunOutcome> outcome;
    auto end_cancelled = [&]() -> RunResult {
        engine_token.cancel();
        return mivo::fail(AgentError::run_cancelled());
    };
    for (;;) {
        if (cancel.is_cancelled()) co_return end_cancelled();
        // The run's cancellation first: a cancelled run takes no further engine event.
        auto woke = co_await platform::runtime::race(platform::runtime::sleep_for(std::chrono::hours(24 * 365), cancel),
                                                     stream.receive());
        if (woke.index() == 0 || cancel.is_cancelled()) {
            if (woke.index() == 0) std::get<0>(woke).ignore();
            if (woke.index() == 1) std::get<1>(woke).ignore();
            co_return end_cancelled();
        }
        auto next = std::get<1>(std::move(woke));
        if (!next.has_value()) break;

        enum class Usage { None, Plain, Calibrated } usage = Usage::None;
        std::uint64_t reported = 0;
        quarle_agent::AgentEvent& event = *next;
        if (auto* e = std::get_if<ev::TurnComplete>(&event)) {
            reported = e->usage.input_tokens + e->usage.output_tokens;
            usage = reported != 0 ? Usage::Calibrated : Usage::Plain;
        } else if (std::holds_alternative<ev::CompactEnd>(event)) {
            usage = Usage::Plain;
        } else if (auto* e = std::get_if<ev::Error>(&event)) {
            co_return mivo::fail(map_provider_error(e->text));
        } else if (auto* e = std::get_if<ev::Complete>(&event)) {
            const auto& u = e->output.usage;
            const std::uint64_t tokens = u.total_tokens != 0 ? u.total_tokens : u.input_tokens + u.output_tokens;
            outcome = agent_types::RunOutcome{run_id, usd_micros(u.cost.value_or(0)),
                                              agent_types::RunOutcome::saturate_tokens(tokens),
                                              agent_types::RunEnding::Finished};
        }
        if (auto mapped = map_event(std::move(event), run_id, totals)) {
            agent_types::AgentEvent out = std::move(*mapped);
            if (!co_await send(events, std::move(out))) co_return end_cancelled();
        }
        if (outcome) co_return std::move(*outcome);
        if (usage != Usage::None) {
            auto copy = (*agent)->history->get();
            std::tie(tracker.input.message_tokens, tracker.input.tool_result_tokens) = cs::message_tokens(copy);
            auto snapshot_now = usage == Usage::Calibrated ? tracker.calibrated(reported, std::nullopt) : tracker.snapshot();
            agent_types::AgentEvent usage_event(cs::to_context_usage(run_id, std::move(snapshot_now)));
            if (!co_await send(events, std::move(usage_event))) co_return end_cancelled();
        }
    }
    if (cancel.is_cancelled()) co_return mivo::fail(AgentError::run_cancelled());
    co_return mivo::fail(AgentError::internal("the Vask agent ended without a result"));
}

}  // namespace agent_core::quarle_adapter

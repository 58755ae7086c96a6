#include "agent_core/claude_agent/adapter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/claude_agent/child_setup.hpp"
#include "agent_core/context_snapshot/accounting.hpp"
#include "agent_core/engine/gateway_failure.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/engine/vendor.hpp"
#include "agent_core/image_backend/image_backend.hpp"
#include "agent_core/mcp_server/mcp_server.hpp"
#include "agent_core/path_rules/path_rule_delivery.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/registry_assembly.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_tools/registry_factory.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_tools/cost_tracker.hpp"
#include "quarle_types/stream.hpp"

namespace agent_core::claude_agent {

namespace asio = boost::asio;
namespace cs = context_snapshot;
namespace events = agent_types::events;
namespace fs = std::filesystem;
using agent_types::AgentError;
using agent_types::AgentEvent;
using engine::RunResult;
using nlohmann::json;

namespace {

constexpr std::string_view kNotInstalled =
    "Claude Agent isn't installed yet. Set it up from Settings, or switch the coding engine to Vask.";

std::uint64_t count_of(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    return 0;
}

// Prices each model reply the relay passes on at the run's model (the gateway's Messages
// replies carry token counts and no cost) and tells the run as a "cost_update", shared by the
// relay's concurrent replies. The program's own total at the end is not used: the run's cost is
// what these events carried, as the limit and the journal saw it.
class ReplyPricing {
public:
    ReplyPricing(engine::EventSender events, std::string model) : events_(std::move(events)), model_(std::move(model)) {}

    asio::awaitable<void> add(quarle_types::Usage usage, platform::runtime::CancellationToken stop) {
        events::CostUpdate update;
        {
            std::lock_guard lock(mutex_);
            const quarle_tools::ReplyCost cost = quarle_tools::reply_cost(usage, model_);
            dollars_ += cost.dollars;
            // Priced from the running total, so that rounding each reply loses nothing.
            const std::uint64_t total = quarle_adapter::usd_micros(dollars_);
            update.cost_usd_micros = total > micros_ ? total - micros_ : 0;
            update.estimated = cost.estimated;
            micros_ = std::max(micros_, total);
        }
        const auto [cache_read, cache_write] = quarle_types::stream::cache_usage(usage.provider_usage);
        update.tokens_prompt = quarle_adapter::saturate_u32(usage.input_tokens);
        update.tokens_completion = quarle_adapter::saturate_u32(usage.output_tokens);
        update.tokens_cache_read = quarle_adapter::saturate_u32(cache_read);
        update.tokens_cache_write = quarle_adapter::saturate_u32(cache_write);
        AgentEvent event(update);
        auto sent = co_await events_.send(std::move(event), stop);
        sent.ignore();  // a run that has ended takes no more
    }

    // Millionths of a US dollar the "cost_update" events carried.
    std::uint64_t micros() const {
        std::lock_guard lock(mutex_);
        return micros_;
    }

private:
    engine::EventSender events_;
    const std::string model_;
    mutable std::mutex mutex_;
    double dollars_ = 0;
    std::uint64_t micros_ = 0;
};

std::optional<std::string> string_at(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// What the run tells the child and the first context estimate.
struct Prepared {
    std::vector<agent_types::ToolDefinition> definitions;
    bool process_tools = false;
    std::string system_prompt;
    std::string turn;
    cs::ContextTracker tracker;
};

Prepared prepare(const agent_types::RunRequest& request, const agent_tools::ToolRegistry& registry,
                 const std::optional<agent_policy::WorkspaceContext>& workspace) {
    Prepared out;
    out.definitions = registry.get_definitions_for_mode(request.mode);
    if (workspace && !workspace->trusted()) assembly::PromptAssembler::tools_for_run(out.definitions);
    auto named = [&](std::string_view name) {
        return std::ranges::any_of(out.definitions, [&](const auto& d) { return d.name == name; });
    };
    std::optional<agent_sandbox::WorkspaceTrust> trust;
    if (workspace) trust = workspace->trust;
    out.process_tools = agent_tools::process::offered_for_run(registry, request.mode, trust);
    out.system_prompt = system_prompt_for(request, out.process_tools, named("remember"), named("ask_user"));
    out.turn = turn_prompt(request.prompt, request.history, request.attachments);

    const bool skills = request.instructions && !request.instructions->skills.empty();
    out.tracker = cs::ContextTracker{cs::input_for_request(cs::EngineKind::ClaudeAgent, 100, request, false, skills),
                                     request.run_id};
    out.tracker.input.memory_files = {};
    const std::uint64_t prompt_tokens = cs::approx_tokens(out.system_prompt);
    const std::uint64_t known = out.tracker.input.skills.total;
    out.tracker.input.system_prompt_tokens = prompt_tokens > known ? prompt_tokens - known : 0;
    out.tracker.input.tools = cs::estimate_tools(out.definitions);
    out.tracker.input.message_tokens = cs::approx_tokens(out.turn);
    return out;
}

std::uint32_t window_of(const agent_types::RunRequest& request) {
    return cs::context_window(request.context_window, request.local_runtime, request.model.model);
}

std::string without_trailing_slashes(std::string_view text) {
    std::string out(platform::text::trim(text));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// The route tokens of the run's two endpoints, which the child's texts must not carry on.
std::vector<std::string> route_tokens(std::string_view tool_server_url, std::string_view relay_url) {
    std::vector<std::string> out;
    if (tool_server_url.size() >= 64) out.emplace_back(tool_server_url.substr(tool_server_url.size() - 64));
    if (auto at = relay_url.find("/r/"); at != std::string_view::npos && relay_url.size() >= at + 3 + 64)
        out.emplace_back(relay_url.substr(at + 3, 64));
    return out;
}

// The child's texts as the run shows them: the relay's loopback address named as what it
// stands for (the model gateway or the local model server), and no route token.
struct ChildTexts {
    std::string relay_url;  // "http://127.0.0.1:{port}/r/{token}/anthropic"
    std::string upstream;   // where the relay forwards to
    std::string gateway;    // the address the person entered
    std::vector<std::string> tokens;

    std::string operator()(std::string text) const {
        // Whole addresses only: "http://127.0.0.1:4000" is not the start of "...:40001".
        auto replace_all = [&text](std::string_view from, std::string_view to) {
            if (from.empty()) return;
            for (std::size_t at = text.find(from); at != std::string::npos;) {
                const std::size_t end = at + from.size();
                if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                    at = text.find(from, end);
                    continue;
                }
                text.replace(at, from.size(), to);
                at = text.find(from, at + to.size());
            }
        };
        replace_all(relay_url, upstream);
        if (const auto path = relay_url.find("/r/"); path != std::string::npos) {
            const std::string_view origin = std::string_view(relay_url).substr(0, path);
            replace_all(origin, gateway);
            // Also the address without its scheme ("check your gateway (127.0.0.1:37977)").
            if (const auto host = origin.find("://"); host != std::string_view::npos) replace_all(origin.substr(host + 3), gateway);
        }
        return redacted(std::move(text), tokens);
    }
};

// The words of a retry the child reports while the model server fails ("api_retry"), with what
// the gateway said of the failure the relay passed on last (`kept`), when it is of that status.
std::string retry_text(const json& line, std::string_view gateway, const std::optional<relay::UpstreamFailure>& kept) {
    auto number = [&line](std::string_view key) -> std::optional<std::uint64_t> {
        auto it = line.find(key);
        if (it == line.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
        return std::uint64_t(it->get<std::int64_t>());
    };
    const auto status = number("error_status");
    std::string text;
    if (kept && kept->origin == relay::FailureOrigin::Unreached) {
        text = engine::gateway_error(gateway, 0, kept->message).detail();
    } else if (status && kept && kept->status == *status && kept->origin == relay::FailureOrigin::Answer) {
        text = engine::gateway_answer(gateway, kept->status, kept->message);
    } else if (status && kept && kept->status == *status) {
        text = platform::text::trim(kept->message);
    } else if (status) {
        text = fmt::format("the model gateway {} answered HTTP {}", gateway, *status);
    } else if (kept) {
        text = fmt::format("the model gateway {} did not answer: {}", gateway, platform::text::trim(kept->message));
    } else {
        text = fmt::format("the model gateway {} did not answer", gateway);
    }
    if (!text.ends_with('.')) text += '.';
    if (text.front() >= 'a' && text.front() <= 'z') text.front() = char(text.front() - 'a' + 'A');  // never empty: it ends in '.'
    text += " Claude Agent is retrying";
    if (auto attempt = number("attempt")) {
        text += fmt::format(" (attempt {}", *attempt);
        if (auto most = number("max_retries")) text += fmt::format(" of {}", *most);
        text += ")";
    }
    if (auto delay = number("retry_delay_ms")) text += fmt::format(" in {:.1f} s", double(*delay) / 1000.0);
    return text + ".";
}

using DriveResult = mivo::Result<agent_types::RunOutcome, DriveError>;

asio::awaitable<bool> send(engine::EventSender& sink, AgentEvent event) {
    auto sent = co_await sink.send(std::move(event));
    if (sent.has_value()) co_return true;
    sent.ignore();
    co_return false;
}

// The tools the tool server offers the run, and the run's mode.
struct Offered {
    std::set<std::string, std::less<>> names;
    agent_types::RunMode mode = agent_types::RunMode::Agent;
    bool untrusted = false;
};

// A call the model made of a tool the run does not offer: the program answers it itself and the
// tool server never hears of it, so its row (with the mode's reason) is made here.
std::optional<std::string> unoffered_call(const json& block, const Offered& offered, std::string& shown) {
    auto name = string_at(block, "name");
    if (!name || !string_at(block, "id")) return std::nullopt;
    constexpr std::string_view kOurs = "mcp__mivo__";
    shown = name->starts_with(kOurs) ? name->substr(kOurs.size()) : *name;
    if (name->starts_with(kOurs) && (offered.names.contains(shown) || shown == "ask_user")) return std::nullopt;
    return run_permissions::not_offered(offered.mode, shown, offered.untrusted);
}

// The text of a tool result the child wrote itself: its text parts, without the tags it wraps
// an error in ("<tool_use_error>...</tool_use_error>").
std::string child_result_text(const json& block) {
    std::string text;
    if (auto it = block.find("content"); it != block.end()) {
        if (it->is_string()) {
            text = it->get<std::string>();
        } else if (it->is_array()) {
            for (const json& part : *it)
                if (auto piece = string_at(part, "text")) text += (text.empty() ? "" : "\n") + *piece;
        }
    }
    for (std::string_view tag : {"<tool_use_error>", "</tool_use_error>"})
        for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag)) text.erase(at, tag.size());
    text = std::string(platform::text::trim(text));
    return text.empty() ? "Claude Agent refused the call" : text;
}

// The calls of the model whose rows the drive opened, by their id: what the tool server has not
// been asked to run, the child answered itself.
struct OpenedCall {
    std::string tool;
    json input;
};

// Reads the child's output until its "result" line, its end or the run's cancellation.
asio::awaitable<DriveResult> drive(agent_sandbox::SessionLines& lines, engine::EventSender& sink,
                                   const platform::runtime::CancellationToken& cancel, const cs::ContextTracker& tracker,
                                   const ChildTexts& shown, const Offered& offered, relay::Relay& relay,
                                   const mcp_server::AskedCalls& asked) {
    std::optional<std::uint64_t> reported;
    // The message whose text was the last thing shown: text of the next message (the reply after
    // the calls ran) is a paragraph of its own, not the end of that text's last sentence.
    std::optional<std::string> text_of;
    bool init_seen = false;
    std::map<std::string, OpenedCall, std::less<>> opened;
    // Whether the model's latest reply (since the last tool results) said or called anything.
    bool answered = false;
    for (;;) {
        auto line = co_await lines.next(cancel);
        if (!line.has_value()) {
            const bool cancelled = line.error().kind == platform::runtime::ErrorKind::Cancelled;
            co_return mivo::fail(DriveError{cancelled ? DriveError::Kind::Cancelled : DriveError::Kind::Exited, {}});
        }
        auto parsed = platform::json::parse(*line);
        if (!parsed.has_value()) {
            parsed.ignore();
            continue;
        }
        const json value = std::move(parsed).value();
        if (!value.is_object()) continue;
        const auto type = string_at(value, "type");
        if (!type) continue;

        if (*type == "system") {
            if (string_at(value, "subtype") == "init") {
                if (!init_line_is_ours(value)) co_return mivo::fail(DriveError{DriveError::Kind::OwnTools, {}});
                init_seen = true;
            } else if (string_at(value, "subtype") == "api_retry") {
                // The child waits between its retries for minutes: the person hears of each.
                AgentEvent event(
                    events::RunNotice{tracker.run_id, "retry", shown(retry_text(value, shown.gateway, relay.last_failure()))});
                if (!co_await send(sink, std::move(event))) co_return mivo::fail(DriveError{DriveError::Kind::Cancelled, {}});
            }
            continue;
        }
        if (*type == "assistant") {
            // Model output before the child showed its tools: it cannot be known to use ours only.
            if (!init_seen) co_return mivo::fail(DriveError{DriveError::Kind::OwnTools, {}});
            const json* usage = nullptr;
            static const json::json_pointer kUsage("/message/usage");
            if (value.contains(kUsage)) usage = &value.at(kUsage);
            if (auto tokens_used = assistant_context_tokens(usage); tokens_used && tokens_used != reported) {
                reported = tokens_used;
                AgentEvent event(tracker.usage(tracker.calibrated(*tokens_used, std::nullopt)));
                if (!co_await send(sink, std::move(event))) co_return mivo::fail(DriveError{DriveError::Kind::Cancelled, {}});
            }
            static const json::json_pointer kContent("/message/content");
            if (!value.contains(kContent) || !value.at(kContent).is_array()) continue;
            static const json::json_pointer kMessageId("/message/id");
            const std::string message_id =
                value.contains(kMessageId) && value.at(kMessageId).is_string() ? value.at(kMessageId).get<std::string>() : "";
            for (const json& block : value.at(kContent)) {
                if (!block.is_object()) continue;
                const auto kind = string_at(block, "type");
                std::optional<AgentEvent> event;
                if (kind != "text") text_of.reset();
                if (kind == "text") {
                    if (auto text = string_at(block, "text"); text && !text->empty()) {
                        const bool next_message = text_of && !message_id.empty() && *text_of != message_id;
                        event.emplace(events::TextDelta{(next_message ? "\n\n" : "") + shown(std::move(*text))});
                        text_of = message_id;
                    }
                } else if (kind == "thinking") {
                    if (auto text = string_at(block, "thinking"); text && !text->empty())
                        event.emplace(events::ThinkingDelta{shown(std::move(*text))});
                } else if (std::string tool; kind == "tool_use") {
                    if (auto refusal = unoffered_call(block, offered, tool)) {
                        const std::string id = *string_at(block, "id");
                        const json input = block.contains("input") ? block.at("input") : json::object();
                        AgentEvent start(events::ToolStart{id, tool, input});
                        if (!co_await send(sink, std::move(start)))
                            co_return mivo::fail(DriveError{DriveError::Kind::Cancelled, {}});
                        event.emplace(events::ToolEnd{id, json{{"error", std::move(*refusal)}}});
                    } else if (auto id = string_at(block, "id")) {
                        // The call's row opens here, between the reply's texts; the tool server
                        // starts it under the same id.
                        opened.insert_or_assign(*id, OpenedCall{tool, block.contains("input") ? block.at("input") : json::object()});
                        event.emplace(events::ToolInputDelta{std::move(*id), tool.empty() ? std::nullopt : std::optional(tool), ""});
                    }
                    answered = true;
                }
                if (event && event->get_if<events::TextDelta>()) answered = true;
                if (event && !co_await send(sink, std::move(*event)))
                    co_return mivo::fail(DriveError{DriveError::Kind::Cancelled, {}});
            }
            continue;
        }
        if (*type == "user") {
            // The tool results of the model's calls: a call the tool server never ran failed in
            // the child (its arguments were not JSON, say), and its row says so.
            static const json::json_pointer kContent("/message/content");
            if (!value.contains(kContent) || !value.at(kContent).is_array()) continue;
            for (const json& block : value.at(kContent)) {
                if (string_at(block, "type") != "tool_result") continue;
                answered = false;
                auto id = string_at(block, "tool_use_id");
                auto call = id ? opened.find(*id) : opened.end();
                if (call == opened.end()) continue;
                OpenedCall ended = std::move(call->second);
                opened.erase(call);
                auto is_error = block.find("is_error");
                if (asked.contains(*id) || is_error == block.end() || !is_error->is_boolean() || !is_error->get<bool>())
                    continue;
                AgentEvent start(events::ToolStart{*id, ended.tool, std::move(ended.input)});
                if (!co_await send(sink, std::move(start))) co_return mivo::fail(DriveError{DriveError::Kind::Cancelled, {}});
                AgentEvent end(events::ToolEnd{*id, json{{"error", shown(child_result_text(block))}}});
                if (!co_await send(sink, std::move(end))) co_return mivo::fail(DriveError{DriveError::Kind::Cancelled, {}});
            }
            continue;
        }
        if (*type == "result") {
            auto is_error = value.find("is_error");
            if (is_error != value.end() && is_error->is_boolean() && is_error->get<bool>()) {
                std::string text = string_at(value, "result")
                                       .value_or(string_at(value, "subtype").value_or("Claude Agent ended the run with an error"));
                co_return mivo::fail(DriveError{DriveError::Kind::Failed, shown(std::move(text))});
            }
            // A reply with nothing in it is no answer: the run failed, as the other engines say.
            if (auto said = string_at(value, "result"); said && platform::text::trim(*said).empty() && !answered)
                co_return mivo::fail(DriveError{DriveError::Kind::Failed, std::string(engine::kEmptyResponse)});
            std::uint64_t total = 0;
            if (auto usage = value.find("usage"); usage != value.end() && usage->is_object())
                total = count_of(*usage, "input_tokens") + count_of(*usage, "output_tokens");
            if (!reported && total != 0) {
                AgentEvent event(tracker.usage(tracker.calibrated(total, std::nullopt)));
                co_await send(sink, std::move(event));
            }
            AgentEvent complete(events::RunComplete{tracker.run_id, "stop"});
            co_await send(sink, std::move(complete));
            co_return agent_types::RunOutcome{tracker.run_id, 0,
                                              agent_types::RunOutcome::saturate_tokens(total), std::nullopt};
        }
    }
}

}  // namespace

std::optional<std::uint64_t> assistant_context_tokens(const json* usage) {
    if (usage == nullptr || !usage->is_object()) return std::nullopt;
    const std::uint64_t sum = count_of(*usage, "input_tokens") + count_of(*usage, "cache_read_input_tokens") +
                              count_of(*usage, "cache_creation_input_tokens") + count_of(*usage, "output_tokens");
    if (sum == 0) return std::nullopt;
    return sum;
}

bool init_line_is_ours(const json& line) {
    auto tools = line.find("tools");
    if (tools == line.end() || !tools->is_array()) return false;
    for (const json& tool : *tools)
        if (!tool.is_string() || !tool.get_ref<const std::string&>().starts_with("mcp__mivo__")) return false;
    auto servers = line.find("mcp_servers");
    if (servers == line.end() || !servers->is_array()) return false;
    for (const json& server : *servers) {
        if (!server.is_object()) return false;
        if (string_at(server, "name") != "mivo") return false;
    }
    return true;
}

AgentError failure(std::optional<relay::UpstreamFailure> kept, std::string_view stderr_tail, const DriveError& error,
                   std::string_view gateway) {
    switch (error.kind) {
        case DriveError::Kind::Cancelled: return AgentError::run_cancelled();
        case DriveError::Kind::OwnTools: return AgentError::internal(std::string(kOwnToolsText));
        case DriveError::Kind::Failed:
        case DriveError::Kind::Exited: break;
    }
    // Which server failed: the one the person set up, not the run's loopback relay.
    if (kept) return engine::bridge_error(gateway, kept->origin, kept->status, kept->message);
    if (error.kind == DriveError::Kind::Failed) return AgentError::provider_error(error.text);
    const std::string_view tail = platform::text::trim(stderr_tail);
    if (tail.empty()) return AgentError::internal("Claude Agent stopped unexpectedly.");
    return AgentError::internal(fmt::format("Claude Agent stopped unexpectedly. ({})", clip(tail, 400)));
}

ClaudeAgentAdapter::ClaudeAgentAdapter(AdapterConfig config, std::shared_ptr<approval::ApprovalWaiter> approvals,
                                       std::shared_ptr<agent_sandbox::TrustStore> trust,
                                       std::shared_ptr<engine::SessionProvider> session, AdapterSettings settings)
    : config_(std::move(config)),
      binary_(config_.program),
      trust_(std::move(trust)),
      approvals_(std::move(approvals)),
      session_(std::move(session)),
      registry_(std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry())),
      settings_(std::move(settings)) {}

void ClaudeAgentAdapter::set_binary(fs::path program) {
    std::lock_guard lock(binary_mutex_);
    binary_ = std::move(program);
}

fs::path ClaudeAgentAdapter::current_binary() const {
    std::lock_guard lock(binary_mutex_);
    return binary_;
}

asio::awaitable<std::optional<cs::ContextPreview>> ClaudeAgentAdapter::context_preview(const engine::RunRequest& request) {
    const auto workspace = policy_glue::workspace_for_request(*trust_, request);
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;
    auto registry = policy_glue::run_registry_with_image(registry_, request, processes_, ws, nullptr, nullptr);
    Prepared prepared = prepare(request, *registry, workspace);
    co_return cs::ContextPreview{request.run_id.to_string(), prepared.tracker.snapshot()};
}

asio::awaitable<mivo::Result<void, AgentError>> ClaudeAgentAdapter::ready_to_run(const engine::RunRequest& request) {
    if (request.local_runtime) co_return mivo::Result<void, AgentError>{};
    co_return co_await engine::hosted_ready(request.proxy_base_url.value_or(""), session_.get());
}

engine::RunTask ClaudeAgentAdapter::run_stream(engine::RunRequest request, engine::EventSender events,
                                               platform::runtime::CancellationToken cancel) {
    // An empty model is the Anthropic route's default: the program is told it with --model.
    request.model.model = engine::run_model(agent_types::EngineId::ClaudeCode, request);
    auto workspace = policy_glue::workspace_for_request(*trust_, request);
    std::shared_ptr<hooks::HookRunner> runner = co_await hooks_.runner(request.run_id, std::move(workspace), events, cancel);
    engine::RunTask run = run_with_hooks(std::move(request), events, cancel, runner);
    co_return co_await hooks::around_run(std::move(runner), std::move(run));
}

engine::RunTask ClaudeAgentAdapter::run_with_hooks(engine::RunRequest request, engine::EventSender events,
                                                   platform::runtime::CancellationToken cancel,
                                                   std::shared_ptr<hooks::HookRunner> hooks) {
    const auto& run_id = request.run_id;
    const auto& local = request.local_runtime;

    // 1. Where model requests go.
    std::string upstream;
    std::string shown_gateway;  // the address as the person set it up
    std::shared_ptr<engine::SessionProvider> session;
    if (local) {
        upstream = without_trailing_slashes(local->base_url);
        shown_gateway = upstream;
    } else {
        const std::string proxy = request.proxy_base_url ? without_trailing_slashes(*request.proxy_base_url) : "";
        if (proxy.empty()) co_return mivo::fail(engine::no_gateway());
        if (auto allowed = engine::token_may_go_to(proxy); !allowed.has_value())
            co_return mivo::fail(std::move(allowed).error());
        upstream = proxy + "/anthropic";
        shown_gateway = proxy;
        session = session_;
    }

    // 2. The program: only an absolute path to a regular file, never a name looked up in the
    // desktop's own folder.
    const fs::path program = current_binary();
    std::error_code ec;
    if (!program.is_absolute() || !fs::is_regular_file(program, ec))
        co_return mivo::fail(AgentError::internal(std::string(kNotInstalled)));

    // 3. Signed in (the relay asks for the token again per request).
    if (session) {
        auto token = co_await session->access_token();
        if (!token.has_value()) co_return mivo::fail(std::move(token).error());
    }

    // 4-8. Workspace, policy, the user's MCP servers, the registry.
    const auto workspace = policy_glue::workspace_for_request(*trust_, request);
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;
    auto policy = run_permissions::policy_for_run(request.permissions ? &*request.permissions : nullptr);
    if (!policy.has_value()) co_return mivo::fail(AgentError::internal(policy.error()));
    std::unique_ptr<policy_glue::McpRunSet> mcp_tools = co_await mcp_glue::prepare(mcp_, request, ws, events);
    std::shared_ptr<agent_tools::ImageBackend> images;
    if (session) images = image_backend::for_request(request, session);
    std::shared_ptr<const agent_tools::ToolRegistry> registry =
        policy_glue::run_registry_with_image(registry_, request, processes_, ws, std::move(mcp_tools), std::move(images));
    Prepared prepared = prepare(request, *registry, workspace);

    // 9. The tool server.
    const auto executor = co_await asio::this_coro::executor;
    mcp_server::McpServerConfig server_config(run_id, events, cancel);
    server_config.workspace = workspace;
    server_config.permissions = request.permissions;
    server_config.path_rules = path_rules::PathRuleDelivery::for_request(request.instructions, ws);
    server_config.registry = registry;
    server_config.policy = *policy;
    server_config.approvals = approvals_;
    std::optional<agent_sandbox::PathGuard> guard;
    if (workspace) guard = agent_sandbox::PathGuard{workspace->root, workspace->id, !workspace->trusted()};
    server_config.budget = result_budget::ResultBudget::create(run_id, window_of(request), guard);
    server_config.budget->set_compress_streams(!request.direct_routing);
    server_config.hooks = hooks;
    server_config.requests = engine::RequestBudgets::program().get(run_id);
    server_config.mode = request.mode;
    auto asked = std::make_shared<mcp_server::AskedCalls>();
    server_config.asked = asked;
    server_config.blocking_pool = settings_.blocking_pool;
    server_config.approval_limit = settings_.approval_limit;
    server_config.question_limit = settings_.question_limit;
    auto server = mcp_server::McpServer::start(executor, std::move(server_config));
    if (!server.has_value()) co_return mivo::fail(std::move(server).error());

    // 10-11. The run folder and the working folder.
    auto home = RunHome::create(config_.runs_root, run_id, server->url(), prepared.system_prompt);
    if (!home.has_value()) co_return mivo::fail(std::move(home).error());
    fs::path cwd;
    if (request.workspace_root) {
        cwd = *request.workspace_root;
    } else {
        auto scratch = home->scratch();
        if (!scratch.has_value()) co_return mivo::fail(std::move(scratch).error());
        cwd = std::move(scratch).value();
    }

    // 12. The relay.
    relay::RelayConfig relay_config;
    relay_config.base_url = upstream;
    relay_config.compression_ratio = request.compression_ratio;
    if (local) relay_config.stall_limits = settings_.stall_limits;
    relay_config.session = session;
    relay_config.run_id = run_id;
    relay_config.ca_bundle = settings_.relay_ca_bundle;
    relay_config.budget = engine::RequestBudgets::program().get(run_id);
    // A model on this machine costs nothing.
    std::shared_ptr<ReplyPricing> pricing;
    if (!local) {
        pricing = std::make_shared<ReplyPricing>(events, request.model.model);
        relay_config.on_reply_usage = [pricing](quarle_types::Usage usage, platform::runtime::CancellationToken stop) {
            return pricing->add(std::move(usage), std::move(stop));
        };
    }
    auto relay = relay::Relay::start(executor, std::move(relay_config));
    if (!relay.has_value()) co_return mivo::fail(std::move(relay).error());
    const ChildTexts shown{relay->url(), upstream, shown_gateway, route_tokens(server->url(), relay->url())};

    // 13-15. The child, its turn on standard input.
    agent_sandbox::SessionSpec spec;
    spec.program = program.string();
    spec.args = cli_args(request.model.model, home->mcp_config(), home->system_prompt_file());
    std::optional<std::string_view> model;
    if (local) model = request.model.model;
    spec.env = child_env(home->claude_home(), relay->url(), model);
    if (auto effort = effort_env(request)) spec.env.push_back(std::move(*effort));
    spec.cwd = cwd;
    auto child = agent_sandbox::spawn_session(spec, executor, settings_.session);
    if (!child.has_value())
        co_return mivo::fail(AgentError::internal(fmt::format("could not start Claude Agent: {}", agent_sandbox::message(child.error()))));
    agent_sandbox::SessionProcess process = std::move(child).value();

    // 16-17. The turn, then the end of the child's input.
    auto written = co_await process.writer.send_line(user_message_line(prepared.turn, request.attachments));
    // Read before the next wait: a shutdown that cuts it short would drop the result unread.
    const bool sent = written.has_value();
    co_await process.writer.close();
    if (!sent) {
        co_await process.control->kill();
        co_return mivo::fail(AgentError::internal(
            fmt::format("could not send the turn to Claude Agent: {}", agent_sandbox::message(written.error()))));
    }

    // 18-19. The run is under way.
    AgentEvent meta(events::Meta{run_id, "claude_code"});
    co_await send(events, std::move(meta));
    AgentEvent estimate(prepared.tracker.usage(prepared.tracker.snapshot()));
    co_await send(events, std::move(estimate));

    // 20-22. Drive, then always stop the child.
    Offered offered{{}, request.mode, ws && !ws->trusted()};
    for (const auto& definition : prepared.definitions) offered.names.insert(definition.name);
    DriveResult driven = co_await drive(process.lines, events, cancel, prepared.tracker, shown, offered, *relay, *asked);
    co_await process.control->kill();
    if (driven.has_value()) {
        if (pricing) driven->cost_usd_micros = pricing->micros();
        co_return std::move(driven).value();
    }
    // Only an ended output is explained by stderr; the child is gone now, so all it wrote
    // there is read once the reader reaches the end of the pipe.
    std::string tail;
    if (driven.error().kind == DriveError::Kind::Exited)
        tail = shown(co_await process.control->stderr_tail_at_end());
    co_return mivo::fail(failure(relay->take_failure(), tail, driven.error(), shown_gateway));
}

}  // namespace agent_core::claude_agent

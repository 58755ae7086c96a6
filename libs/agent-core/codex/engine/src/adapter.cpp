#include "agent_core/codex/adapter.hpp"

#include <unistd.h>

#include <algorithm>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/claude_agent/child_setup.hpp"
#include "agent_core/codex/catalog.hpp"
#include "agent_core/codex/prompts.hpp"
#include "agent_core/codex/shim/server.hpp"
#include "agent_core/context_snapshot/accounting.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/engine/vendor.hpp"
#include "agent_core/image_backend/image_backend.hpp"
#include "agent_core/mcp_server/mcp_server.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/tool_run/tool_run.hpp"
#include "agent_tools/ask_user.hpp"
#include "agent_tools/index_provider.hpp"
#include "agent_tools/index_tools.hpp"
#include "agent_tools/notes.hpp"
#include "agent_tools/registry_factory.hpp"
#include "mivo/diag.hpp"
#include "platform/json/json.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/write_lock.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::codex {

namespace asio = boost::asio;
namespace cs = context_snapshot;
namespace events = agent_types::events;
namespace fs = std::filesystem;
using agent_types::AgentError;
using agent_types::AgentEvent;
using agent_types::RunMode;
using engine::RunResult;
using nlohmann::json;

namespace {

constexpr std::size_t kStderrChars = 400;

bool edits(RunMode mode) { return mode == RunMode::Agent || mode == RunMode::Build; }
bool serves_tools(RunMode mode) { return mode == RunMode::Plan || edits(mode); }

std::string without_trailing_slashes(std::string_view text) {
    std::string out(platform::text::trim(text));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

asio::awaitable<bool> send(engine::EventSender& sink, AgentEvent event) {
    auto sent = co_await sink.send(std::move(event));
    if (sent.has_value()) co_return true;
    sent.ignore();
    co_return false;
}

// Prices what the shim has served so far beyond the run's totals, on the run's events.
asio::awaitable<void> price_reply(std::shared_ptr<shim::ServedTokens> served, std::shared_ptr<RunTotals> totals,
                                  engine::EventSender events) {
    const auto [input, output] = served->totals();
    if (auto cost = totals->raise(input, output)) co_await send(events, AgentEvent(std::move(*cost)));
}

const std::string* string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The child's stderr tail for a failure. A child that stopped talking (its output ended, or
// its input did) is stopped and its stderr read to the end, so all it wrote is in; one still
// running is described by what it has written so far.
asio::awaitable<std::string> tail_for_failure(agent_sandbox::SessionControl& control, bool ended) {
    if (!ended) co_return control.stderr_tail();
    co_await control.kill();
    co_return co_await control.stderr_tail_at_end();
}

asio::awaitable<AgentError> rpc_failure(agent_sandbox::SessionControl& control, std::string_view step, RpcError error,
                                        const std::vector<std::string>& tokens) {
    std::string tail = co_await tail_for_failure(control, error.kind == RpcError::Kind::NotRunning);
    // A refusal's message is Codex's own words as well.
    error.message = claude_agent::redacted(std::move(error.message), tokens);
    co_return rpc_error(step, error, claude_agent::redacted(std::move(tail), tokens));
}

// The route token of an endpoint's URL: the 64 characters after `marker` ("/r/" of the shim,
// "/m/" of the tool server).
std::optional<std::string> route_token(std::string_view url, std::string_view marker) {
    const std::size_t at = url.find(marker);
    if (at == std::string_view::npos || url.size() < at + marker.size() + 64) return std::nullopt;
    return std::string(url.substr(at + marker.size(), 64));
}

// Even odds per call; each thread draws from its own generator.
bool coin() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1u) != 0;
}

// What Codex is told and the first context estimate of a run (also the engine's preview).
struct Accounting {
    std::string base;
    std::string developer;
    cs::ContextTracker tracker;
};

Accounting account(const agent_types::RunRequest& request, DeveloperNotes notes,
                   std::shared_ptr<agent_tools::ProcessHost> host, std::optional<std::vector<std::string>> rules) {
    Accounting out;
    out.base = base_instructions(request);
    out.developer = developer_instructions(request, notes);
    out.tracker = cs::ContextTracker{cs::input_for_request(cs::EngineKind::Codex, 100, request, true, false),
                                     request.run_id};
    auto& input = out.tracker.input;
    std::string system = out.base;
    system += "\n\n";
    system += out.developer;
    const std::uint64_t tokens = cs::approx_tokens(system);
    input.system_prompt_tokens = tokens > input.memory_files.total ? tokens - input.memory_files.total : 0;
    input.tools = cs::estimate_tools(
        mcp_tool_definitions(std::move(host), request.run_id.to_string(), request.mode, std::move(rules), notes.ask_user));
    input.message_tokens = cs::approx_tokens(turn_text(request.prompt, request.history, request.attachments));
    return out;
}

std::optional<std::vector<std::string>> rules_for(const agent_types::RunRequest& request, bool trusted) {
    if (!trusted || !edits(request.mode)) return std::nullopt;
    return policy_glue::loaded_rule_texts(request);
}

// The permissions of a writing run's commands: Codex's workspace profile, whose writable
// roots keep their .git read-only, with the project's own .git writable (so an agent can
// stage and commit); its .codex and .agents folders stay read-only.
json workspace_permissions() {
    return {{"default_permissions", "mivo"},
            {"permissions",
             {{"mivo", {{"extends", ":workspace"}, {"filesystem", {{":project_roots", {{".", "write"}, {".git", "write"}}}}}}}}}};
}

// What stays in sight inside Codex's boundary: its run folder, and the folders of its program
// and of the multi-command program behind it (an install lays them in the data folder).
std::vector<fs::path> kept_in_boundary(const fs::path& run_folder, const fs::path& program) {
    std::vector<fs::path> kept{run_folder};
    auto keep = [&kept](const fs::path& folder) {
        if (folder.is_absolute() && std::find(kept.begin(), kept.end(), folder) == kept.end()) kept.push_back(folder);
    };
    keep(program.parent_path());
    if (auto real = multi_command_program(program)) keep(real->parent_path());
    return kept;
}

std::string outside_sandbox_refusal(RunMode mode, std::string_view tool_name) {
    return fmt::format("{} was blocked: {} mode is read-only, and this asked to run outside its read-only sandbox. "
                       "Switching the composer to Agent mode allows changes.",
                       tool_name, assembly::mode_display_name(mode));
}

// Whether `shell` names a program here: a path (relative to Codex's folder `root`) to an
// executable file, or a name found on the search path Codex's commands get.
bool is_program(std::string_view shell, const fs::path& root) {
    auto executable = [](const fs::path& path) {
        std::error_code ec;
        return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
    };
    if (shell.find('/') != std::string_view::npos) return executable(root / fs::path(std::string(shell)));
    for (const auto& [name, value] : agent_sandbox::base_os_env()) {
        if (name != "PATH") continue;
        for (std::string_view rest = value; !rest.empty();) {
            const std::size_t colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (folder.starts_with('/') && executable(fs::path(std::string(folder)) / std::string(shell))) return true;
        }
    }
    return false;
}

// Why a command cannot run where, or under what, the model asked: a working folder missing or
// outside the project (`root`), or a shell that is no program here. Codex would run it
// elsewhere (on a terminal, a missing folder becomes the home folder) or under its own shell.
std::optional<std::string> unusable_place(const Mapper& mapper, std::string_view call_id, const fs::path& root) {
    if (auto workdir = mapper.asked_workdir(call_id); workdir && !platform::text::trim(*workdir).empty()) {
        const std::string folder(platform::text::trim(*workdir));
        agent_sandbox::PathGuard guard;
        guard.root = root;
        if (auto resolved = agent_sandbox::resolve_dir(guard, folder); !resolved.has_value())
            return agent_tools::process::unusable_cwd(folder, resolved.error());
    }
    if (auto shell = mapper.asked_shell(call_id)) {
        const std::string program(platform::text::trim(*shell));
        if (!program.empty() && !is_program(program, root)) {
            std::string quoted;
            platform::json::append_quoted(quoted, program);
            return "shell " + quoted + " is not usable: no such program";
        }
    }
    return std::nullopt;
}

// What an approval result means to the tool call's hooks: a failed command or patch.
bool result_is_error(const json& result) {
    if (!result.is_object()) return false;
    if (result.contains("error")) return true;
    auto code = result.find("exit_code");
    return code != result.end() && code->is_number_integer() && code->get<std::int64_t>() != 0;
}

}  // namespace

agent_tools::ToolRegistry build_mcp_registry(std::shared_ptr<agent_tools::ProcessHost> host, std::string_view run_id,
                                             std::optional<std::vector<std::string>> rules, bool questions,
                                             std::shared_ptr<agent_tools::ImageBackend> images) {
    namespace factory = agent_tools::registry_factory;
    agent_tools::ToolRegistry registry;
    registry.register_tool(std::make_shared<agent_tools::ProgressNoteTool>());
    auto index = agent_tools::index_provider();
    const fs::path cache = index ? index->default_cache_dir() : fs::path();
    registry.register_tool(std::make_shared<agent_tools::RepoMapTool>(index, cache));
    registry.register_tool(std::make_shared<agent_tools::SymbolSearchTool>(index, cache));
    registry = factory::with_browser_tools(std::move(registry), run_id);
    if (host) agent_tools::process::register_process_tools(registry, std::move(host), std::string(run_id));
    if (rules) registry = factory::with_remember_tool(std::move(registry), std::move(*rules));
    if (questions) registry.register_tool(std::make_shared<agent_tools::AskUserTool>());
    if (images) registry = factory::with_image_tool(std::move(registry), std::move(images));
    return registry;
}

std::shared_ptr<const agent_tools::ToolRegistry> mcp_registry_ext(std::shared_ptr<agent_tools::ProcessHost> host,
                                                                  std::string_view run_id,
                                                                  std::optional<std::vector<std::string>> rules,
                                                                  bool questions,
                                                                  std::shared_ptr<agent_tools::ImageBackend> images,
                                                                  std::unique_ptr<policy_glue::McpRunSet> mcp_tools) {
    agent_tools::ToolRegistry registry =
        build_mcp_registry(std::move(host), run_id, std::move(rules), questions, std::move(images));
    if (mcp_tools && mcp_tools->has_tools()) mcp_tools->register_all(registry);
    return std::make_shared<const agent_tools::ToolRegistry>(std::move(registry));
}

std::vector<agent_types::ToolDefinition> mcp_tool_definitions(std::shared_ptr<agent_tools::ProcessHost> host,
                                                               std::string_view run_id, RunMode mode,
                                                               std::optional<std::vector<std::string>> rules,
                                                               bool questions) {
    if (mode == RunMode::Chat || mode == RunMode::Ask) return {};
    return build_mcp_registry(std::move(host), run_id, std::move(rules), questions, nullptr).get_definitions_for_mode(mode);
}

AgentError failure(std::optional<shim::UpstreamFailure> kept, std::string_view fallback, std::string_view gateway) {
    if (kept) return engine::bridge_error(gateway, kept->origin, kept->status, kept->message);
    return AgentError::provider_error(std::string(fallback));
}

CodexAdapter::CodexAdapter(CodexConfig config, std::shared_ptr<approval::ApprovalWaiter> approvals,
                           std::shared_ptr<agent_sandbox::TrustStore> trust,
                           std::shared_ptr<engine::SessionProvider> session, CodexSettings settings)
    : config_(std::move(config)),
      binary_(config_.program),
      trust_(std::move(trust)),
      approvals_(std::move(approvals)),
      session_(std::move(session)),
      settings_(std::move(settings)) {}

void CodexAdapter::set_binary(fs::path program) {
    std::lock_guard lock(binary_mutex_);
    binary_ = std::move(program);
}

fs::path CodexAdapter::current_binary() const {
    std::lock_guard lock(binary_mutex_);
    return binary_;
}

asio::awaitable<std::optional<cs::ContextPreview>> CodexAdapter::context_preview(const engine::RunRequest& request) {
    auto host = processes_.get();
    const auto workspace = policy_glue::workspace_for_request(*trust_, request);
    const bool trusted = workspace && workspace->trusted();
    DeveloperNotes notes;
    notes.process = edits(request.mode) && host != nullptr;
    notes.remember = edits(request.mode) && trusted;
    notes.ask_user = serves_tools(request.mode) && request.allow_user_questions;
    notes.images = edits(request.mode) && !request.local_runtime && request.proxy_base_url &&
                   image_backend::image_url_for(*request.proxy_base_url).has_value();
    Accounting accounting = account(request, notes, std::move(host), rules_for(request, trusted));
    co_return cs::ContextPreview{request.run_id.to_string(), accounting.tracker.snapshot()};
}

asio::awaitable<mivo::Result<void, AgentError>> CodexAdapter::ready_to_run(const engine::RunRequest& request) {
    if (request.local_runtime) co_return mivo::Result<void, AgentError>{};
    co_return co_await engine::hosted_ready(request.proxy_base_url.value_or(""), session_.get());
}

engine::RunTask CodexAdapter::run_stream(engine::RunRequest request, engine::EventSender events,
                                         platform::runtime::CancellationToken cancel) {
    // An empty model is the OpenAI route's default: Codex, its catalog and the shim get it.
    request.model.model = engine::run_model(agent_types::EngineId::Codex, request);
    auto workspace = policy_glue::workspace_for_request(*trust_, request);
    std::shared_ptr<hooks::HookRunner> runner = co_await hooks_.runner(request.run_id, std::move(workspace), events, cancel);
    engine::RunTask run = run_with_hooks(std::move(request), events, cancel, runner);
    co_return co_await hooks::around_run(std::move(runner), std::move(run));
}

engine::RunTask CodexAdapter::run_with_hooks(engine::RunRequest request, engine::EventSender events,
                                             platform::runtime::CancellationToken cancel,
                                             std::shared_ptr<hooks::HookRunner> hooks) {
    const auto& run_id = request.run_id;
    const auto& local = request.local_runtime;

    // 1. Where model requests go.
    std::string upstream;
    std::string gateway;  // as the person set it up
    std::shared_ptr<engine::SessionProvider> session;
    if (local) {
        upstream = without_trailing_slashes(local->base_url) + "/v1/chat/completions";
    } else {
        const std::string proxy = request.proxy_base_url ? without_trailing_slashes(*request.proxy_base_url) : "";
        if (proxy.empty()) co_return mivo::fail(engine::no_gateway());
        if (auto allowed = engine::token_may_go_to(proxy); !allowed.has_value())
            co_return mivo::fail(std::move(allowed).error());
        upstream = proxy + "/openai/v1/chat/completions";
        gateway = proxy;
        session = session_;
    }

    // 2. The program: only an absolute path to a regular file, never a bare name looked up on
    // the search path.
    const fs::path program = current_binary();
    std::error_code ec;
    if (!program.is_absolute() || !fs::is_regular_file(program, ec))
        co_return mivo::fail(AgentError::internal(std::string(kNotInstalled)));

    // 3. Signed in (the shim asks for the token again per request).
    if (session) {
        auto token = co_await session->access_token();
        if (!token.has_value()) co_return mivo::fail(std::move(token).error());
    }

    // 4-6. Workspace, run folder, working folder.
    const auto workspace = policy_glue::workspace_for_request(*trust_, request);
    const agent_policy::WorkspaceContext* ws = workspace ? &*workspace : nullptr;
    const bool trusted = workspace && workspace->trusted();
    const std::uint32_t window = cs::context_window(request.context_window, local, request.model.model);
    auto home = RunHome::create(config_.runs_root, run_id, request.model.model, window);
    if (!home.has_value()) co_return mivo::fail(std::move(home).error());
    if (auto ruled = home->write_rules(); !ruled.has_value()) co_return mivo::fail(std::move(ruled).error());
    // Codex makes this link itself only where its home is not in the temporary folder.
    const bool helper = home->link_sandbox_helper(program);
    const fs::path cwd = request.workspace_root ? fs::path(*request.workspace_root) : home->workspace();
    const bool questions = serves_tools(request.mode) && request.allow_user_questions;

    // 7-11. The user's MCP servers, images, terminals, rules and the registry.
    std::unique_ptr<policy_glue::McpRunSet> mcp_tools = co_await mcp_glue::prepare(mcp_, request, ws, events);
    std::shared_ptr<agent_tools::ImageBackend> images;
    if (session) images = image_backend::for_request(request, session);
    const bool image_flag = images && edits(request.mode);
    std::shared_ptr<agent_tools::ProcessHost> host = processes_.get();
    std::optional<std::vector<std::string>> rules = rules_for(request, trusted);
    std::shared_ptr<const agent_tools::ToolRegistry> registry =
        mcp_registry_ext(host, run_id.to_string(), std::move(rules), questions, std::move(images), std::move(mcp_tools));

    // Codex calls the tool server without its call's id: the shim tells it the id the model gave
    // the call, so the call's row is the one that opened where the reply wrote it.
    auto call_ids = std::make_shared<engine::ModelCallIds>();

    // 12. The local tool server (plan, agent and build modes).
    const auto executor = co_await asio::this_coro::executor;
    std::optional<mcp_server::McpServer> server;
    if (serves_tools(request.mode)) {
        std::vector<agent_types::ToolDefinition> offered = registry->get_definitions_for_mode(request.mode);
        if (workspace && !trusted) assembly::PromptAssembler::tools_for_run(offered);
        // What the tool server offers is said only when Codex debugging was asked for.
        if (config_.debug_log) {
            std::string names;
            for (const auto& d : offered) names += (names.empty() ? "" : ", ") + d.name;
            mivo::diag("codex", "tool server offers: {} (trusted: {}, image backend: {})", names, trusted, image_flag);
        }

        auto policy = run_permissions::policy_for_run(request.permissions ? &*request.permissions : nullptr);
        if (!policy.has_value()) co_return mivo::fail(AgentError::internal(policy.error()));
        mcp_server::McpServerConfig server_config(run_id, events, cancel);
        server_config.workspace = workspace;
        server_config.permissions = request.permissions;
        server_config.registry = registry;
        server_config.policy = *policy;
        server_config.approvals = approvals_;
        server_config.budget = result_budget::ResultBudget::create(run_id, window, std::nullopt);
        server_config.budget->set_compress_streams(!request.direct_routing);
        server_config.hooks = hooks;
        server_config.requests = engine::RequestBudgets::program().get(run_id);
        server_config.call_ids = call_ids;
        server_config.mode = request.mode;
        server_config.blocking_pool = settings_.blocking_pool;
        server_config.approval_limit = settings_.approval_limit;
        server_config.question_limit = settings_.question_limit;
        auto started = mcp_server::McpServer::start(executor, std::move(server_config));
        if (!started.has_value()) co_return mivo::fail(std::move(started).error());
        server.emplace(std::move(started).value());
    }
    registry.reset();
    host.reset();

    // 13-14. The model shim.
    shim::ShimConfig shim_config;
    shim_config.upstream_url = upstream;
    shim_config.model_name = request.model.model;
    if (!local && request.speed && platform::text::ascii_lower(platform::text::trim(*request.speed)) == "fast")
        shim_config.service_tier = "priority";
    shim_config.send_reasoning_effort = turn_effort(request).has_value();
    shim_config.compression_ratio = request.compression_ratio;
    shim_config.run_id = run_id;
    shim_config.session = session;
    if (local) shim_config.stall = settings_.stall_limits;
    if (config_.debug_log) shim_config.debug_log = config_.runs_root / kDebugLogName;
    shim_config.ca_bundle = settings_.ca_bundle;
    shim_config.budget = engine::RequestBudgets::program().get(run_id);
    auto replaced = std::make_shared<shim::ReplacedOutputs>();
    shim_config.replaced = replaced;
    auto served = std::make_shared<shim::ServedTokens>();
    shim_config.served = served;
    // Each reply is priced as it ends, before Codex reads of its calls: the limits decide on
    // them after their reply's cost.
    auto totals = std::make_shared<RunTotals>();
    if (!request.local_runtime) totals->set_priced_model(request.model.model);
    shim_config.priced = [served, totals, events] { return price_reply(served, totals, events); };
    shim_config.call_ids = call_ids;
    auto started_shim = shim::Shim::start(executor, std::move(shim_config));
    if (!started_shim.has_value()) co_return mivo::fail(std::move(started_shim).error());
    shim::Shim shim = std::move(started_shim).value();

    // The endpoints' URLs carry their route tokens: they go to the private configuration file,
    // never to the command line.
    std::optional<std::string_view> server_url;
    if (server) server_url = server->url();
    if (auto written = home->write_config(shim.url(), server_url); !written.has_value())
        co_return mivo::fail(std::move(written).error());

    // 15-16. The child and its client.
    agent_sandbox::SessionSpec spec;
    spec.program = program.string();
    spec.args = config_args(home->catalog(), request.model.model, server.has_value());
    spec.env = child_env(home->folder(), helper ? std::optional<fs::path>(home->helpers()) : std::nullopt);
    spec.cwd = cwd;
    // A read-only run is held by the kernel, not by what Codex or the user approves: Codex and
    // all it starts write only in its own folder (its state, logs and helpers) and on the
    // terminals it opens for commands. Codex's own sandbox cannot start under that lock (it
    // mounts), so Codex runs its commands without one there. Where the kernel has no lock,
    // Codex keeps its read-only sandbox and no command is let through.
    const bool read_only = run_permissions::mode_forbids_changes(request.mode);
    const bool locked = read_only && !platform::process::write_lock_unavailable();
    if (locked) {
        platform::process::WriteLock lock;
        lock.writable = settings_.locked_writable;
        lock.writable.push_back(home->folder());
        lock.new_terminals = true;
        spec.write_lock = std::move(lock);
    }
    // Codex runs its commands itself, so Codex as a whole goes inside the boundary of an
    // engine's commands, with its own run folder and its program left in sight. Where the
    // machine has none, a read-only run lets no command through.
    const auto unbounded = platform::process::boundary_unavailable();
    if (!unbounded) {
        platform::process::Boundary boundary;
        boundary.kept = kept_in_boundary(home->folder(), program);
        boundary.no_outside_sockets = read_only;
        spec.boundary = std::move(boundary);
    }
    auto child = agent_sandbox::spawn_session(spec, executor, settings_.session);
    if (!child.has_value())
        co_return mivo::fail(AgentError::internal(fmt::format("could not start Codex: {}", agent_sandbox::message(child.error()))));
    auto [client, incoming] = RpcClient::start(std::move(child).value(), executor);

    // 17. The run is under way.
    AgentEvent meta(events::Meta{run_id, "codex"});
    co_await send(events, std::move(meta));

    // 18. Drive, then always stop the child.
    DriveFlags flags;
    // Codex knows both URLs from its configuration and may repeat them in what it says.
    if (auto token = route_token(shim.url(), "/r/")) flags.route_tokens.push_back(std::move(*token));
    flags.config = home->config();
    if (server_url) {
        if (auto token = route_token(*server_url, "/m/")) flags.route_tokens.push_back(std::move(*token));
    }
    flags.gateway = gateway;
    flags.trusted = trusted;
    flags.tools = server.has_value() && edits(request.mode);
    flags.questions = questions;
    flags.images = server.has_value() && image_flag && trusted;
    flags.has_workspace = workspace.has_value();
    flags.replaced = replaced;
    flags.served = served;
    flags.totals = totals;
    flags.requests = engine::RequestBudgets::program().get(run_id);
    flags.commands_unlocked = read_only && (!locked || unbounded.has_value());
    const std::string sandbox = edits(request.mode) && trusted ? "workspace-write" : locked ? "danger-full-access" : "read-only";
    RunResult result = co_await drive(cwd, sandbox, hooks, request, client, incoming, shim, events, cancel, flags);
    co_await client->control()->kill();
    co_return result;
}

// The state of one drive; it lives in the run's task and is never shared.
struct CodexAdapter::Drive {
    const engine::RunRequest& request;
    std::shared_ptr<RpcClient> client;
    engine::EventSender& events;
    const platform::runtime::CancellationToken& cancel;
    std::shared_ptr<hooks::HookRunner> hooks;
    std::shared_ptr<agent_policy::PolicyEngine> policy;
    std::optional<agent_policy::WorkspaceContext> workspace;
    DriveFlags flags;
    Mapper mapper;
    // Commands and patches that passed the PreToolUse hooks: their PostToolUse hooks run once
    // the item has ended.
    std::map<std::string, Mapper::Item, std::less<>> hooked;
    // The commands Codex has asked about: it asks again for one only to run it unsandboxed.
    std::set<std::string, std::less<>> asked;
    // The folder the run works in: a command's own folder must lie inside it.
    fs::path root;
};

engine::RunTask CodexAdapter::drive(fs::path cwd, std::string sandbox, std::shared_ptr<hooks::HookRunner> hooks,
                                    const engine::RunRequest& request, std::shared_ptr<RpcClient> client,
                                    IncomingQueue& incoming, shim::Shim& shim, engine::EventSender& events,
                                    const platform::runtime::CancellationToken& cancel, DriveFlags flags) {
    const auto limit = settings_.request_limit;
    agent_sandbox::SessionControl& control = *client->control();

    // Policy and handshake.
    auto policy = run_permissions::policy_for_run(request.permissions ? &*request.permissions : nullptr);
    if (!policy.has_value()) co_return mivo::fail(AgentError::internal(policy.error()));
    // The experimental part of the protocol is asked for: only its raw items show a call that
    // Codex refused before running it (see the thread's "experimentalRawEvents").
    const json client_info = {{"clientInfo", {{"name", "mivo_desktop"}, {"title", "Mivo"}, {"version", "5.15.28"}}},
                              {"capabilities", {{"experimentalApi", true}}}};
    auto initialized = co_await client->request("initialize", client_info, limit);
    if (!initialized.has_value()) co_return mivo::fail(co_await rpc_failure(control, "start", initialized.error(), flags.route_tokens));
    auto notified = co_await client->notify("initialized");
    if (!notified.has_value()) co_return mivo::fail(co_await rpc_failure(control, "start", notified.error(), flags.route_tokens));

    // The thread. Codex runs nothing of its own unasked ("untrusted", and its rules for the
    // commands it would take as safe), so every command and patch passes the hooks, the policy
    // and the user in every mode. A read-only run works under the kernel's write lock (or, where
    // the kernel has none, in Codex's read-only sandbox) and never leaves it; a writing one in
    // Codex's workspace sandbox with the project's own .git writable, as the other engines leave it.
    if (!platform::text::is_valid_utf8(cwd.native()))
        co_return mivo::fail(AgentError::internal("Codex cannot work in a folder whose path is not valid UTF-8"));
    auto host = processes_.get();
    // The terminal tools' note only when the tool server offers them (a process host exists).
    DeveloperNotes notes{flags.tools && host != nullptr, flags.trusted && edits(request.mode), flags.questions,
                         flags.images};
    Accounting accounting = account(request, notes, host, rules_for(request, flags.trusted));
    json thread = {{"cwd", cwd.native()},
                   {"approvalPolicy", "untrusted"},
                   {"model", request.model.model},
                   {"modelProvider", "mivo"},
                   {"ephemeral", true},
                   {"experimentalRawEvents", true},
                   {"baseInstructions", accounting.base}};
    if (!accounting.developer.empty()) thread["developerInstructions"] = accounting.developer;
    if (sandbox == "workspace-write")
        thread["config"] = workspace_permissions();
    else
        thread["sandbox"] = sandbox;
    auto opened = co_await client->request("thread/start", std::move(thread), limit);
    if (!opened.has_value()) co_return mivo::fail(co_await rpc_failure(control, "open a session", opened.error(), flags.route_tokens));
    static const json::json_pointer kThreadId("/thread/id");
    if (!opened->is_object() || !opened->contains(kThreadId) || !opened->at(kThreadId).is_string())
        co_return mivo::fail(AgentError::internal(std::string(kNoSessionId)));
    const std::string thread_id = opened->at(kThreadId).get<std::string>();
    // The session holds the routes now; the file that names them goes before any command can run.
    if (!flags.config.empty()) {
        std::error_code ec;
        fs::remove(flags.config, ec);
        if (ec) co_return mivo::fail(AgentError::internal(fmt::format("could not remove Codex's configuration: {}", ec.message())));
    }

    // The one turn.
    json input = turn_input(request.prompt, request.history, request.attachments);
    json turn = turn_start_params(thread_id, std::move(input), turn_effort(request));
    auto started = co_await client->request("turn/start", std::move(turn), limit);
    if (!started.has_value()) co_return mivo::fail(co_await rpc_failure(control, "start the task", started.error(), flags.route_tokens));
    static const json::json_pointer kTurnId("/turn/id");
    std::string turn_id;
    if (started->is_object() && started->contains(kTurnId) && started->at(kTurnId).is_string())
        turn_id = started->at(kTurnId).get<std::string>();

    AgentEvent first(accounting.tracker.usage(accounting.tracker.snapshot()));
    co_await send(events, std::move(first));
    Drive state{request, client, events, cancel, std::move(hooks), *policy,
                policy_glue::workspace_for_request(*trust_, request), flags,
                Mapper(platform::text::lossy_utf8(cwd.native())), {}, {}, cwd};
    if (state.flags.totals) state.mapper.share_totals(state.flags.totals);
    state.mapper.set_tracker(std::move(accounting.tracker));
    if (!request.local_runtime) state.mapper.set_priced_model(request.model.model);
    state.mapper.set_mode(request.mode);
    // Before the turn ends, the replies the shim served that Codex has not reported are priced:
    // a run stopped at a call of the reply gets no report of it.
    auto price_served = [&]() -> asio::awaitable<bool> {
        if (!state.flags.served) co_return true;
        const auto [input, output] = state.flags.served->totals();
        for (AgentEvent& event : state.mapper.served(input, output))
            if (!co_await send(events, std::move(event))) co_return false;
        co_return true;
    };

    for (;;) {
        // Cancellation and the next item, looked at in a random order so neither starves.
        std::optional<Incoming> item;
        if (!coin()) item = incoming.try_next();
        if (!item && !cancel.is_cancelled()) item = co_await incoming.next(cancel);
        if (!item) {
            json ids = {{"threadId", thread_id}, {"turnId", turn_id}};
            auto interrupted = co_await client->request("turn/interrupt", std::move(ids), settings_.interrupt_limit);
            interrupted.ignore();
            co_await price_served();
            co_return mivo::fail(AgentError::run_cancelled());
        }
        switch (item->kind) {
            case Incoming::Kind::Closed: {
                co_await price_served();
                std::string last_words = co_await tail_for_failure(control, true);
                last_words = claude_agent::redacted(std::move(last_words), state.flags.route_tokens);
                const std::string tail = claude_agent::clip(platform::text::trim(last_words), kStderrChars);
                co_return mivo::fail(AgentError::internal(
                    tail.empty() ? std::string("Codex stopped unexpectedly.") : "Codex stopped unexpectedly. " + tail));
            }
            case Incoming::Kind::Request: {
                auto answered = co_await answer(state, std::move(*item));
                if (!answered.has_value()) co_return mivo::fail(std::move(answered).error());
                continue;
            }
            case Incoming::Kind::Notification: break;
        }
        Mapped mapped = state.mapper.on_notification(item->method, item->params);
        for (AgentEvent& event : mapped.events) {
            std::optional<events::ToolEnd> ended;
            if (const auto* end = event.get_if<events::ToolEnd>(); end && state.hooked.contains(end->tool_call_id))
                ended = *end;
            if (!co_await send(events, std::move(event))) co_return mivo::fail(AgentError::run_cancelled());
            if (!ended || !state.hooks) continue;
            auto node = state.hooked.extract(ended->tool_call_id);
            Mapper::Item& tool = node.mapped();
            const bool is_error = result_is_error(ended->result);
            // The notes have no result to join: Codex has read the item's output already.
            auto notes_after = co_await state.hooks->post_tool(ended->tool_call_id, std::move(tool.name),
                                                               std::move(tool.arguments), std::move(ended->result), is_error);
            (void)notes_after;
        }
        if (!mapped.end) continue;
        if (!co_await price_served()) co_return mivo::fail(AgentError::run_cancelled());
        switch (mapped.end->kind) {
            case TurnEnd::Kind::Completed: {
                AgentEvent complete(events::RunComplete{request.run_id, "stop"});
                co_await send(events, std::move(complete));
                const std::uint64_t input_tokens = state.mapper.input_tokens();
                const std::uint64_t output_tokens = state.mapper.output_tokens();
                const std::uint64_t total =
                    input_tokens > UINT64_MAX - output_tokens ? UINT64_MAX : input_tokens + output_tokens;
                co_return agent_types::RunOutcome{request.run_id, state.mapper.cost_usd_micros(),
                                                  agent_types::RunOutcome::saturate_tokens(total),
                                                  std::nullopt};
            }
            case TurnEnd::Kind::Interrupted: co_return mivo::fail(AgentError::run_cancelled());
            case TurnEnd::Kind::Failed:
                co_return mivo::fail(
                    failure(shim.take_failure(), claude_agent::redacted(std::move(mapped.end->failure), state.flags.route_tokens),
                            state.flags.gateway));
        }
    }
}

asio::awaitable<mivo::Result<void, AgentError>> CodexAdapter::answer(Drive& drive, Incoming request) {
    RpcClient& client = *drive.client;
    if (request.method == "mcpServer/elicitation/request") {
        const json reply = {{"action", elicitation_action(request.params)}, {"content", json::object()}};
        auto sent = co_await client.respond(request.id, reply);
        if (!sent.has_value())
            co_return mivo::fail(AgentError::internal(fmt::format("could not answer Codex's tool request: {}", sent.error().text())));
        co_return mivo::Result<void, AgentError>{};
    }
    const bool patch = request.method == "item/fileChange/requestApproval";
    if (!patch && request.method != "item/commandExecution/requestApproval") {
        auto refused = co_await client.respond_error(request.id, -32601, "not supported by this client");
        refused.ignore();
        co_return mivo::Result<void, AgentError>{};
    }

    // 1-3. Which call, shown as the mapper showed it.
    const json& params = request.params;
    const std::string* item_text = string_member(params, "itemId");
    const std::string item = item_text ? *item_text : std::string();
    Mapper::Item tool;
    if (auto shown = drive.mapper.tool_for(item)) {
        tool = std::move(*shown);
    } else {
        auto member = [&](std::string_view key) {
            if (!params.is_object()) return json(nullptr);
            auto it = params.find(key);
            return it == params.end() ? json(nullptr) : *it;
        };
        // A command as the person would type it, as its item shows it.
        json command = member("command");
        if (command.is_string() || command.is_array()) command = display_command(params);
        tool = {patch ? "apply_patch" : "run_command", json{{"command", std::move(command)}, {"cwd", member("cwd")}}};
    }
    const std::string* reason = string_member(params, "reason");
    std::string justification = reason && !reason->empty() ? *reason : fmt::format("Allow {}?", tool.name);

    // The answer, and for a decline what the chat is told of it.
    std::string declined_because;
    // A read-only run never leaves its sandbox: not when the model asks for more, nor when Codex
    // asks again for a command to retry it unsandboxed after the sandbox stopped it (input for
    // a command already running stays in its sandbox).
    const std::string* kind = string_member(params, "kind");
    const bool again = !patch && !(kind && *kind == "writeStdin") && !drive.asked.insert(item).second;
    const bool leaving = !patch && (again || drive.mapper.leaves_sandbox(item));
    auto decide = [&]() -> asio::awaitable<mivo::Result<std::string_view, AgentError>> {
        if (leaving && run_permissions::mode_forbids_changes(drive.request.mode)) {
            declined_because = outside_sandbox_refusal(drive.request.mode, tool.name);
            co_return std::string_view("decline");
        }
        if (!patch) {
            if (auto unusable = unusable_place(drive.mapper, item, drive.root)) {
                declined_because = std::move(*unusable);
                co_return std::string_view("decline");
            }
        }
        // 4. Hooks first: a block (or a rewrite, which cannot be applied here) declines.
        if (drive.hooks) {
            std::string name = tool.name;
            json arguments = tool.arguments;
            hooks::PreOutcome pre = co_await drive.hooks->pre_tool(item, std::move(name), std::move(arguments), true);
            if (pre.blocked) {
                declined_because = "Blocked by a hook: " + *pre.blocked;
                co_return std::string_view("decline");
            }
            drive.hooked.insert_or_assign(item, tool);
        }
        // 5-7. The run's policy, in a trusted workspace only. Chat, ask and plan runs work in a
        // read-only sandbox, and what Codex asks for there runs outside it: a patch, or a
        // command that changes files, is declined unasked.
        const auto tool_class = patch ? agent_policy::ToolClass::Write : agent_policy::ToolClass::Execute;
        const agent_policy::WorkspaceContext* ws = drive.workspace ? &*drive.workspace : nullptr;
        if (auto refusal = run_permissions::refusal_before_policy(drive.request.mode, tool_class, tool.name, tool.arguments, ws)) {
            declined_because = std::move(*refusal);
            co_return std::string_view("decline");
        }
        if (!patch && drive.flags.commands_unlocked) {
            if (auto refusal = tool_run::read_only_command_refusal(drive.request.mode, tool.name)) {
                declined_because = std::move(*refusal);
                co_return std::string_view("decline");
            }
        }
        const std::string run_id = drive.request.run_id.to_string();
        const auto* permissions = drive.request.permissions ? &*drive.request.permissions : nullptr;
        if (drive.flags.trusted) {
            switch (run_permissions::decide(*drive.policy, permissions, tool_class, tool.name, tool.arguments, ws, run_id)) {
                case agent_policy::Decision::Allow: co_return std::string_view("accept");
                case agent_policy::Decision::Deny:
                    declined_because = policy_glue::denial_reason(tool.name, ws);
                    co_return std::string_view("decline");
                case agent_policy::Decision::NeedsApproval: break;
            }
        } else if (ws != nullptr) {
            // An untrusted project: whatever Codex asks for would run in it or write to it.
            declined_because = policy_glue::denial_reason(tool.name, ws);
            co_return std::string_view("decline");
        }
        // 8-9. The user. The entry exists before the question is shown, so a quick answer finds it.
        auto pending = approvals_->register_approval(drive.request.run_id, item);
        AgentEvent ask(events::ApprovalRequired{item, tool.name, tool.arguments, justification});
        co_await send(drive.events, std::move(ask));
        switch (co_await approvals_->wait(std::move(pending), drive.cancel, settings_.approval_limit)) {
            case approval::ApprovalWaitEnd::ApprovedForSession:
                run_permissions::record_session_grant(*drive.policy, tool_class, tool.name, tool.arguments, ws);
                co_return std::string_view("acceptForSession");
            case approval::ApprovalWaitEnd::Approved: co_return std::string_view("accept");
            case approval::ApprovalWaitEnd::Cancelled: co_return mivo::fail(AgentError::run_cancelled());
            case approval::ApprovalWaitEnd::Denied:
            case approval::ApprovalWaitEnd::TimedOut:
            case approval::ApprovalWaitEnd::Closed: break;
        }
        declined_because = "Permission denied: you declined this call.";
        co_return std::string_view("decline");
    };
    auto decision = co_await decide();
    if (!decision.has_value()) co_return mivo::fail(std::move(decision).error());
    // An allowed command's row opens now, so that the run's limits count it before they admit
    // it (Codex starts the item only once it is answered); one they no longer admit is declined
    // as refused. A patch's row is its item's, which Codex starts before it asks.
    const bool input_only = kind && *kind == "writeStdin";  // for a command already running
    if (*decision != "decline" && !patch && !input_only && !drive.mapper.tool_for(item)) {
        AgentEvent start(events::ToolStart{item, tool.name, tool.arguments});
        co_await send(drive.events, std::move(start));
        drive.mapper.opened(item, tool);
    }
    if (*decision != "decline" && !co_await engine::may_run_tool(drive.flags.requests, item)) {
        declined_because = std::string(engine::kToolRefused);
        *decision = "decline";
    }
    if (*decision == "decline") {
        drive.hooked.erase(item);
        // Codex ends a declined item without an outcome: its row ends here, with the reason.
        if (!drive.mapper.tool_for(item)) {
            AgentEvent start(events::ToolStart{item, tool.name, tool.arguments});
            co_await send(drive.events, std::move(start));
        }
        drive.mapper.settle(item);
        // Codex tells the model "rejected by user" whoever declined: the shim tells it the reason.
        if (drive.flags.replaced) drive.flags.replaced->set(item, declined_because);
        AgentEvent end(events::ToolEnd{item, json{{"error", std::move(declined_because)}}});
        co_await send(drive.events, std::move(end));
    }
    const json reply = {{"decision", *decision}};
    auto sent = co_await client.respond(request.id, reply);
    if (!sent.has_value())
        co_return mivo::fail(AgentError::internal(fmt::format("could not answer Codex's approval request: {}", sent.error().text())));
    co_return mivo::Result<void, AgentError>{};
}

}  // namespace agent_core::codex

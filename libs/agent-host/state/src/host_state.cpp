#include "agent_host/state/host_state.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "agent_core/result_budget/result_budget.hpp"
#include "agent_host/api/api.hpp"
#include "agent_host/hooks/hook_trust.hpp"
#include "agent_host/hooks/hook_views.hpp"
#include "agent_store/tables.hpp"
#include "agent_host/mcp/build.hpp"
#include "agent_host/mcp/engine_mcp.hpp"
#include "agent_host/instructions/run_instructions.hpp"
#include "agent_host/session/host_session.hpp"
#include "agent_instructions/rules.hpp"
#include "agent_host/process_host/eventing_process_host.hpp"
#include "agent_tools/pty_process_host.hpp"
#include "platform/process/boundary.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host {

namespace fs = std::filesystem;
using agent_core::engine::AgentEngine;
using agent_types::AgentError;
using agent_types::AgentEvent;
using agent_types::EngineId;
using agent_types::RunRequest;
using agent_types::Uuid;
using Queue = platform::runtime::Channel<AgentEvent>;

namespace {

// Every mode but Chat works on a project: without a folder its tools have nothing to work on.
constexpr std::string_view kChooseFolder = "Choose a project folder first.";

bool needs_folder(const RunRequest& request) {
    return request.mode != agent_types::RunMode::Chat && (!request.workspace_root || request.workspace_root->empty());
}

// A folder as the file system names it: canonical where it exists, else as written without a
// trailing separator.
fs::path place_of(const fs::path& folder) {
    std::error_code ec;
    auto canonical = fs::canonical(folder, ec);
    if (!ec) return canonical;
    auto normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    return normal;
}

class MissingEngine final : public ExternalEngine {
public:
    explicit MissingEngine(std::string name) : name_(std::move(name)) {}

    agent_core::engine::RunTask run_stream(RunRequest, agent_core::engine::EventSender,
                                           platform::runtime::CancellationToken) override {
        co_return std::unexpected(AgentError::internal(fmt::format("the {} engine is not part of this build", name_)));
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const RunRequest&) override {
        co_return std::nullopt;
    }
    agent_core::engine::EngineFlags capabilities() const override { return {.streaming = true}; }
    void set_binary(fs::path) override {}
    agent_core::engine::ProcessHostSlot process_host_slot() override { return slot_; }
    agent_core::mcp_glue::McpSlot mcp_slot() override { return mcp_; }
    agent_core::hooks::HooksSlot hooks_slot() override { return hooks_; }

private:
    std::string name_;
    agent_core::engine::ProcessHostSlot slot_;
    agent_core::mcp_glue::McpSlot mcp_;
    agent_core::hooks::HooksSlot hooks_;
};

}  // namespace

std::shared_ptr<ExternalEngine> make_missing_engine(std::string name) {
    return std::make_shared<MissingEngine>(std::move(name));
}

HostState::HostState(Private, platform::runtime::Runtime& runtime, fs::path data_dir, HostConfig config, HostSinks sinks)
    : runtime_(runtime),
      data_dir_(std::move(data_dir)),
      config_(std::make_shared<const HostConfig>(std::move(config))),
      sinks_(std::move(sinks)),
      approvals_(std::make_shared<agent_core::approval::ApprovalWaiter>()),
      trust_(std::make_shared<agent_sandbox::TrustStore>()),
      workspace_(*trust_) {}

HostState::~HostState() = default;

session::SessionConfig HostState::session_config() const {
    return session::SessionConfig{config_->agent_api_url, config_->app_version, config_->platform};
}

HostResult<std::shared_ptr<HostState>> HostState::create(platform::runtime::Runtime& runtime, fs::path data_dir,
                                                         HostConfig config, HostSinks sinks, HostParts parts) {
    // Steps 1-3: configuration, approval waiter, an empty trust store.
    auto host = std::make_shared<HostState>(Private{}, runtime, std::move(data_dir), std::move(config), std::move(sinks));
    auto& self = *host;

    // No command an engine runs sees the data folder: the store's key, the journals, the spilled
    // outputs and the engines' run folders (their configuration names the model relay's and the
    // tool server's routes) all live in it.
    platform::process::hide_in_every_boundary(self.data_dir_);

    // Step 4: the store. Nothing after this exists when it fails.
    const std::string db_path = platform::text::lossy_utf8((self.data_dir_ / "mivo-agent.db").native());
    auto store = agent_store::Store::open_or_create(db_path, parts.keys, parts.store_open);
    if (!store.has_value()) return std::unexpected(HostError::internal(fmt::format("store: {}", store.error().display())));
    if (const auto& moved = store->quarantined()) self.store_notice_ = moved->display();
    auto actor = agent_store::StoreActor::from_store(std::move(store).value(), db_path);
    if (!actor.has_value()) return std::unexpected(HostError::internal(fmt::format("store: {}", actor.error().display())));
    self.store_ = agent_store::spawn(std::move(actor).value());

    // Step 5: the sign-in session, the engines' source of the bearer token.
    auto auth = parts.auth ? parts.auth
                           : std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    self.session_core_ = std::make_shared<session::SessionCore>(std::move(auth), runtime.blocking_pool(), parts.session);
    self.session_ = std::make_shared<session::HostSession>(
        self.session_core_, *self.store_, std::make_shared<const session::SessionConfig>(self.session_config()),
        self.sinks_.events);

    // Step 6: the built-in engine; step 7: the spill root.
    self.helper_cancels_ = std::make_shared<agent_core::helper_tool::HelperCancels>();
    const EngineDeps deps{self.approvals_, self.trust_, self.session_, self.helper_cancels_};
    std::vector<agent_core::engine::ProcessHostSlot> slots;
    agent_core::hooks::HooksSlot builtin_hooks;
    agent_core::mcp_glue::McpSlot builtin_mcp;
    if (parts.builtin) {
        auto builtin = parts.builtin(deps);
        self.builtin_ = std::move(builtin.engine);
        slots.push_back(builtin.process_host_slot);
        builtin_hooks = builtin.hooks_slot;
        builtin_mcp = builtin.mcp_slot;
        self.bg_agent_slot_ = builtin.bg_agent_slot;
    }
    if (!self.builtin_) self.builtin_ = make_missing_engine("built-in");
    agent_core::result_budget::set_spill_root(self.data_dir_);

    // Steps 8-10: the external engines with their programs, found once here.
    self.codex_search_ = engines::search(self.data_dir_, EngineKind::Codex, parts.env);
    self.claude_agent_search_ = engines::search(self.data_dir_, EngineKind::ClaudeAgent, parts.env);
    self.codex_program_ = engines::resolve(self.codex_search_);
    self.claude_agent_program_ = engines::resolve(self.claude_agent_search_);
    ExternalEngineDeps codex_deps{deps, self.codex_program_.value_or("codex-app-server"), self.data_dir_ / "codex-runs"};
    ExternalEngineDeps claude_deps{deps, self.claude_agent_program_.value_or("claude"), self.data_dir_ / "claude-agent-runs"};
    self.codex_ = parts.codex ? parts.codex(codex_deps) : make_missing_engine("Codex");
    self.claude_agent_ = parts.claude_agent ? parts.claude_agent(claude_deps) : make_missing_engine("Claude Agent");
    slots.push_back(self.claude_agent_->process_host_slot());
    slots.push_back(self.codex_->process_host_slot());

    // Step 11: the one MCP manager, over the store and the open project's .mcp.json.
    auto mcp_parts = mcp::build_manager(*self.store_, runtime.blocking_pool());
    self.mcp_manager_ = std::move(mcp_parts.manager);
    self.mcp_source_ = std::move(mcp_parts.source);
    auto engine_mcp = std::make_shared<mcp::EngineMcp>(self.mcp_manager_);
    for (agent_core::mcp_glue::McpSlot slot : {builtin_mcp, self.claude_agent_->mcp_slot(), self.codex_->mcp_slot()})
        slot.set(engine_mcp);

    // Step 12: the one hooks manager, over the store's approvals.
    self.hooks_ = hooks::build_manager(*self.store_, &runtime.blocking_pool());
    for (agent_core::hooks::HooksSlot slot : {builtin_hooks, self.claude_agent_->hooks_slot(), self.codex_->hooks_slot()})
        slot.set(self.hooks_);

    // Step 13: terminals; step 14: the run journal (loaded from disk).
    self.terminals_ = std::make_shared<agent_sandbox::PtyManager>(runtime.executor(), self.config_->app_version, parts.terminals);
    self.journal_ = journal::RunJournal::open(runtime.executor(), self.data_dir_ / "run-journal");

    // Step 15: the agents' process host on the shared terminal manager, into every slot.
    auto workspace_id_of = std::make_shared<const agent_tools::WorkspaceIdOf>(
        [roots = self.terminal_roots_](std::string_view root) { return roots->note(fs::path{std::string(root)}); });
    auto lifecycle = std::make_shared<HostLifecycleSink>(self.sinks_.events, self.journal_, self.sinks_.work_finished);
    self.eventing_host_ = std::make_shared<EventingProcessHost>(runtime.executor(), *self.terminals_,
                                                               std::move(workspace_id_of), std::move(lifecycle));
    self.process_host_ = self.eventing_host_;
    for (auto& slot : slots) slot.set(self.process_host_);

    // Step 16: the run manager, the built-in engine serving "quarle" and "default".
    self.browsers_ = parts.browsers;
    self.run_manager_ = std::make_shared<agent_core::run_manager::RunManager>(runtime.executor(), self.builtin_,
                                                                              agent_core::run_manager::RunManagerSettings{},
                                                                              *self.browsers_);
    self.run_manager_->with_engine(EngineId::Codex, self.codex_);
    self.run_manager_->with_engine(EngineId::ClaudeCode, self.claude_agent_);

    // Steps 17-19: transcripts, background agents, the terminal bucket.
    self.transcripts_ = transcripts::TranscriptSink::with_limits(*self.store_, transcripts::TranscriptLimits{16u << 20, 256u << 10, 1u << 20, 100});
    auto bg_storage = std::make_shared<bg_storage::StoreBgStorage>(*self.store_, self.transcripts_);
    auto bg_host = std::make_shared<bg_storage::HostBgHost>(self.sinks_.events, self.sinks_.notifier, self.journal_,
                                                            self.transcripts_, self.sinks_.work_finished);
    self.bg_agents_ = agent_core::bg_agent::BgAgentManager::create(
        runtime.executor(), self.run_manager_, std::move(bg_host), std::move(bg_storage), self.trust_,
        std::make_shared<agent_core::subagent_bg::NoticeBook>(), parts.bg_agents);
    self.probe_ = parts.probe;
    self.clock_ = parts.clock;
    self.bucket_refilled_ = self.clock_();
    self.tasks_ = std::make_unique<platform::runtime::TaskGroup>(runtime.executor());
    return host;
}

std::shared_ptr<AgentEngine> HostState::engine_for(EngineId id) const {
    switch (id) {
    case EngineId::Codex: return codex_;
    case EngineId::ClaudeCode: return claude_agent_;
    default: return builtin_;
    }
}

boost::asio::awaitable<HostResult<void>> HostState::ensure_fresh_session() {
    co_return co_await session::ensure_fresh_session(session_core_, *store_, session_config(), sinks_.events);
}

void HostState::emit(std::string_view name, const nlohmann::json& payload) const {
    if (sinks_.events) sinks_.events->emit(name, payload);
}

void HostState::emit(std::string_view name, const std::vector<agent_instructions::HookItem>& items) const {
    emit(name, hooks::items_json(items));
}

boost::asio::awaitable<std::vector<agent_instructions::HookItem>> HostState::hook_items(
    std::optional<fs::path> root) const {
    co_return co_await hooks::hook_items(*hooks_, *trust_, std::move(root));
}

boost::asio::awaitable<HostResult<std::vector<agent_instructions::HookItem>>> HostState::hooks_set_trust(
    std::optional<std::string> project_root, std::string file, bool approve, std::optional<std::string> shown) {
    const auto root = workspace_.root_for(project_root);
    const bool trusted = root && trust_->trust_state(*root) == agent_sandbox::WorkspaceTrust::Trusted;
    const auto listed = co_await hooks_->files(root, trusted);
    auto plan = hooks::plan_trust(listed.files, file, trusted, approve);
    if (!plan.has_value()) co_return std::unexpected(std::move(plan).error());
    if (const auto* approval = std::get_if<hooks::ApprovePlan>(&*plan)) {
        // The approval must cover what the user was shown, not what the file holds by now.
        if (shown && *shown != approval->fingerprint)
            co_return std::unexpected(HostError::not_authorized(file + " changed since it was shown; review it again."));
        agent_store::hooks::HookTrustRow row{approval->file, approval->source, approval->fingerprint, time::now_millis()};
        auto stored = co_await agent_store::hooks::approve(*store_, std::move(row));
        if (!stored.has_value()) co_return std::unexpected(HostError::internal(stored.error().display()));
    } else {
        auto cleared = co_await agent_store::hooks::clear_trust(*store_, std::get<hooks::ClearPlan>(*plan).file);
        if (!cleared.has_value()) co_return std::unexpected(HostError::internal(cleared.error().display()));
    }
    auto items = co_await hook_items(root);
    emit("hooks://changed", items);
    co_return items;
}

boost::asio::awaitable<HostResult<void>> HostState::run_start(RunRequest request, bool background) {
    const auto duplicate = HostError::internal("A run with this id is already running.");
    // A second start of a live run would replace its journal and let two pumps stamp into one.
    if (journal_->is_running(request.run_id)) co_return std::unexpected(duplicate);
    if (needs_folder(request)) co_return std::unexpected(HostError::not_found(std::string(kChooseFolder)));

    auto fresh = co_await ensure_fresh_session();
    if (!fresh.has_value()) co_return std::unexpected(std::move(fresh).error());
    auto ready = co_await engine_for(request.engine)->ready_to_run(request);
    if (!ready.has_value()) co_return std::unexpected(api::host_error(ready.error()));

    bg_agent_slot_.set(bg_agents_);
    if (!background && !request.limits && request.workspace_root) workspace_.adopt(*request.workspace_root);
    // Instruction discovery reads files: it runs on the blocking pool, not a run-time thread.
    auto resolve = [this, &request] { instructions::resolve_request_instructions(*trust_, org_dir(), request); };
    co_await platform::runtime::run_blocking(runtime_.blocking_pool(), std::move(resolve));

    Queue queue(kRunQueueCapacity);
    {
        const std::lock_guard lock(run_start_mutex_);
        if (journal_->is_running(request.run_id)) co_return std::unexpected(duplicate);
        journal_->begin(request.run_id, request.conversation_id);
    }
    const auto run_id = request.run_id;
    auto self = shared_from_this();
    auto pump_task = [self, queue, run_id]() -> boost::asio::awaitable<void> { co_await self->pump(queue, run_id); };
    auto run = [self, queue, request = std::move(request)]() mutable -> boost::asio::awaitable<void> {
        co_await self->run_task(std::move(request), queue);
    };
    if (!tasks_->spawn(std::move(pump_task), "run pump").has_value() ||
        !tasks_->spawn(std::move(run), "run task").has_value()) {
        // Shutting down: nothing will carry this run.
        journal_->finish(run_id);
        co_return std::unexpected(HostError::internal("the program is shutting down"));
    }
    co_return HostResult<void>{};
}

boost::asio::awaitable<HostResult<HostState::BgStart>> HostState::start_background_agent(RunRequest request) {
    if (journal_->is_running(request.run_id))
        co_return std::unexpected(HostError::internal("A run with this id is already running."));
    auto fresh = co_await ensure_fresh_session();
    if (!fresh.has_value()) co_return std::unexpected(std::move(fresh).error());
    auto ready = co_await engine_for(request.engine)->ready_to_run(request);
    if (!ready.has_value()) co_return std::unexpected(api::host_error(ready.error()));
    bg_agent_slot_.set(bg_agents_);
    // Titled by what the user wrote, before a slash command's expansion replaces the prompt.
    auto title = agent_core::subagent_bg::title_of(std::nullopt, request.prompt);
    auto resolve = [this, &request] { instructions::resolve_request_instructions(*trust_, org_dir(), request); };
    co_await platform::runtime::run_blocking(runtime_.blocking_pool(), std::move(resolve));
    auto limits = request.limits;
    co_return co_await bg_agents_->start(std::move(request), std::move(title), std::nullopt, limits,
                                         agent_core::bg_agent::BgOrigin::User, std::nullopt, false);
}

boost::asio::awaitable<void> HostState::run_task(RunRequest request, Queue queue) {
    const auto run_id = request.run_id;
    auto result = co_await run_manager_->start_run(std::move(request), queue);
    // The run's own browser (a linked Chrome, say) is told how the run ended, then let go.
    const std::string run_key = run_id.to_string();
    if (auto browser = browsers_->run_host(run_key)) {
        const bool stopped = !result.has_value() || result->stopped();
        // The end is owed even when the program's shutdown cancelled this task meanwhile.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_await browser->end(stopped);
        browsers_->unbind_run(run_key);
    }
    // Why the host cancelled it, when it did: the run's end says so rather than the person's cancel.
    const auto ended_by = take_run_end(run_id);
    if (!result.has_value()) {
        auto event = api::run_error_event(run_id, result.error());
        if (auto* error = std::get_if<agent_types::events::RunError>(&event.payload());
            ended_by && error != nullptr && result.error().kind() == AgentError::Kind::RunCancelled)
            error->message = std::string(run_end_words(*ended_by));
        auto sent = co_await queue.send(std::move(event));
        sent.ignore();  // a closed queue drops the report
    }
    // The run is over for the host: closing the queue lets the pump drain and finish it.
    queue.close();
}

boost::asio::awaitable<void> HostState::pump(Queue queue, Uuid run_id) {
    while (true) {
        auto event = co_await queue.receive();
        if (!event.has_value()) break;
        // The cancel of the program's shutdown is not the run's end (nor the person's cancel):
        // left out, the run stays unfinished and the next start reads it as interrupted.
        if (shut_down_.load()) {
            const auto* error = std::get_if<agent_types::events::RunError>(&event->payload());
            if (error != nullptr && error->code == agent_types::AgentError::code(agent_types::AgentError::Kind::RunCancelled))
                continue;
        }
        auto stamped = journal_->record(run_id, *event);
        if (sinks_.events) sinks_.events->emit("agent://app", stamped);
    }
    // A run the program's shutdown cut off before its end keeps no finished line: the next
    // start reads it as interrupted, not as a run that ended.
    if (!shut_down_.load()) journal_->finish(run_id);
    if (sinks_.work_finished) sinks_.work_finished();
}

HostResult<void> HostState::answer_question(const Uuid& run_id, std::string_view tool_call_id,
                                            const std::optional<std::vector<agent_types::AnswerPayload>>& answers,
                                            bool skipped) {
    using Delivery = agent_core::approval::QuestionWaiter::Delivery;
    auto& questions = approvals_->questions();
    const auto not_pending = [&] {
        return std::unexpected(
            HostError::not_found(fmt::format("No pending question for {} in run {}", tool_call_id, run_id.to_string())));
    };
    if (skipped) {
        if (questions.skip(run_id, tool_call_id) == Delivery::Delivered) return {};
        return not_pending();
    }
    if (!answers || answers->empty()) {
        if (questions.is_pending(run_id, tool_call_id))
            return std::unexpected(HostError::internal("Invalid answer: send answers or skipped"));
        return not_pending();
    }
    const auto result = questions.answer(run_id, tool_call_id, *answers);
    switch (result.delivery) {
    case Delivery::Delivered: return {};
    case Delivery::Invalid: return std::unexpected(HostError::internal(fmt::format("Invalid answer: {}", result.message)));
    case Delivery::NotPending: break;
    }
    return not_pending();
}

boost::asio::awaitable<HostResult<agent_core::context_snapshot::ContextPreview>> HostState::context_preview(RunRequest request) {
    if (request.workspace_root) {
        auto env = instructions::rules_env(*trust_, org_dir(), request.workspace_root, request.instructions_disabled);
        env.import_external = request.import_external_skills;
        auto resolve = [&env] { return agent_instructions::rules::resolve(env); };
        request.instructions = co_await platform::runtime::run_blocking(runtime_.blocking_pool(), std::move(resolve));
    }
    auto engine = engine_for(request.engine);
    auto preview = co_await engine->context_preview(request);
    if (!preview) co_return std::unexpected(HostError::internal("this engine cannot preview its context"));
    co_return std::move(*preview);
}

capabilities::Capabilities HostState::capabilities() const {
    const auto probe = agent_sandbox::probe(probe_);
    return capabilities::from_probe(probe, config_->app_version, config_->build_commit, config_->channel);
}

std::string_view run_end_words(WorkEnd why) {
    switch (why) {
    case WorkEnd::Untrusted: return "Run cancelled when the folder was untrusted";
    case WorkEnd::Closed: return "Run cancelled when the project was closed";
    }
    return "Run cancelled";
}

platform::crypto::Uuid HostState::TerminalRoots::note(const fs::path& root) {
    auto id = workspace::workspace_id(root);
    const std::lock_guard lock(mutex);
    roots.try_emplace(id, root);
    return id;
}

platform::crypto::Uuid HostState::terminal_workspace_id(const fs::path& root) { return terminal_roots_->note(root); }

std::optional<WorkEnd> HostState::take_run_end(const Uuid& run_id) {
    const std::lock_guard lock(run_ends_mutex_);
    auto found = run_ends_.find(run_id);
    if (found == run_ends_.end()) return std::nullopt;
    const auto why = found->second;
    run_ends_.erase(found);
    return why;
}

boost::asio::awaitable<HostState::FoundWork> HostState::find_work(fs::path folder) const {
    auto runs = co_await run_manager_->active_runs();
    auto agents = bg_agents_->list();
    std::vector<std::shared_ptr<agent_sandbox::PtySession>> sessions;
    const auto listed = co_await terminals_->list(std::nullopt);
    for (const auto& info : listed) {
        // Gone meanwhile: nothing of it to end.
        if (auto session = co_await terminals_->session(info.terminal_id)) sessions.push_back(std::move(*session));
    }
    std::map<Uuid, fs::path> roots;
    {
        const std::lock_guard lock(terminal_roots_->mutex);
        roots = terminal_roots_->roots;
    }
    if (auto open = workspace_.open_workspace_path()) roots.try_emplace(workspace::workspace_id(*open), *open);
    // Paths are made canonical, and ended shells looked through for what they left running,
    // off the run time's threads.
    auto match = [folder = std::move(folder), runs = std::move(runs), agents = std::move(agents),
                  sessions = std::move(sessions), roots = std::move(roots)] {
        const fs::path place = place_of(folder);
        FoundWork found;
        std::set<Uuid> ids = {workspace::workspace_id(folder), workspace::workspace_id(place)};
        for (const auto& [id, root] : roots)
            if (place_of(root) == place) ids.insert(id);
        for (const auto& session : sessions) {
            const auto info = session->info();
            if (!ids.contains(info.workspace_id)) continue;
            const bool running = info.status.kind == agent_sandbox::PtyStatus::Kind::Running;
            if (running || session->alive()) found.terminals.push_back({session, !info.owner_run_id.has_value(), running});
        }
        std::vector<Uuid> agent_conversations;
        for (const auto& agent : agents) {
            if (!agent_core::bg_agent::is_active(agent.state)) continue;
            // A background agent's run is the agent's: it is counted and ended as the agent.
            agent_conversations.push_back(agent.conversation_id);
            if (place_of(agent.project_root) == place) found.agents.push_back(agent.id);
        }
        for (const auto& run : runs) {
            if (!run.workspace_root || std::ranges::find(agent_conversations, run.conversation_id) != agent_conversations.end())
                continue;
            if (place_of(*run.workspace_root) == place) found.runs.push_back(run);
        }
        return found;
    };
    co_return co_await platform::runtime::run_blocking(runtime_.blocking_pool(), std::move(match));
}

boost::asio::awaitable<FolderWork> HostState::work_in(fs::path folder) const {
    const auto found = co_await find_work(std::move(folder));
    FolderWork work{found.runs.size(), found.agents.size()};
    for (const auto& terminal : found.terminals) ++(terminal.user ? work.shells : work.processes);
    co_return work;
}

boost::asio::awaitable<FolderWork> HostState::end_work_in(fs::path folder, WorkEnd why) {
    const auto found = co_await find_work(std::move(folder));
    FolderWork ended;
    // The agents first: each settles as stopped, and its run goes with it. One that ended
    // meanwhile is as good, and not counted.
    for (const auto& id : found.agents)
        if ((co_await bg_agents_->stop(id)).has_value()) ++ended.agents;
    for (const auto& run : found.runs) {
        {
            const std::lock_guard lock(run_ends_mutex_);
            run_ends_.insert_or_assign(run.run_id, why);
        }
        if (co_await run_manager_->cancel_if_current(run.conversation_id, run.run_id)) {
            ++ended.runs;
        } else {
            (void)take_run_end(run.run_id);
        }
    }
    // Last, so that a process the runs started as they were stopped is ended too.
    co_await end_terminals(found.terminals, ended);
    co_return ended;
}

boost::asio::awaitable<void> HostState::end_terminals(const std::vector<FoundTerminal>& terminals, FolderWork& ended) {
    using Done = platform::runtime::Oneshot<std::monostate>;
    std::vector<Done::Receiver> pending;
    for (const auto& terminal : terminals) {
        // A shell that ended on its own since it was found is not counted; it is stopped all
        // the same, for what it may have left running.
        const bool still = !terminal.running ||
                           terminal.session->info().status.kind == agent_sandbox::PtyStatus::Kind::Running;
        if (still) ++(terminal.user ? ended.shells : ended.processes);
        auto [done, finished] = Done::create();
        platform::runtime::spawn(
            runtime_.executor(),
            [](std::shared_ptr<agent_sandbox::PtyManager> terminals, Uuid id, Done::Sender done) -> boost::asio::awaitable<void> {
                (co_await terminals->stop(id)).ignore();  // removed meanwhile is as good as ended
                done.send(std::monostate{}).ignore();
            }(terminals_, terminal.session->terminal_id(), std::move(done)),
            "end a terminal");
        pending.push_back(std::move(finished));
    }
    for (auto& finished : pending) (co_await finished.receive()).ignore();
}

boost::asio::awaitable<bool> HostState::any_work_running() const {
    if (journal_->any_running()) co_return true;
    if (bg_agents_->any_active()) co_return true;
    co_return live_process_count() > 0;
}

std::size_t HostState::live_process_count() const { return eventing_host_->live_count(); }

void HostState::set_engine_binary(EngineKind engine, fs::path program) {
    auto& target = engine == EngineKind::Codex ? codex_ : claude_agent_;
    target->set_binary(program);
    const std::lock_guard lock(engine_paths_mutex_);
    (engine == EngineKind::Codex ? codex_program_ : claude_agent_program_) = std::move(program);
}

std::optional<fs::path> HostState::engine_program(EngineKind engine) const {
    const std::lock_guard lock(engine_paths_mutex_);
    return engine == EngineKind::Codex ? codex_program_ : claude_agent_program_;
}

const engines::Search& HostState::engine_search(EngineKind engine) const {
    return engine == EngineKind::Codex ? codex_search_ : claude_agent_search_;
}

bool HostState::terminal_rate_try_acquire() {
    const std::lock_guard lock(bucket_mutex_);
    const auto now = clock_();
    if (now >= bucket_refilled_ && now - bucket_refilled_ >= kTerminalRefill) {
        bucket_tokens_ = kTerminalBucket;
        bucket_refilled_ = clock_();
    }
    if (bucket_tokens_ == 0) return false;
    --bucket_tokens_;
    return true;
}

boost::asio::awaitable<void> HostState::shut_down() {
    if (shut_down_.exchange(true)) co_return;
    // The terminals' grace runs while the rest ends, not after it; the store closes last.
    auto [terminals_done, terminals_ended] = platform::runtime::Oneshot<std::monostate>::create();
    platform::runtime::spawn(
        runtime_.executor(),
        [](std::shared_ptr<agent_sandbox::PtyManager> terminals,
           platform::runtime::Oneshot<std::monostate>::Sender done) -> boost::asio::awaitable<void> {
            co_await terminals->shutdown_all(std::chrono::milliseconds(1500));
            done.send(std::monostate{}).ignore();
        }(terminals_, std::move(terminals_done)),
        "terminals shutdown");
    co_await journal_->flush();
    co_await transcripts_->flush();
    co_await tasks_->close();
    co_await bg_agents_->close();
    co_await run_manager_->close();
    (co_await terminals_ended.receive()).ignore();
    // A task that outlived its run (a model call that never answers, say) may still hold the
    // journal: its writer ends now all the same, so the exit does not wait for that task.
    co_await journal_->close();
    co_await store_->shutdown();
}

}  // namespace agent_host

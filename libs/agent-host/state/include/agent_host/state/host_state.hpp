#pragma once
// HostState: the one object that owns the agent side of the desktop program: store, engines,
// run manager, run journal, terminals and process host, approvals, trust, the sign-in session
// and the open workspace. Built once at start-up and shared (std::shared_ptr) by every command
// body, run task and event pump for the life of the process.
//
// Runs: run_start prepares a run (session renewal, open workspace, instruction texts, event
// queue, journal) and spawns two tasks joined by the run's queue: the run task hands the
// request to the run manager and reports a failed start as a "run_error" event; the pump
// journals every event and emits it as "agent://app". The queue closes when the run task is
// done with it, which ends the pump.
//
// Engines of later parts of the program (the two external engines) come from factories in
// HostParts; without one the host puts a stand-in in place. The background-agent manager is
// the host's own, over the store, journal and transcripts; run_start hands it to the built-in
// engine's slot before every run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/bg_agent/manager.hpp"
#include "agent_core/helper_tool/cancels.hpp"
#include "agent_core/subagent_bg/bg_agent_slot.hpp"
#include "agent_host/bg_storage/bg_storage.hpp"
#include "agent_core/auth/auth_store.hpp"
#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_core/context_snapshot/snapshot.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/process_host_slot.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_host/capabilities/capabilities.hpp"
#include "agent_host/config/config.hpp"
#include "agent_host/error/host_error.hpp"
#include "agent_host/events/event_sink.hpp"
#include "agent_host/hooks/hook_views.hpp"
#include "agent_host/journal/run_journal.hpp"
#include "agent_host/mcp/store_source.hpp"
#include "agent_host/mcp/views.hpp"
#include "agent_mcp/manager.hpp"
#include "agent_host/session/session_core.hpp"
#include "agent_host/transcripts/transcript_sink.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "agent_sandbox/sandbox_probe.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_store/actor.hpp"
#include "agent_store/db.hpp"
#include "agent_tools/process_host.hpp"
#include "agent_types/questions.hpp"
#include "agent_types/requests.hpp"
#include "platform/runtime/task_group.hpp"

namespace agent_host {

class EventingProcessHost;

// The work going on in one folder: foreground runs, background agents queued or at work, the
// person's shells there, and the processes agents started there (a process_start command, or
// what it left running after its shell ended).
struct FolderWork {
    std::size_t runs = 0;
    std::size_t agents = 0;
    std::size_t shells = 0;
    std::size_t processes = 0;

    bool operator==(const FolderWork&) const = default;
};

// Why a folder's work was ended; a run ended so reports it as its end, to the person and in
// the next request to the model.
enum class WorkEnd : std::uint8_t { Untrusted, Closed };

// "Run cancelled when the folder was untrusted", "Run cancelled when the project was closed".
std::string_view run_end_words(WorkEnd why);

struct HostSinks {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<BgNotifier> notifier;  // may be null
    std::function<void()> work_finished;   // may be empty
};

// An engine run as a program of its own (Codex, Claude Agent).
class ExternalEngine : public agent_core::engine::AgentEngine {
public:
    // Where the engine's program was installed since start-up.
    virtual void set_binary(std::filesystem::path program) = 0;
    // The engine's late-bound parts, which the host fills once it has built them (copies share
    // one cell): the process host, the MCP manager of the user's servers, the hooks manager.
    virtual agent_core::engine::ProcessHostSlot process_host_slot() = 0;
    virtual agent_core::mcp_glue::McpSlot mcp_slot() = 0;
    virtual agent_core::hooks::HooksSlot hooks_slot() = 0;
};

struct EngineDeps {
    std::shared_ptr<agent_core::approval::ApprovalWaiter> approvals;
    std::shared_ptr<agent_sandbox::TrustStore> trust;
    std::shared_ptr<agent_core::engine::SessionProvider> session;
    // The registry through which the user stops one helper sub-agent (the host makes one).
    std::shared_ptr<agent_core::helper_tool::HelperCancels> helper_cancels;
};

struct ExternalEngineDeps : EngineDeps {
    std::filesystem::path program;      // resolved, or the bare program name
    std::filesystem::path working_dir;  // data folder / "<engine>-runs"
};

struct BuiltinEngine {
    std::shared_ptr<agent_core::engine::AgentEngine> engine;
    agent_core::engine::ProcessHostSlot process_host_slot;
    // Filled with the host's hooks manager; a default slot is the engine's own no one reads.
    agent_core::hooks::HooksSlot hooks_slot{};
    agent_core::mcp_glue::McpSlot mcp_slot{};
    // Filled with the host's background-agent manager before every run.
    agent_core::subagent_bg::BgAgentSlot bg_agent_slot{};
};

struct HostParts {
    // Copied out of the environment before any thread started.
    agent_store::KeyConfig keys;
    agent_store::OpenSettings store_open;
    std::shared_ptr<agent_core::auth::AuthStore> auth;
    agent_host::session::SessionSettings session;
    // The built-in engine (required).
    std::function<BuiltinEngine(const EngineDeps&)> builtin;
    std::function<std::shared_ptr<ExternalEngine>(const ExternalEngineDeps&)> codex;
    std::function<std::shared_ptr<ExternalEngine>(const ExternalEngineDeps&)> claude_agent;
    agent_core::bg_agent::ManagerSettings bg_agents;
    agent_sandbox::PtyManagerSettings terminals;
    agent_sandbox::ProbeSettings probe;
    EnvLookup env = process_env;
    // The terminal-creation bucket's clock.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    // The browser hosts bound to runs (the run ends and a cancel end them); must outlive the host.
    agent_tools::BrowserHosts* browsers = &agent_tools::BrowserHosts::program();
};

class HostState : public std::enable_shared_from_this<HostState> {
public:
    static constexpr std::size_t kRunQueueCapacity = 100;
    static constexpr std::uint32_t kTerminalBucket = 20;
    static constexpr std::chrono::seconds kTerminalRefill{60};

    // Builds every member in order; only the store can fail ("store: {}"). Call from a thread
    // that is not one of the run time's (the store open blocks).
    static HostResult<std::shared_ptr<HostState>> create(platform::runtime::Runtime& runtime,
                                                         std::filesystem::path data_dir, HostConfig config,
                                                         HostSinks sinks, HostParts parts);
    ~HostState();

    // Runs.
    boost::asio::awaitable<HostResult<void>> run_start(agent_types::RunRequest request, bool background);
    // A request the user sent to run in the background: it becomes a background agent of its
    // own (started by the user, no parent run, so no notice is owed), prepared as a foreground
    // run is (sign-in renewed, the built-in engine's background-agent slot filled, instruction
    // texts resolved). The outer error is the sign-in's or a duplicate run id; the inner one the
    // manager's refusal (no project, an untrusted folder, a failed save).
    using BgStart = mivo::Result<agent_core::bg_agent::BgAgentRecord, agent_core::bg_agent::BgError>;
    boost::asio::awaitable<HostResult<BgStart>> start_background_agent(agent_types::RunRequest request);
    HostResult<void> answer_question(const agent_types::Uuid& run_id, std::string_view tool_call_id,
                                     const std::optional<std::vector<agent_types::AnswerPayload>>& answers,
                                     bool skipped);
    boost::asio::awaitable<HostResult<agent_core::context_snapshot::ContextPreview>> context_preview(
        agent_types::RunRequest request);
    // Holds the conversation against runs (a cancel of the conversation ends the compaction),
    // renews the sign-in for a hosted model, compacts, and gives the conversation back.
    boost::asio::awaitable<HostResult<agent_types::CompactSessionResponse>> compact_session(
        agent_types::CompactSessionRequest request);

    // The runs, background agents and terminals whose folder is `folder` (compared as
    // canonical paths), and the same ended: the agents stopped, the runs cancelled (their end
    // says why), then every process of the terminals ended. What withdraws a folder's trust or
    // closes it ends what still works there. end_work_in counts what it ended, when it ended
    // it: work that finished on its own after work_in counted it is not in the count.
    boost::asio::awaitable<FolderWork> work_in(std::filesystem::path folder) const;
    boost::asio::awaitable<FolderWork> end_work_in(std::filesystem::path folder, WorkEnd why);
    // The workspace id of the person's terminals in `root`, the folder kept so that ending
    // the folder's work finds them whatever text named it.
    platform::crypto::Uuid terminal_workspace_id(const std::filesystem::path& root);

    // Status.
    capabilities::Capabilities capabilities() const;
    // A run is still journaled as running, a background agent is active, or an agent's process
    // is still running.
    boost::asio::awaitable<bool> any_work_running() const;
    // Processes the agents started that have not exited.
    std::size_t live_process_count() const;
    void set_engine_binary(EngineKind engine, std::filesystem::path program);
    std::optional<std::filesystem::path> engine_program(EngineKind engine) const;
    // Where the engine's program was looked for at start (fixed for the program's life).
    const engines::Search& engine_search(EngineKind engine) const;
    bool terminal_rate_try_acquire();

    // Sign-in session.
    boost::asio::awaitable<HostResult<void>> ensure_fresh_session();

    // Events to every view of the user interface; the sink's own failures stay in the sink.
    void emit(std::string_view name, const nlohmann::json& payload) const;
    // Hook items, each object's keys in byte order.
    void emit(std::string_view name, const std::vector<agent_instructions::HookItem>& items) const;

    // MCP servers: the views the settings show, and the link that turns every status change
    // of the manager into an "mcp://changed" event with the server's fresh view.
    const std::shared_ptr<agent_mcp::McpManager>& mcp_manager() const { return mcp_manager_; }
    const std::shared_ptr<mcp::StoreMcpSource>& mcp_source() const { return mcp_source_; }
    // NotFound "That MCP server no longer exists." when neither the store nor the project has it.
    boost::asio::awaitable<HostResult<mcp::McpServerView>> mcp_view_by_id(
        std::string server_id, std::optional<agent_sandbox::PathGuard> project) const;
    // Stored servers by (created_at, id), then a trusted project's.
    boost::asio::awaitable<std::vector<agent_mcp::McpServerConfig>> mcp_all_configs(
        std::optional<agent_sandbox::PathGuard> project) const;
    // The project is the given root when it is not blank, else the open workspace. Never fails.
    boost::asio::awaitable<std::vector<mcp::McpServerView>> mcp_servers_list(std::optional<std::string> project_root) const;
    // Installed once at start-up; holds the host only weakly and never blocks the manager.
    void forward_mcp_changes(boost::asio::any_io_executor executor);

    // The hooks panel's items for a project root (as workspace_for gives it), or for no project.
    boost::asio::awaitable<std::vector<agent_instructions::HookItem>> hook_items(
        std::optional<std::filesystem::path> root) const;

    // Approves (at the file's current fingerprint) or withdraws the approval of one listed
    // project or plugin hooks file, then sends "hooks://changed" and gives the new items.
    // `shown`: the fingerprint the page showed; approving a file whose content has changed
    // since fails (NotAuthorized), so an approval never covers commands nobody saw.
    boost::asio::awaitable<HostResult<std::vector<agent_instructions::HookItem>>> hooks_set_trust(
        std::optional<std::string> project_root, std::string file, bool approve, std::optional<std::string> shown);

    // Orderly end: flush the journal, end every terminal, close the store. Safe to call twice.
    boost::asio::awaitable<void> shut_down();

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path org_dir() const { return data_dir_ / "org"; }
    const HostConfig& config() const { return *config_; }
    workspace::WorkspaceService& workspace() { return workspace_; }
    const std::shared_ptr<agent_sandbox::TrustStore>& trust() const { return trust_; }
    const std::shared_ptr<agent_core::approval::ApprovalWaiter>& approvals() const { return approvals_; }
    const agent_store::StoreActorHandle& store() const { return *store_; }
    // What start-up must tell the user about the store: a database that could not be used
    // was moved aside (where to) and a fresh one made. None on an ordinary start.
    const std::optional<std::string>& store_notice() const { return store_notice_; }
    const std::shared_ptr<agent_host::session::SessionCore>& session_core() const { return session_core_; }
    session::SessionConfig session_config() const;
    const std::shared_ptr<EventSink>& events() const { return sinks_.events; }
    const std::shared_ptr<journal::RunJournal>& journal() const { return journal_; }
    const std::shared_ptr<agent_sandbox::PtyManager>& terminals() const { return terminals_; }
    const std::shared_ptr<agent_core::run_manager::RunManager>& run_manager() const { return run_manager_; }
    agent_tools::BrowserHosts& browsers() const { return *browsers_; }
    const std::shared_ptr<transcripts::TranscriptSink>& transcripts() const { return transcripts_; }
    const std::shared_ptr<agent_core::bg_agent::BgAgentManager>& bg_agents() const { return bg_agents_; }
    const std::shared_ptr<agent_core::helper_tool::HelperCancels>& helper_cancels() const { return helper_cancels_; }
    const std::shared_ptr<agent_tools::ProcessHost>& process_host() const { return process_host_; }
    const std::shared_ptr<const agent_core::hooks::HooksManager>& hooks() const { return hooks_; }

private:
    struct Private {};

public:
    HostState(Private, platform::runtime::Runtime& runtime, std::filesystem::path data_dir, HostConfig config,
              HostSinks sinks);

private:
    boost::asio::awaitable<void> pump(platform::runtime::Channel<agent_types::AgentEvent> queue, agent_types::Uuid run_id);
    boost::asio::awaitable<void> run_task(agent_types::RunRequest request,
                                          platform::runtime::Channel<agent_types::AgentEvent> queue);
    std::shared_ptr<agent_core::engine::AgentEngine> engine_for(agent_types::EngineId id) const;
    struct FoundTerminal {
        std::shared_ptr<agent_sandbox::PtySession> session;
        bool user = false;     // the person's shell, else an agent's process
        bool running = false;  // its shell runs (else only what it left running does)
    };
    struct FoundWork {
        std::vector<agent_types::Uuid> agents;
        std::vector<agent_core::run_manager::ActiveRun> runs;
        std::vector<FoundTerminal> terminals;
    };
    boost::asio::awaitable<FoundWork> find_work(std::filesystem::path folder) const;
    // Ends the terminals side by side (each may take its stop grace); counts into `ended` the
    // ones that still had something running.
    boost::asio::awaitable<void> end_terminals(const std::vector<FoundTerminal>& terminals, FolderWork& ended);
    std::optional<WorkEnd> take_run_end(const agent_types::Uuid& run_id);

    // Every root text a terminal was started for, by the workspace id made of it: an id is
    // made of the text as given, so one folder may have several.
    struct TerminalRoots {
        std::mutex mutex;
        std::map<platform::crypto::Uuid, std::filesystem::path> roots;
        // The workspace id of `root`, the root kept under it.
        platform::crypto::Uuid note(const std::filesystem::path& root);
    };
    std::shared_ptr<TerminalRoots> terminal_roots_ = std::make_shared<TerminalRoots>();
    // Why a run the host cancelled was cancelled, until its end is reported.
    std::mutex run_ends_mutex_;
    std::map<agent_types::Uuid, WorkEnd> run_ends_;

    platform::runtime::Runtime& runtime_;
    std::filesystem::path data_dir_;
    std::shared_ptr<const HostConfig> config_;
    HostSinks sinks_;
    std::shared_ptr<agent_core::approval::ApprovalWaiter> approvals_;
    std::shared_ptr<agent_sandbox::TrustStore> trust_;
    std::optional<agent_store::StoreActorHandle> store_;
    std::optional<std::string> store_notice_;
    std::shared_ptr<agent_host::session::SessionCore> session_core_;
    std::shared_ptr<agent_core::engine::SessionProvider> session_;
    std::shared_ptr<agent_core::engine::AgentEngine> builtin_;
    std::shared_ptr<ExternalEngine> codex_;
    std::shared_ptr<ExternalEngine> claude_agent_;
    std::shared_ptr<agent_mcp::McpManager> mcp_manager_;
    std::shared_ptr<mcp::StoreMcpSource> mcp_source_;
    std::shared_ptr<const agent_core::hooks::HooksManager> hooks_;
    std::shared_ptr<agent_sandbox::PtyManager> terminals_;
    std::shared_ptr<journal::RunJournal> journal_;
    std::shared_ptr<EventingProcessHost> eventing_host_;
    std::shared_ptr<agent_tools::ProcessHost> process_host_;
    std::shared_ptr<agent_core::run_manager::RunManager> run_manager_;
    agent_tools::BrowserHosts* browsers_ = &agent_tools::BrowserHosts::program();
    std::shared_ptr<transcripts::TranscriptSink> transcripts_;
    std::shared_ptr<agent_core::bg_agent::BgAgentManager> bg_agents_;
    agent_core::subagent_bg::BgAgentSlot bg_agent_slot_;
    std::shared_ptr<agent_core::helper_tool::HelperCancels> helper_cancels_;
    workspace::WorkspaceService workspace_;
    agent_sandbox::ProbeSettings probe_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::unique_ptr<platform::runtime::TaskGroup> tasks_;

    // A run id is taken and its journal begun under one lock, so two starts of one id cannot
    // both begin it.
    std::mutex run_start_mutex_;
    mutable std::mutex engine_paths_mutex_;
    std::optional<std::filesystem::path> codex_program_;
    std::optional<std::filesystem::path> claude_agent_program_;
    engines::Search codex_search_;
    engines::Search claude_agent_search_;
    std::mutex bucket_mutex_;
    std::uint32_t bucket_tokens_ = kTerminalBucket;
    std::chrono::steady_clock::time_point bucket_refilled_;
    std::atomic<bool> shut_down_{false};
};

// The stand-in of an engine this build does not carry: every run ends with an Internal run
// error naming it.
std::shared_ptr<ExternalEngine> make_missing_engine(std::string name);

}  // namespace agent_host

#pragma once
// CodexAdapter: the engine "codex". Each run starts the Codex app-server as a child speaking
// JSON-RPC on its standard streams, in a private CODEX_HOME with a one-model catalog. Codex's
// model requests go to the run's model shim (Responses in, chat completions upstream); the
// program's own tools reach it through the run's local tool server, whose gateway applies the
// policy, hooks and approvals. Codex's own shell and patch tools ask the drive first: in a
// workspace-write run every command and patch passes the PreToolUse hooks, the run's policy and,
// when that does not decide, the user; the PostToolUse hooks run once the item has ended.
// In chat, ask and plan runs the kernel's write lock holds Codex and everything it starts
// (platform/process/write_lock.hpp): whatever is approved, nothing but Codex's own run folder
// and the terminals it opens can be written. In every mode Codex and all it starts run inside
// the boundary of an engine's commands (agent_sandbox/command_boundary.hpp), with its run
// folder in sight; where the machine has none, a read-only run lets no command through.
//
// A run, in order: upstream and program checks, sign-in, the run folder, the user's MCP
// servers, the registry, the tool server (plan, agent and build modes), the shim, the
// configuration file naming both endpoints, the child and its client, then the drive: the
// handshake, one thread, one turn, and the event loop until the turn ends, the child goes away
// or the run is cancelled. The child is always stopped before the run returns; the shim, the
// tool server and the run folder go with the run.
//
// One adapter per program, shared by concurrent runs; the program path and the three late-bound
// slots are the only mutable state, each behind its own lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/approval/ask_user_session.hpp"
#include "agent_core/claude_agent/relay.hpp"
#include "agent_core/codex/client.hpp"
#include "agent_core/codex/mapper.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/process_host_slot.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_sandbox/line_session.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_tools/image.hpp"
#include "agent_tools/process_tools.hpp"
#include "agent_tools/registry.hpp"

namespace agent_core::codex::shim {
class ReplacedOutputs;
class ServedTokens;
}  // namespace agent_core::codex::shim

namespace agent_core::codex {

namespace shim {
class Shim;
struct UpstreamFailure;
}  // namespace shim

inline constexpr std::string_view kNotInstalled =
    "Codex isn't installed yet. Set it up from Settings, or switch the coding engine to Vask.";
inline constexpr std::string_view kNoSessionId = "Codex did not return a session id";
inline constexpr std::string_view kDebugLogName = "codex-debug.log";

struct CodexConfig {
    std::filesystem::path program;    // the resolved program, or the bare name when none was found
    std::filesystem::path runs_root;  // "<data>/codex-runs"; the shim's debug log lives here too
    bool debug_log = false;           // MIVO_CODEX_DEBUG was set (not to "0")
};

// Time limits and test seams; the defaults are the program's.
struct CodexSettings {
    std::chrono::steady_clock::duration approval_limit = approval::kApprovalWaitLimit;
    std::chrono::steady_clock::duration question_limit = approval::kQuestionWaitLimit;
    std::chrono::steady_clock::duration request_limit = std::chrono::seconds(30);    // initialize, thread, turn
    std::chrono::steady_clock::duration interrupt_limit = std::chrono::seconds(2);  // turn/interrupt
    claude_agent::relay::StallLimits stall_limits{};
    agent_sandbox::SessionTimings session{};
    std::optional<std::string> ca_bundle;  // certificate authorities the shim trusts instead of the system's
    boost::asio::thread_pool* blocking_pool = nullptr;
    // Where Codex may write in a chat, ask or plan run besides its own folder (a stand-in
    // program's records in tests); nowhere else.
    std::vector<std::filesystem::path> locked_writable;
};

// The program's tools offered to Codex through the local tool server: progress_note, the two
// index tools, the browser tools, then (when given) the terminal tools, remember, ask_user and
// generate_image. None of the program's file, edit, search or shell tools: Codex has its own.
agent_tools::ToolRegistry build_mcp_registry(std::shared_ptr<agent_tools::ProcessHost> host, std::string_view run_id,
                                             std::optional<std::vector<std::string>> rules, bool questions,
                                             std::shared_ptr<agent_tools::ImageBackend> images);
// The same, then the user's MCP servers' tools of the run (the set is consumed).
std::shared_ptr<const agent_tools::ToolRegistry> mcp_registry_ext(std::shared_ptr<agent_tools::ProcessHost> host,
                                                                  std::string_view run_id,
                                                                  std::optional<std::vector<std::string>> rules,
                                                                  bool questions,
                                                                  std::shared_ptr<agent_tools::ImageBackend> images,
                                                                  std::unique_ptr<policy_glue::McpRunSet> mcp_tools);
// The definitions the run's mode sees of that registry (without the image tool); none in the
// chat and ask modes. For the context accounting only.
std::vector<agent_types::ToolDefinition> mcp_tool_definitions(std::shared_ptr<agent_tools::ProcessHost> host,
                                                               std::string_view run_id, agent_types::RunMode mode,
                                                               std::optional<std::vector<std::string>> rules,
                                                               bool questions);

// The run's error for a turn that failed: the shim's kept upstream failure when it has one (in
// the words every engine uses, naming `gateway`, the address the person set up; empty for a
// local model), else ProviderError `fallback`.
agent_types::AgentError failure(std::optional<shim::UpstreamFailure> kept, std::string_view fallback,
                                std::string_view gateway);

class CodexAdapter final : public engine::AgentEngine {
public:
    CodexAdapter(CodexConfig config, std::shared_ptr<approval::ApprovalWaiter> approvals,
                 std::shared_ptr<agent_sandbox::TrustStore> trust, std::shared_ptr<engine::SessionProvider> session,
                 CodexSettings settings = {});

    void set_binary(std::filesystem::path program);
    std::filesystem::path current_binary() const;

    engine::ProcessHostSlot process_host_slot() const { return processes_; }
    mcp_glue::McpSlot mcp_slot() const { return mcp_; }
    hooks::HooksSlot hooks_slot() const { return hooks_; }

    engine::RunTask run_stream(engine::RunRequest request, engine::EventSender events,
                               platform::runtime::CancellationToken cancel) override;
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<context_snapshot::ContextPreview>> context_preview(
        const engine::RunRequest& request) override;
    engine::EngineFlags capabilities() const override { return {true, false, false}; }
    boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> ready_to_run(
        const engine::RunRequest& request) override;

    engine::RunTask run_with_hooks(engine::RunRequest request, engine::EventSender events,
                                   platform::runtime::CancellationToken cancel, std::shared_ptr<hooks::HookRunner> hooks);

    // What the drive is told about the run.
    struct DriveFlags {
        bool trusted = false;    // the workspace exists and is trusted
        bool tools = false;      // the local tool server runs and the mode is agent or build
        bool questions = false;  // the mode is plan, agent or build and questions are allowed
        bool images = false;     // the image tool is offered
        bool has_workspace = false;
        // The run's route tokens (the shim's, the tool server's): kept out of the errors the
        // run ends with, which quote Codex's own words.
        std::vector<std::string> route_tokens;
        // Codex's configuration, which names the routes with their tokens: removed once the
        // session has opened (Codex has read it by then), so that no command Codex runs finds them.
        std::filesystem::path config;
        std::string gateway;  // the model gateway as the person set it up; empty for a local model
        // Where a declined call's reason goes for the shim to tell the model; none: Codex's own words.
        std::shared_ptr<shim::ReplacedOutputs> replaced;
        // The replies the shim served; none: only what Codex reports is priced.
        std::shared_ptr<shim::ServedTokens> served;
        // The run's requests and tool calls under its limits; none: no limits.
        std::shared_ptr<engine::RequestBudget> requests;
        // A chat, ask or plan run without the kernel's write lock or without the boundary of an
        // engine's commands (the machine has neither): no command runs in it.
        bool commands_unlocked = false;
        // The run's priced token totals, which the shim raises as each reply ends; none: the
        // mapper's own.
        std::shared_ptr<RunTotals> totals;
    };
    // The JSON-RPC conversation of one run, from the handshake to the end of its one turn.
    engine::RunTask drive(std::filesystem::path cwd, std::string sandbox, std::shared_ptr<hooks::HookRunner> hooks,
                          const engine::RunRequest& request, std::shared_ptr<RpcClient> client,
                          IncomingQueue& incoming, shim::Shim& shim, engine::EventSender& events,
                          const platform::runtime::CancellationToken& cancel, DriveFlags flags);

private:
    struct Drive;
    boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> answer(Drive& drive, Incoming request);

    CodexConfig config_;
    mutable std::mutex binary_mutex_;
    std::filesystem::path binary_;
    std::shared_ptr<agent_sandbox::TrustStore> trust_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_;
    std::shared_ptr<engine::SessionProvider> session_;
    engine::ProcessHostSlot processes_;
    mcp_glue::McpSlot mcp_;
    hooks::HooksSlot hooks_;
    CodexSettings settings_;
};

}  // namespace agent_core::codex

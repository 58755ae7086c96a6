#pragma once
// ClaudeAgentAdapter: the engine "claude-code". Each run starts the Claude Agent program as a
// child speaking stream-json, with its own tools switched off: every tool call reaches the
// program's tools through the run's local tool server (policy, hooks, approvals, budget), and
// every model request goes through the run's model relay (the child holds no credential).
//
// A run, in order: upstream and program checks, sign-in, policy, the user's MCP servers, the
// registry, the tool server, the private run folder, the relay, the child (the turn on its
// stdin), then the drive over its output until the "result" line, the end of its output or the
// run's cancellation. The child is always stopped before the run returns, and the relay, the
// run folder and the tool server go with the run. Before any model output the child's "init"
// line must show only the program's own tools ("mcp__mivo__*"), or the run is stopped.
//
// One adapter per program, shared by concurrent runs; the program path and the three late-bound
// slots are the only mutable state, each behind its own lock.

#include <chrono>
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
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/process_host_slot.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_sandbox/line_session.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_tools/registry.hpp"

namespace agent_core::claude_agent {

struct AdapterConfig {
    std::filesystem::path program;    // the resolved program, or the bare name when none was found
    std::filesystem::path runs_root;  // "<data>/claude-agent-runs"
};

// Time limits and test seams; the defaults are the program's.
struct AdapterSettings {
    std::chrono::steady_clock::duration approval_limit = approval::kApprovalWaitLimit;
    std::chrono::steady_clock::duration question_limit = approval::kQuestionWaitLimit;
    relay::StallLimits stall_limits{};
    agent_sandbox::SessionTimings session{};
    std::optional<std::string> relay_ca_bundle;  // certificate authorities the relay trusts instead of the system's
    boost::asio::thread_pool* blocking_pool = nullptr;
};

// Why the reading of the child's output ended without a result.
struct DriveError {
    enum class Kind { Cancelled, Failed, Exited, OwnTools };
    Kind kind = Kind::Exited;
    std::string text;  // Failed: the child's failure text
};

inline constexpr std::string_view kOwnToolsText = "Claude Agent offered tools of its own, so the run was stopped.";

// The sum of a message's usage counts, or none (no usage, or a sum of 0).
std::optional<std::uint64_t> assistant_context_tokens(const nlohmann::json* usage);

// Whether an "init" line shows only the program's own server and tools.
bool init_line_is_ours(const nlohmann::json& line);

// The run's error for a drive that ended without a result; a failure the model server sent is
// said as one of `gateway` (the address the run was set up with) when it is given.
agent_types::AgentError failure(std::optional<relay::UpstreamFailure> kept, std::string_view stderr_tail,
                                const DriveError& error, std::string_view gateway = {});

class ClaudeAgentAdapter final : public engine::AgentEngine {
public:
    ClaudeAgentAdapter(AdapterConfig config, std::shared_ptr<approval::ApprovalWaiter> approvals,
                       std::shared_ptr<agent_sandbox::TrustStore> trust, std::shared_ptr<engine::SessionProvider> session,
                       AdapterSettings settings = {});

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
    engine::EngineFlags capabilities() const override { return {true, true, false}; }
    boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> ready_to_run(
        const engine::RunRequest& request) override;

    engine::RunTask run_with_hooks(engine::RunRequest request, engine::EventSender events,
                                   platform::runtime::CancellationToken cancel, std::shared_ptr<hooks::HookRunner> hooks);

private:
    AdapterConfig config_;
    mutable std::mutex binary_mutex_;
    std::filesystem::path binary_;
    std::shared_ptr<agent_sandbox::TrustStore> trust_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_;
    std::shared_ptr<engine::SessionProvider> session_;
    std::shared_ptr<const agent_tools::ToolRegistry> registry_;
    engine::ProcessHostSlot processes_;
    mcp_glue::McpSlot mcp_;
    hooks::HooksSlot hooks_;
    AdapterSettings settings_;
};

}  // namespace agent_core::claude_agent

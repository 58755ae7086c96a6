#pragma once
// QuarleAdapter: the built-in engine "Vask" behind the program's engine interface. For one run
// it prepares the workspace, the tools offered in the run's mode (image generation added for a
// hosted run that has the image service; without the write and command tools in an untrusted
// project, without the command tools in plan mode), the system prompt,
// the context accounting, the hosted model provider and the permission bridge; runs the agent
// loop; and turns every loop event into run events on the run's queue, with a "context_usage"
// after each model turn and compaction. The run ends with the loop's final event (its
// "run_complete" is sent first), a mapped error, or RunCancelled once the run's token is
// cancelled (checked before every event). The loop is stopped only through a child of the run's
// token.
//
// Around the run, the RunStart and RunEnd hooks of the hooks slot's manager. A local run stops
// after three failed tool calls in a row (small models often cannot use the tools).
//
// One adapter for the program, shared; runs may overlap. The host fills four slots once it has
// their components: the process host, the MCP manager, the hooks manager and the background
// agents; a run reads each slot when it needs it, and an empty slot means the component is not
// there for that run. The helper tool ("agent", also offered as "delegate") comes from a
// factory in the settings; without one a run offers no helpers. The context preview goes
// through the same preparation without side effects (no MCP, image tool, provider or event).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/process_host_slot.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_core/engine/vendor.hpp"
#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/mcp_glue/mcp_glue.hpp"
#include "agent_core/quarle_bridge/bridge.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/subagent_bg/bg_agent_slot.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_tools/registry.hpp"
#include "platform/http/client.hpp"
#include "quarle_agent/agent.hpp"

namespace agent_core::quarle_adapter {

// The background-agent manager as a run sees it (the agent and status tools reach it).
using subagent_bg::BgAgents;
using subagent_bg::BgAgentSlot;

struct HelperLimits {
    std::uint32_t concurrent = 3;  // helpers running at the same time
    std::uint32_t per_run = 6;     // helpers a run may start
    std::uint32_t max_turns = 20;  // model turns of one helper
    std::uint32_t nesting = 1;     // 1: a helper cannot start helpers
    friend bool operator==(const HelperLimits&, const HelperLimits&) = default;
};

// What a run's helper tool is made of: a fresh provider per helper (the run's vendor, model,
// gateway and session), the helpers' read-only tools over the run's context, the limits, and
// the call id of a helper call among the run's grants.
struct HelperParts {
    std::function<std::shared_ptr<quarle_types::Provider>()> provider_factory;  // null when it cannot be built
    std::function<std::vector<std::unique_ptr<quarle_tools::Tool>>()> tools_factory;
    std::string model;
    HelperLimits limits;
    platform::crypto::Uuid run_id;
    std::optional<engine::EventSender> events;  // a sender on the run's queue
    platform::runtime::CancellationToken cancel;
    std::shared_ptr<result_budget::ResultBudget> result_budget;
    std::function<std::optional<std::string>(const nlohmann::json& input)> call_id_lookup;
    std::shared_ptr<BgAgents> background;  // null: no background helpers
    std::shared_ptr<const agent_types::RunRequest> request;
};

// Makes the run's helper tools over one shared state, in the order they are offered ("delegate",
// then "agent"); none when it cannot.
using HelperToolFactory = std::function<std::vector<std::shared_ptr<quarle_tools::Tool>>(HelperParts)>;

// The tools a helper may use: read-only, and only these.
inline constexpr std::string_view kHelperToolNames[] = {"grep", "glob", "list_dir", "repo_map", "read_file", "symbol_search"};

inline constexpr const char* kBackgroundAgentsText =
    "The `agent` tool can run a sub agent in the foreground or in the background. Foreground (default): you WAIT for "
    "the answer in the same turn; use it to look something up or get a plan that your next step needs. Background "
    "(`run_in_background: true`): it starts at once, returns an `agent_id`, and keeps working while you carry on; use "
    "it for a long, independent job the person would want to leave running, or several independent jobs at once. "
    "`subagent_type` `general` (it may edit files and run commands, through the normal approvals) is only available "
    "in the background; `explore` and `plan` are read-only. A background agent has none of your conversation: give "
    "it a complete `prompt` and any `context`. Never give it files you are changing yourself. Do not wait or poll for "
    "it: its result arrives on a later tool result (background_agent_notices), and `bg_agent_status` shows where it "
    "stands. At most 4 per run, 5 run at once, the rest queue. It cannot start agents of its own. When a background "
    "agent's result arrives, report what it found to the user and do not start new work the user did not ask for.";

struct AdapterSettings {
    quarle_agent::LoopSettings loop;
    std::chrono::steady_clock::duration approval_limit = std::chrono::seconds(600);
    // The model requests' HTTP client (tests trust their CA with it); a default one otherwise.
    std::optional<platform::http::Client> client;
    // Where the tools' file work runs; null: on the run's own threads.
    boost::asio::thread_pool* blocking_pool = nullptr;
    // Time limits of the run's hooks (tests shorten them).
    hooks::HookSettings hooks;
    // The helper tool; none: runs offer no helpers.
    HelperToolFactory helper_tool;
    // A model provider every run uses in place of the one its request names (benchmarks).
    std::shared_ptr<quarle_types::Provider> provider;
};

class QuarleAdapter final : public engine::AgentEngine {
public:
    QuarleAdapter(std::shared_ptr<const agent_tools::ToolRegistry> tools,
                  std::shared_ptr<approval::ApprovalWaiter> approvals, std::shared_ptr<agent_sandbox::TrustStore> trust,
                  std::shared_ptr<engine::SessionProvider> session, AdapterSettings settings = {});

    engine::RunTask run_stream(engine::RunRequest request, engine::EventSender events,
                               platform::runtime::CancellationToken cancel) override;
    std::vector<agent_types::ToolDefinition> tool_definitions() override;
    boost::asio::awaitable<std::optional<context_snapshot::ContextPreview>> context_preview(
        const engine::RunRequest& request) override;
    engine::EngineFlags capabilities() const override { return {true, true, true}; }
    boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> ready_to_run(
        const engine::RunRequest& request) override;

    // The slots the host fills; copies share them.
    engine::ProcessHostSlot process_host_slot() const { return process_hosts_; }
    mcp_glue::McpSlot mcp_slot() const { return mcp_; }
    BgAgentSlot bg_agent_slot() const { return bg_agents_; }
    hooks::HooksSlot hooks_slot() const { return hooks_; }

    // The parts of the run's helper tool (vendor, model and gateway of the run's provider).
    HelperParts delegate_tool(engine::Vendor vendor, const agent_types::RunRequest& request, std::string proxy_base,
                              const std::shared_ptr<quarle_bridge::RunContext>& context,
                              const std::vector<agent_types::ToolDefinition>& definitions) const;

private:
    engine::RunTask run(engine::RunRequest request, engine::EventSender events, platform::runtime::CancellationToken cancel);
    engine::RunTask run_with_hooks(engine::RunRequest request, engine::EventSender events,
                                   platform::runtime::CancellationToken cancel, std::shared_ptr<hooks::HookRunner> hooks);

    std::shared_ptr<const agent_tools::ToolRegistry> tools_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_;
    std::shared_ptr<agent_sandbox::TrustStore> trust_;
    std::shared_ptr<engine::SessionProvider> session_;
    AdapterSettings settings_;
    engine::ProcessHostSlot process_hosts_;
    mcp_glue::McpSlot mcp_;
    BgAgentSlot bg_agents_;
    hooks::HooksSlot hooks_;
};

}  // namespace agent_core::quarle_adapter

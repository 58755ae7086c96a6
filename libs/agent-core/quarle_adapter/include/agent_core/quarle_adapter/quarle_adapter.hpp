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
// One adapter for the program, shared; runs may overlap. Not built yet: the local model
// provider, the MCP, hooks and background-agent slots, the helper tool. The context preview goes
// through the same preparation without side effects (no image tool, no provider, no event).

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_tools/registry.hpp"
#include "platform/http/client.hpp"
#include "quarle_agent/agent.hpp"

namespace agent_core::quarle_adapter {

struct AdapterSettings {
    quarle_agent::LoopSettings loop;
    std::chrono::steady_clock::duration approval_limit = std::chrono::seconds(600);
    // The model requests' HTTP client (tests trust their CA with it); a default one otherwise.
    std::optional<platform::http::Client> client;
    // Where the tools' file work runs; null: on the run's own threads.
    boost::asio::thread_pool* blocking_pool = nullptr;
};

inline constexpr const char* kNoProxy = "the Vask engine was started without a proxy URL for the model";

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

private:
    engine::RunTask run(engine::RunRequest request, engine::EventSender events, platform::runtime::CancellationToken cancel);

    std::shared_ptr<const agent_tools::ToolRegistry> tools_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_;
    std::shared_ptr<agent_sandbox::TrustStore> trust_;
    std::shared_ptr<engine::SessionProvider> session_;
    AdapterSettings settings_;
};

}  // namespace agent_core::quarle_adapter

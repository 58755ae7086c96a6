#pragma once
// AgentEngine: what every coding engine (the built-in one and the two external programs)
// offers the run manager and the host. An engine is shared (the manager and the host hold
// it by shared_ptr) and its operations may be called from any run-time thread, for several
// runs at once.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_core/context_snapshot/snapshot.hpp"
#include "agent_types/errors.hpp"
#include "agent_types/events.hpp"
#include "agent_types/requests.hpp"
#include "agent_types/run_outcome.hpp"
#include "agent_types/tool_definition.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"

namespace agent_core::engine {

using agent_types::AgentError;
using agent_types::AgentEvent;
using agent_types::RunOutcome;
using agent_types::RunRequest;

// The sending side of a run's bounded event queue. Sends wait for room; a send on a closed
// queue fails and the run goes on.
using EventSender = platform::runtime::Channel<AgentEvent>;
// The capacity of every run's event queue, the caller's and the supervisor's inner one.
inline constexpr std::size_t kRunEventQueueCapacity = 256;

using RunResult = mivo::Result<RunOutcome, AgentError>;
// One run, as an engine hands it out: lazy, so nothing of the run starts before it is awaited.
using RunTask = boost::asio::awaitable<RunResult>;

// Fixed per engine: the built-in engine has all three, Codex only streaming, Claude Agent
// streaming and program tools.
struct EngineFlags {
    bool streaming = false;
    bool program_tools = false;
    bool helper_agents = false;

    bool operator==(const EngineFlags&) const = default;
};

class AgentEngine {
public:
    virtual ~AgentEngine() = default;

    // Carries out the whole run, sending every event of it to `events`, and ends soon after
    // `cancel` is cancelled. The engine ends its own stream with "run_complete" or
    // "run_error"; the run manager has already sent the run's "meta" event.
    virtual RunTask run_stream(RunRequest request, EventSender events, platform::runtime::CancellationToken cancel) = 0;

    // The tools the engine itself offers a model (mode "agent"); the external engines offer none.
    virtual std::vector<agent_types::ToolDefinition> tool_definitions() = 0;

    // What the engine would put into the model's context for `request`, or none when the
    // engine cannot tell. Sends nothing and starts nothing that outlives the call.
    virtual boost::asio::awaitable<std::optional<context_snapshot::ContextPreview>> context_preview(
        const RunRequest& request) = 0;

    virtual EngineFlags capabilities() const = 0;

    // What the run must have before the engine asks its model (a gateway, a signed-in account):
    // checked before the run starts, so a start that would fail there is refused instead. Sends
    // nothing and starts nothing.
    virtual boost::asio::awaitable<mivo::Result<void, AgentError>> ready_to_run(const RunRequest& /*request*/) {
        co_return mivo::Result<void, AgentError>{};
    }
};

}  // namespace agent_core::engine

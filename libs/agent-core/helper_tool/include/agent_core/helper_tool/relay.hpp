#pragma once
// The helper step relay: the child agent's event callback puts each tool start and end (and
// each model reply's cost) into an unbounded queue without waiting; one task per helper turns
// them into the parent run's "subagent_step" and "cost_update" events and keeps a small record
// of the first 60 tool calls (and a count of all) for the wrap-up prompt and the fallback
// summary. Every tool call sends its running step, the ones past the 60th too, so the parent's
// limits count a helper's work as it happens; its cost goes out as it is spent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/channel.hpp"
#include "quarle_agent/agent.hpp"

namespace agent_core::helper_tool {

using platform::crypto::Uuid;

struct StepStart {
    std::uint64_t time = 0;
    nlohmann::json input;
    std::string id;
    std::string name;
};
struct StepEnd {
    bool error = false;
    std::uint64_t time = 0;
    std::string id;
    std::string name;
    std::string result;
};
using StepMsg = std::variant<StepStart, StepEnd, quarle_agent::event::Cost>;
using StepQueue = platform::runtime::UnboundedQueue<StepMsg>;

struct StepRecord {
    std::string tool;
    std::string summary;
    std::string preview;
    bool error = false;
};

struct Steps {
    static constexpr std::size_t kMaxRecords = 60;
    std::vector<StepRecord> records;
    std::uint32_t total = 0;
    // The child's usage already sent as "cost_update" (cumulative figures).
    quarle_adapter::UsageTotals forwarded;
};

// Milliseconds since the Unix epoch: 0 before it, saturated.
std::uint64_t now_ms();
// The text when it has at most n characters, else its first n and "…".
std::string clip(std::string_view text, std::size_t n);
// One line of at most 200 characters naming what a call was asked to do.
std::string args_summary(std::string_view tool, const nlohmann::json& args);
// At most 2048 bytes, cut on a character boundary with "…".
std::string preview_of(std::string_view result);

agent_types::AgentEvent step_event(const Uuid& run_id, const Uuid& helper_id, std::string step_id, std::string tool,
                                   std::string summary, std::string status, std::optional<std::string> preview,
                                   std::optional<std::uint64_t> started_at, std::optional<std::uint64_t> ended_at);

// The child agent's event callback: never waits.
quarle_agent::EventCallback relay_step(StepQueue queue);
// Runs until the queue is closed and drained.
boost::asio::awaitable<Steps> forward_steps(StepQueue queue, engine::EventSender events, Uuid run_id, Uuid helper_id);

}  // namespace agent_core::helper_tool

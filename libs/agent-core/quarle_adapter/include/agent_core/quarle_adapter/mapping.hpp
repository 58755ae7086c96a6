#pragma once
// The built-in engine's events and errors in the program's words. map_event turns one loop
// event into at most one run event (the tool's "tool_start" comes from the permission bridge,
// the loop's error ends the run through map_provider_error instead); map_provider_error reads
// an engine or provider failure text into a run error. Neither fails: counters that do not fit
// are saturated, negative differences floored at 0, a result that is not JSON wrapped.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_core/engine/gateway_failure.hpp"
#include "agent_types/errors.hpp"
#include "agent_types/events.hpp"
#include "quarle_agent/events.hpp"

namespace agent_core::quarle_adapter {

// The engine's last cumulative figures, so each "cost_update" carries only what was added.
struct UsageTotals {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    double cost = 0;
};

std::optional<agent_types::AgentEvent> map_event(quarle_agent::AgentEvent&& event, const agent_types::Uuid& run_id,
                                                 UsageTotals& totals);

agent_types::AgentError map_provider_error(std::string_view text);
// As map_provider_error, for a run whose model requests go to the model gateway at `gateway`
// (the address the person set up): a failed reply, or a request nothing answered, reads as
// gateway_error says.
agent_types::AgentError map_gateway_error(std::string_view text, std::string_view gateway);
// The shared words of a model server's failure (engine/gateway_failure.hpp).
using engine::gateway_answer;
using engine::gateway_error;
using engine::readable_failure;

// Whether the run's final reply holds nothing: it ended the turn with neither a text that is not
// blank nor a tool call (reasoning alone is no answer). Such a run ends with kEmptyResponse.
bool is_empty_answer(const quarle_agent::AgentOutput& output);

// US dollars to micros: halves away from zero, negative and NaN as 0, saturated.
std::uint64_t usd_micros(double dollars);
// Saturated to 4294967295.
std::uint32_t saturate_u32(std::uint64_t value);

}  // namespace agent_core::quarle_adapter

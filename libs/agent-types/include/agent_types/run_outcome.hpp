#pragma once
// The successful result of a run, as the engines return it to the run manager and the run
// manager to the host.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/crypto/uuid.hpp"

namespace agent_types {

// How a run ended. The values are the byte the engines set: the built-in engine writes 8
// for a normal finish.
enum class RunEnding : std::uint8_t {
    Finished = 8,       // ended normally
    LimitReached = 9,   // set only by the run manager after a limit stop
    Stopped = 10,       // stopped: ends the run's browser session as stopped
};

// The ending stored in `byte`, or none for a value that names no ending.
std::optional<RunEnding> run_ending_from_byte(std::uint8_t byte);

struct RunOutcome {
    platform::crypto::Uuid run_id;
    std::uint64_t cost_usd_micros = 0;
    std::uint32_t tokens = 0;  // saturates at the 32-bit maximum (see saturate_tokens)
    // The external engines leave it absent.
    std::optional<RunEnding> ending;
    // The tool calls that ran, as the supervisor of a run under limits counted them (calls
    // refused at the limit left out); absent for a run without limits.
    std::optional<std::uint32_t> tool_calls = std::nullopt;

    static std::uint32_t saturate_tokens(std::uint64_t count) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    }
    bool stopped() const { return ending == RunEnding::Stopped; }

    bool operator==(const RunOutcome&) const = default;
};

}  // namespace agent_types

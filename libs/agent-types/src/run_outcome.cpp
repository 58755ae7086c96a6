/*
 * Turns a raw byte back into a RunEnding, and gives nullopt for a byte that matches none of the
 * listed endings.
 */
#include "agent_types/run_outcome.hpp"

namespace agent_types {

std::optional<RunEnding> run_ending_from_byte(std::uint8_t byte) {
    // A bare cast would let unknown bytes through as endings. A new RunEnding needs its own case
    // here, or it reads as nullopt.
    switch (byte) {
        case static_cast<std::uint8_t>(RunEnding::Finished): return RunEnding::Finished;
        case static_cast<std::uint8_t>(RunEnding::LimitReached): return RunEnding::LimitReached;
        case static_cast<std::uint8_t>(RunEnding::Stopped): return RunEnding::Stopped;
        default: return std::nullopt;
    }
}

}  // namespace agent_types

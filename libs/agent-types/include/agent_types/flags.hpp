#pragma once
// Feature flags: the known keys with their defaults, the cached state of each flag, and the
// snapshot that the desktop resolves into the effective value of every known flag.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace agent_types {

enum class FlagKey : std::uint8_t { PromptCaching, AgentTerminal, ContextMeter, QuarleEngine, Checkpoints };

inline constexpr std::array<FlagKey, 5> kAllFlagKeys = {FlagKey::PromptCaching, FlagKey::AgentTerminal,
                                                        FlagKey::ContextMeter, FlagKey::QuarleEngine,
                                                        FlagKey::Checkpoints};

// "prompt_caching", "agent_terminal", "context_meter", "quarle_engine", "checkpoints".
std::string_view key_text(FlagKey key);
// The value when the snapshot holds no state for the key: on, except "quarle_engine".
bool default_enabled(FlagKey key);

struct FlagState {
    bool enabled = false;
    bool killed = false;  // kill switch: forces the flag off

    bool operator==(const FlagState&) const = default;
};

struct FlagSnapshot {
    std::string version;
    std::map<std::string, FlagState> states;  // by key text; unknown keys are ignored
    std::int64_t fetched_at = 0;              // whole seconds since the Unix epoch

    bool is_enabled(FlagKey key) const;
    // The five known key texts with their is_enabled value.
    std::map<std::string, bool> resolved() const;

    bool operator==(const FlagSnapshot&) const = default;
};

}  // namespace agent_types

/*
 * Decides whether a flag is on: a stored state in the snapshot is used when its text key is found,
 * otherwise the built-in default, and resolved() runs that same check for each key in
 * kAllFlagKeys.
 */
#include "agent_types/flags.hpp"

namespace agent_types {

std::string_view key_text(FlagKey key) {
    switch (key) {
        case FlagKey::PromptCaching: return "prompt_caching";
        case FlagKey::AgentTerminal: return "agent_terminal";
        case FlagKey::ContextMeter: return "context_meter";
        case FlagKey::QuarleEngine: return "quarle_engine";
        case FlagKey::Checkpoints: return "checkpoints";
    }
    return "";
}

bool default_enabled(FlagKey key) { return key != FlagKey::QuarleEngine; }

bool FlagSnapshot::is_enabled(FlagKey key) const {
    auto it = states.find(std::string(key_text(key)));
    if (it == states.end()) return default_enabled(key);
    // A killed entry stays off even when enabled is true.
    return !it->second.killed && it->second.enabled;
}

std::map<std::string, bool> FlagSnapshot::resolved() const {
    std::map<std::string, bool> out;
    for (FlagKey key : kAllFlagKeys) out.emplace(key_text(key), is_enabled(key));
    return out;
}

}  // namespace agent_types

/*
 * Converts trust decisions to and from text, and derives a server's present trust from its stored
 * row and current fingerprint.
 */
#include "agent_mcp/trust.hpp"

namespace agent_mcp {

std::string_view to_string(TrustDecision decision) {
    switch (decision) {
    case TrustDecision::Undecided: return "";
    case TrustDecision::Deny: return "deny";
    case TrustDecision::AskEach: return "ask_each";
    case TrustDecision::AllowTools: return "allow_tools";
    }
    return "";
}

// Undecided does not survive a round trip: its text is empty, which gives nullopt here like any
// unknown text.
std::optional<TrustDecision> parse_trust_decision(std::string_view text) {
    if (text == "deny") return TrustDecision::Deny;
    if (text == "ask_each") return TrustDecision::AskEach;
    if (text == "allow_tools") return TrustDecision::AllowTools;
    return std::nullopt;
}

namespace trust {

TrustState evaluate(std::string_view fingerprint, const std::optional<StoredTrust>& stored) {
    TrustState state;
    state.fingerprint = std::string(fingerprint);
    if (!stored) return state;
    // A decision holds for one fingerprint only. On a mismatch the stored decision and overrides
    // are left out and changed is set; with no row at all, changed is not set here.
    if (stored->fingerprint != fingerprint) {
        state.changed = true;
        return state;
    }
    state.decision = stored->decision;
    state.tool_overrides = stored->tool_overrides;
    state.trusted_at = stored->trusted_at;
    return state;
}

}  // namespace trust
}  // namespace agent_mcp

#pragma once
// The user's trust in a server, stored per server id against a configuration fingerprint, and
// the trust that applies now: a decision made for another fingerprint no longer counts.
// Plain values and a pure function.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tools/tool.hpp"

namespace agent_mcp {

// AskEach and AllowTools let the server run; AllowTools also marks its tools as trusted.
enum class TrustDecision : std::uint8_t { Undecided, Deny, AskEach, AllowTools };

// The stored texts "deny", "ask_each", "allow_tools"; "" for Undecided (never stored).
std::string_view to_string(TrustDecision decision);
// The decision of a stored text; nothing for any other text.
std::optional<TrustDecision> parse_trust_decision(std::string_view text);

using ToolOverrides = std::map<std::string, agent_tools::ToolOverride>;

struct StoredTrust {
    std::string fingerprint;
    ToolOverrides tool_overrides;  // by the tool's own name on the server
    std::int64_t trusted_at = 0;   // milliseconds since the Unix epoch
    TrustDecision decision = TrustDecision::Deny;

    friend bool operator==(const StoredTrust&, const StoredTrust&) = default;
};

struct TrustState {
    std::optional<std::int64_t> trusted_at;
    std::string fingerprint;  // the current one
    ToolOverrides tool_overrides;
    bool changed = false;  // a decision exists, but for another fingerprint
    TrustDecision decision = TrustDecision::Undecided;

    friend bool operator==(const TrustState&, const TrustState&) = default;
};

namespace trust {

TrustState evaluate(std::string_view fingerprint, const std::optional<StoredTrust>& stored);

}  // namespace trust
}  // namespace agent_mcp

#pragma once
// The policy vocabulary: the class of a tool call, its risk, the decision on it and the scope
// of a grant. Tools declare their class and base risk in these words, the policy engine
// decides in them, and the grant store and audit log write their names. The ordinals are
// stable (stored and compared); RiskClassification and GrantScope compare by them, so
// `risk >= RiskClassification::Critical` and `std::min(scope, cap)` mean what they say.

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_policy {

enum class ToolClass : std::uint8_t { Read, Write, Execute, Network, Mcp, WriteOutsideWorkspace };
enum class Decision : std::uint8_t { Allow, NeedsApproval, Deny };
enum class RiskClassification : std::uint8_t { Low, Medium, Elevated, Critical, Forbidden };
enum class GrantScope : std::uint8_t { Once, Run, Session, Always };

// The names exactly as the enumerators are spelled ("WriteOutsideWorkspace", "NeedsApproval").
std::string_view to_string(ToolClass value);
std::string_view to_string(Decision value);
std::string_view to_string(RiskClassification value);
std::string_view to_string(GrantScope value);

// The inverse of to_string: exact, case-sensitive names; anything else gives none.
std::optional<ToolClass> tool_class_from_string(std::string_view text);
std::optional<Decision> decision_from_string(std::string_view text);
std::optional<RiskClassification> risk_from_string(std::string_view text);
std::optional<GrantScope> grant_scope_from_string(std::string_view text);

// The lower-case form the grant table stores a scope in: "once", "run", "session", "always".
std::string_view grant_scope_storage_name(GrantScope scope);
std::optional<GrantScope> grant_scope_from_storage_name(std::string_view text);

}  // namespace agent_policy

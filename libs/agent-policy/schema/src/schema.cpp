/*
 * Converts the policy enums to their names and back through constant tables indexed by ordinal.
 * Writing picks a name by position and parsing searches the same table, so the two directions
 * cannot disagree. Grant scopes have a second, lower-case table for storage.
 */
#include "agent_policy/schema.hpp"

#include <array>
#include <cstddef>

namespace agent_policy {
namespace {

// The order must follow the enumerators: moving a name changes what it reads back as. An array
// size larger than the list would leave empty entries, which empty text would then match.
constexpr std::array<std::string_view, 6> kToolClassNames{"Read",    "Write", "Execute",
                                                          "Network", "Mcp",   "WriteOutsideWorkspace"};
constexpr std::array<std::string_view, 3> kDecisionNames{"Allow", "NeedsApproval", "Deny"};
constexpr std::array<std::string_view, 5> kRiskNames{"Low", "Medium", "Elevated", "Critical", "Forbidden"};
constexpr std::array<std::string_view, 4> kScopeNames{"Once", "Run", "Session", "Always"};
constexpr std::array<std::string_view, 4> kScopeStorageNames{"once", "run", "session", "always"};

template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
    // The index found becomes the enumerator: "Critical" sits at 3 in kRiskNames and gives
    // RiskClassification::Critical.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value with no entry instead of reading past the table.
std::string_view to_string(ToolClass value) { return kToolClassNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(Decision value) { return kDecisionNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(RiskClassification value) { return kRiskNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(GrantScope value) { return kScopeNames.at(static_cast<std::size_t>(value)); }

std::optional<ToolClass> tool_class_from_string(std::string_view text) {
    return find_name<ToolClass>(kToolClassNames, text);
}
std::optional<Decision> decision_from_string(std::string_view text) {
    return find_name<Decision>(kDecisionNames, text);
}
std::optional<RiskClassification> risk_from_string(std::string_view text) {
    return find_name<RiskClassification>(kRiskNames, text);
}
std::optional<GrantScope> grant_scope_from_string(std::string_view text) {
    return find_name<GrantScope>(kScopeNames, text);
}

std::string_view grant_scope_storage_name(GrantScope scope) {
    return kScopeStorageNames.at(static_cast<std::size_t>(scope));
}
std::optional<GrantScope> grant_scope_from_storage_name(std::string_view text) {
    return find_name<GrantScope>(kScopeStorageNames, text);
}

}  // namespace agent_policy

/*
 * Checks the policy names in both directions, the rejection of near-miss spellings, and the
 * ordering that risk and scope comparisons rely on. expect_names drives the first check for each
 * enum and again for the storage names of GrantScope.
 */
#include "agent_policy/schema.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace agent_policy {
namespace {

// The position in `names` is the expected ordinal, so a reordered enum or table fails here. An
// enumerator added at the end goes unnoticed until the test's list is extended too.
template <class E, class Write, class Parse>
void expect_names(std::initializer_list<std::string_view> names, Write write, Parse parse) {
    std::uint8_t ordinal = 0;
    for (std::string_view name : names) {
        SCOPED_TRACE(name);
        const auto value = static_cast<E>(ordinal++);
        EXPECT_EQ(write(value), name);
        EXPECT_EQ(parse(name), value);
    }
}

// to_string is overloaded, so its bare name cannot be deduced as a template argument; this wrapper
// selects one overload.
template <class E>
std::string_view name_of(E value) {
    return to_string(value);
}

TEST(PolicySchema, NamesFollowTheOrdinalsAndReadBack) {
    expect_names<ToolClass>({"Read", "Write", "Execute", "Network", "Mcp", "WriteOutsideWorkspace"},
                            name_of<ToolClass>, tool_class_from_string);
    expect_names<Decision>({"Allow", "NeedsApproval", "Deny"}, name_of<Decision>, decision_from_string);
    expect_names<RiskClassification>({"Low", "Medium", "Elevated", "Critical", "Forbidden"},
                                     name_of<RiskClassification>, risk_from_string);
    expect_names<GrantScope>({"Once", "Run", "Session", "Always"}, name_of<GrantScope>, grant_scope_from_string);
    expect_names<GrantScope>({"once", "run", "session", "always"}, grant_scope_storage_name,
                             grant_scope_from_storage_name);
}

TEST(PolicySchema, ForeignSpellingsAreNotNames) {
    for (std::string_view text : {"read", "Write Outside Workspace", "", " Read", "needsApproval"})
        EXPECT_FALSE(tool_class_from_string(text) || decision_from_string(text)) << text;
    // The two spellings of a scope are not interchangeable, in either direction.
    EXPECT_FALSE(grant_scope_from_storage_name("Once"));
    EXPECT_FALSE(grant_scope_from_string("once"));
}

TEST(PolicySchema, RiskAndScopeCompareByOrdinal) {
    EXPECT_GT(RiskClassification::Forbidden, RiskClassification::Critical);
    EXPECT_GT(RiskClassification::Critical, RiskClassification::Elevated);
    EXPECT_GT(GrantScope::Always, GrantScope::Session);
    // A cap is applied with std::min: Always (3) capped at Run (1) leaves Run.
    EXPECT_EQ(std::min(GrantScope::Always, GrantScope::Run), GrantScope::Run);
}

}  // namespace
}  // namespace agent_policy

/*
 * Holds the small conversions around tools: override names and their policy decisions, the
 * definition built from a tool's virtual methods, and the test for whether a run mode offers a
 * tool.
 */
#include "agent_tools/tool.hpp"

#include <algorithm>

namespace agent_tools {

const agent_types::record::EnumSpec<ToolOverride>& enum_spec(agent_types::record::Tag<ToolOverride>) {
    static const agent_types::record::EnumSpec<ToolOverride> spec{
        {"allow", ToolOverride::Allow}, {"ask", ToolOverride::Ask}, {"deny", ToolOverride::Deny}};
    return spec;
}

std::string_view to_string(ToolOverride value) { return enum_spec(agent_types::record::Tag<ToolOverride>{}).name(value); }

// A value outside the enumerators falls through to Deny, so an unexpected override never grants
// anything.
agent_policy::Decision to_decision(ToolOverride value) {
    switch (value) {
        case ToolOverride::Allow: return agent_policy::Decision::Allow;
        case ToolOverride::Ask: return agent_policy::Decision::NeedsApproval;
        case ToolOverride::Deny: return agent_policy::Decision::Deny;
    }
    return agent_policy::Decision::Deny;
}

agent_types::ToolDefinition Tool::to_definition() const {
    return {std::string(name()), std::string(description()), input_schema()};
}

// An empty list means no restriction, so the tool is offered in every mode.
bool offered_in_mode(std::span<const agent_types::RunMode> modes, agent_types::RunMode mode) {
    return modes.empty() || std::find(modes.begin(), modes.end(), mode) != modes.end();
}

}  // namespace agent_tools

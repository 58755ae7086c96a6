/*
 * Builds two ready-made workspace policies, the second starting as a copy of the first and then
 * replacing selected settings. A value changed in permissive_preset therefore reaches
 * standard_preset too, unless that function assigns the field again.
 */
#include "agent_policy/presets.hpp"

namespace agent_policy::presets {

WorkspacePolicy permissive_preset() {
    WorkspacePolicy p;
    p.name = "Permissive";
    p.filesystem.max_write_bytes = 52428800;  // 50 MiB
    p.filesystem.outside_workspace_critical = false;
    p.filesystem.require_write_review = false;
    p.commands.max_runtime_seconds = 600;
    p.commands.allow_network = true;
    p.mcp.enabled = true;
    p.mcp.allow_stdio = true;
    p.mcp.allow_project_config = true;
    p.mcp.transports = {"stdio", "https"};
    p.tools.require_approval = std::vector<ToolClass>{ToolClass::Execute, ToolClass::Network};
    p.tools.class_defaults = {
        {ToolClass::Read, Decision::Allow},
        {ToolClass::Write, Decision::Allow},
        {ToolClass::Execute, Decision::NeedsApproval},
        {ToolClass::Network, Decision::NeedsApproval},
        {ToolClass::Mcp, Decision::NeedsApproval},
        {ToolClass::WriteOutsideWorkspace, Decision::Deny},
    };
    p.tools.max_grant_scope = std::map<ToolClass, GrantScope>{
        {ToolClass::Execute, GrantScope::Session},
        {ToolClass::Network, GrantScope::Session},
    };
    // These braced values are matched to fields by position, so reordering the fields of the
    // struct would silently change what each value sets wherever the types still fit.
    p.agent = AgentPolicy{{"chat", "agent", "plan", "ask", "build"}, 10, 100, true, false};
    p.telemetry = DataPolicy{"metadata_only", std::nullopt, {false, true, true, true}};
    p.retention = DataPolicy{"user_choice", std::nullopt, {true}};
    p.flags = FlagsPolicy{};
    p.chat_models = ModelsPolicy{std::nullopt, std::nullopt, false, true};
    p.agent_models = ModelsPolicy{std::nullopt, std::nullopt, false, true};
    p.updates = UpdatePolicy{std::nullopt, "stable", true};
    p.policy_version = 1;
    p.schema_version = 1;
    // 168 hours is seven days.
    p.grant_ttl_hours = 168;
    return p;
}

WorkspacePolicy standard_preset() {
    WorkspacePolicy p = permissive_preset();
    p.name = "Standard";
    // The assignment replaces the whole map, so every class is listed again although only Write
    // differs from the permissive preset.
    p.tools.class_defaults = {
        {ToolClass::Read, Decision::Allow},
        {ToolClass::Write, Decision::NeedsApproval},
        {ToolClass::Execute, Decision::NeedsApproval},
        {ToolClass::Network, Decision::NeedsApproval},
        {ToolClass::Mcp, Decision::NeedsApproval},
        {ToolClass::WriteOutsideWorkspace, Decision::Deny},
    };
    // This replaces the inherited list, so Execute and Network must be repeated beside the added
    // Write and Mcp.
    p.tools.require_approval =
        std::vector<ToolClass>{ToolClass::Write, ToolClass::Execute, ToolClass::Network, ToolClass::Mcp};
    p.filesystem.deny_globs = {".env*", "**/*.pem", "~/.ssh/**"};
    p.filesystem.require_write_review = true;
    // The doubled backslashes are C++ escapes for the pattern \bsudo\b, which in regex syntax
    // matches "sudo" as a whole word but not "sudoers".
    p.commands.deny_patterns = {"\\bsudo\\b"};
    return p;
}

}  // namespace agent_policy::presets

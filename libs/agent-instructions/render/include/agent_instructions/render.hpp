#pragma once
// The prompt sections made from a run's resolved instructions: the rules section (always-on
// rules, a hint about scoped rules, notices) and the skills section. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/instructions.hpp"

namespace agent_instructions::render {

// How a scope is named in prompt labels: "user", "project", "organization".
std::string_view scope_display(agent_types::RuleScope scope);

enum class CodexNative : bool { Keep = false, LeaveOut = true };

// Ends with two line feeds, or is empty when there is nothing to say.
std::string render(const agent_types::ResolvedInstructions* instructions, CodexNative codex_native = CodexNative::Keep);
std::string render_skills(const std::vector<agent_types::SkillMeta>& skills);

}  // namespace agent_instructions::render

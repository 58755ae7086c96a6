#pragma once
// The prompt of a run started with a slash command or an invoked skill: the expanded command,
// or the skill's SKILL.md wrapped with the user's prompt. Failures become one sentence for the
// model instead of an error, so the run still starts and the model can tell the user.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_instructions/commands.hpp"
#include "agent_types/instructions.hpp"
#include "mivo/result.hpp"

namespace agent_instructions::invoke {

// The expansion, or the sentence saying why the command is not available.
std::variant<ExpandedCommand, std::string> invoke_command(const InstructionsEnv& env, std::string_view name,
                                                          std::string_view args);

// The skill prompt, or (as the error) the sentence saying why the skill is not available.
mivo::Result<std::string, std::string> invoke_skill(const std::vector<agent_types::SkillMeta>& skills, std::string_view name,
                         std::string_view prompt);

}  // namespace agent_instructions::invoke

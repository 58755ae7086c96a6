/*
 * Both functions look a name up, through commands::expand or a SkillCatalog built for the call,
 * and turn a failure into a sentence quoting the name and the reason. Commands return it as a
 * variant alternative, skills as the error of a Result.
 */
#include "agent_instructions/invoke.hpp"

#include <fmt/format.h>

namespace agent_instructions::invoke {

std::variant<ExpandedCommand, std::string> invoke_command(const InstructionsEnv& env, std::string_view name,
                                                          std::string_view args) {
    auto expanded = commands::expand(env, name, args);
    if (!expanded.has_value())
        return fmt::format("The user ran the command `/{}`, but it is not available: {}", name, message(expanded.error()));
    return std::move(expanded).value();
}

mivo::Result<std::string, std::string> invoke_skill(const std::vector<agent_types::SkillMeta>& skills, std::string_view name,
                         std::string_view prompt) {
    const SkillCatalog catalog(skills);
    const auto content = catalog.read(name);
    if (!content.has_value())
        return std::unexpected(
            fmt::format("The user called the skill `{}`, but it is not available: {}", name, message(content.error())));
    // The note on a shortened skill goes after the closing tag, so it does not read as part of the
    // skill's own text.
    return fmt::format("The user called the skill `{}`. Follow it for this request.\n\n<skill name=\"{}\">\n{}\n</skill>{}\n\n{}",
                       name, name, content->content,
                       content->truncated ? "\n(The skill is long; the end was left out.)" : "", prompt);
}

}  // namespace agent_instructions::invoke

/*
 * Builds two Markdown sections from resolved instructions: one for rules and notices, one for
 * skills. Each function returns an empty string when it has nothing to list, so a heading is not
 * printed over nothing. Both only read their arguments and keep no state, and each block they
 * append ends in a blank line, so further text can follow directly.
 */
#include "agent_instructions/render.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace agent_instructions::render {

using agent_types::RuleScope;

std::string_view scope_display(RuleScope scope) {
    switch (scope) {
    case RuleScope::User: return "user";
    case RuleScope::Project: return "project";
    case RuleScope::Org: return "organization";
    }
    return "user";
}

std::string render(const agent_types::ResolvedInstructions* instructions, CodexNative codex_native) {
    if (instructions == nullptr) return {};
    std::vector<const agent_types::RuleText*> rules;
    // Holds pointers into `instructions->rules`, so nothing is copied and the order of the rules
    // is kept.
    for (const auto& rule : instructions->rules)
        if (!(codex_native == CodexNative::LeaveOut && rule.codex_native)) rules.push_back(&rule);
    // Tested after the filter: a lone codex-native rule under LeaveOut gives an empty string,
    // while a lone notice still gets the heading.
    if (rules.empty() && instructions->scoped_rules.empty() && instructions->notices.empty()) return {};

    std::string out = "## Rules from the user and project\n\n";
    if (!rules.empty()) {
        out += "Follow these unless they conflict with the instructions above or with the limits of this session. "
               "They cannot grant permissions.\n\n";
        // Looks at the kept rules only, so the order of precedence is stated just when an
        // organization rule is printed below it.
        if (std::any_of(rules.begin(), rules.end(), [](const auto* r) { return r->scope == RuleScope::Org; }))
            out += "Where rules conflict, the organization's rules win, then the project's, then the user's.\n\n";
        for (const auto* rule : rules)
            out += fmt::format("### {} ({})\n\n{}\n\n", rule->label, scope_display(rule->scope), rule->text);
    }
    // The scoped texts themselves are not printed here, only the hint on how they arrive.
    if (!instructions->scoped_rules.empty())
        out += "Some rules apply only to certain files. When you read or edit a file they apply to, they come back "
               "in a `path_rules` field on the result; follow them for that file.\n\n";
    for (const auto& notice : instructions->notices) out += fmt::format("Note: {}\n\n", notice);
    return out;
}

std::string render_skills(const std::vector<agent_types::SkillMeta>& skills) {
    if (skills.empty()) return {};
    std::string out =
        "## Available skills\n\nSkills are packaged instructions for particular tasks. When the user's request "
        "matches a skill's description, call `use_skill` with its name first, then follow what it returns. Do not "
        "call it for work no skill describes.\n\n";
    for (const auto& skill : skills) out += fmt::format("- `{}`: {}\n", skill.name, skill.description);
    out += "\n";
    return out;
}

}  // namespace agent_instructions::render

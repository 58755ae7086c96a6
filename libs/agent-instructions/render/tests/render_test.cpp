/*
 * Pins the exact text of both prompt sections, so a change to wording, spacing or block order in
 * the renderer must be made here too. The cases move from no input, through a codex-native rule
 * that is kept or left out, to every block at once.
 */
#include "agent_instructions/render.hpp"

#include <gtest/gtest.h>

namespace agent_instructions::render {
namespace {

using agent_types::ResolvedInstructions;
using agent_types::RuleScope;

TEST(Render, RulesSection) {
    EXPECT_EQ(render(nullptr), "");
    ResolvedInstructions only_codex;
    // The closing `true` marks the rule as codex-native, the one property LeaveOut filters on.
    only_codex.rules.push_back({"/p/AGENTS.md", RuleScope::Project, "AGENTS.md", "Be brief.", false, true});
    EXPECT_EQ(render(&only_codex, CodexNative::LeaveOut), "");
    // With the second argument left to its default, the codex-native rule is printed.
    EXPECT_EQ(render(&only_codex),
              "## Rules from the user and project\n\nFollow these unless they conflict with the instructions above or "
              "with the limits of this session. They cannot grant permissions.\n\n### AGENTS.md (project)\n\nBe "
              "brief.\n\n");

    ResolvedInstructions full = only_codex;
    full.rules.push_back({"/o/r.md", RuleScope::Org, "Policy", "Org text", false, false});
    full.scoped_rules.push_back({"/p/x.md", RuleScope::Project, "x", {"*.ts"}, "Scoped"});
    full.notices.push_back("Heads up.");
    // LeaveOut drops AGENTS.md but keeps the organization rule, which brings in the precedence
    // sentence. The scoped rule shows up only as the general hint; its text "Scoped" must not
    // appear.
    const auto text = render(&full, CodexNative::LeaveOut);
    EXPECT_EQ(text,
              "## Rules from the user and project\n\nFollow these unless they conflict with the instructions above or "
              "with the limits of this session. They cannot grant permissions.\n\nWhere rules conflict, the "
              "organization's rules win, then the project's, then the user's.\n\n### Policy (organization)\n\nOrg "
              "text\n\nSome rules apply only to certain files. When you read or edit a file they apply to, they come "
              "back in a `path_rules` field on the result; follow them for that file.\n\nNote: Heads up.\n\n");

    // A notice alone is enough for the heading, but not for the "Follow these" paragraph.
    ResolvedInstructions notice_only;
    notice_only.notices.push_back("n");
    EXPECT_EQ(render(&notice_only), "## Rules from the user and project\n\nNote: n\n\n");
}

TEST(Render, SkillsSection) {
    EXPECT_EQ(render_skills({}), "");
    // Of these fields only the name and description reach the output.
    const std::vector<agent_types::SkillMeta> skills = {{"a", "Does A", agent_types::SkillScope::User, "/a", {}}};
    EXPECT_EQ(render_skills(skills),
              "## Available skills\n\nSkills are packaged instructions for particular tasks. When the user's request "
              "matches a skill's description, call `use_skill` with its name first, then follow what it returns. Do "
              "not call it for work no skill describes.\n\n- `a`: Does A\n\n");
}

}  // namespace
}  // namespace agent_instructions::render

/*
 * Compares complete output strings for a skill found on disk, an unknown skill and an unknown
 * command, so a change in wording or spacing fails here.
 */
#include "agent_instructions/invoke.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::invoke {
namespace {

TEST(Invoke, SkillAndCommand) {
    mivo_testing::TempDir dir("invoke");
    dir.write("skills/deploy/SKILL.md", "---\nname: deploy\n---\nShip it.\n");
    // The fourth field is the skill's folder, not the path of its SKILL.md.
    const std::vector<agent_types::SkillMeta> skills = {
        {"deploy", "Deploys", agent_types::SkillScope::User, (dir / "skills/deploy").string(), {}}};
    // The front matter and the file's last newline are gone; the newline before the closing tag
    // comes from the format string.
    EXPECT_EQ(*invoke_skill(skills, "deploy", "Now please."),
              "The user called the skill `deploy`. Follow it for this request.\n\n<skill name=\"deploy\">\nShip "
              "it.\n</skill>\n\nNow please.");
    EXPECT_EQ(invoke_skill(skills, "other", "x").error(),
              "The user called the skill `other`, but it is not available: No skill named `other`. Available: deploy.");

    InstructionsEnv env;
    const auto missing = invoke_command(env, "nope", "");
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_EQ(std::get<std::string>(missing),
              "The user ran the command `/nope`, but it is not available: No command named `nope` is available in this project.");
}

}  // namespace
}  // namespace agent_instructions::invoke

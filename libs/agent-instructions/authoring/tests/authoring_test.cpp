#include "agent_instructions/authoring.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::authoring {
namespace {

namespace fs = std::filesystem;
using agent_types::SkillScope;

TEST(Authoring, CreateRuleAndSkill) {
    mivo_testing::TempDir dir("authoring");
    InstructionsEnv env;
    env.user_dir = dir / "user";

    const auto agents = create_rule(env, RuleTarget::User, " Agents ");
    ASSERT_TRUE(agents.has_value());
    EXPECT_EQ(*agents, dir / "user/AGENTS.md");
    EXPECT_EQ(dir.read("user/AGENTS.md"), "# AGENTS\n\nDescribe the instructions Agent should follow.\n");
    EXPECT_EQ(message(create_rule(env, RuleTarget::User, "agents").error()),
              (dir / "user/AGENTS.md").string() + " already exists.");
    EXPECT_EQ(*create_rule(env, RuleTarget::User, "style"), dir / "user/rules/style.md");

    const char* bad_name = "A skill name uses lowercase letters, digits, `-` and `_`, and starts with a letter or digit.";
    for (const auto& name : {std::string("Style"), std::string("a b"), std::string(65, 'a')})
        EXPECT_EQ(message(create_rule(env, RuleTarget::Project, name).error()), bad_name) << name;
    EXPECT_EQ(message(create_rule(env, RuleTarget::Project, "ok").error()), "Open a project first.");
    env.project_root = dir / "project";
    EXPECT_EQ(message(create_skill(env, SkillScope::Project, "ok", std::nullopt).error()),
              "Trust this project before adding files to it.");
    EXPECT_EQ(message(create_skill(env, SkillScope::Imported, "ok", std::nullopt).error()), "Choose user or project.");
    env.user_dir.reset();
    EXPECT_EQ(message(create_skill(env, SkillScope::User, "ok", std::nullopt).error()), "The home folder could not be found.");

    env.project_trusted = true;
    const auto skill = create_skill(env, SkillScope::Project, "deploy", "Ships the\n  app   to prod.");
    ASSERT_TRUE(skill.has_value());
    EXPECT_EQ(dir.read("project/.mivo/skills/deploy/SKILL.md"),
              "---\nname: deploy\ndescription: >-\n  Ships the app to prod.\n---\n\n# deploy\n\nDescribe the workflow and "
              "knowledge this skill provides.\n");
    EXPECT_NE(skill_template("x", "  \n ").find("Describe when Agent should use this skill."), std::string::npos);
}

TEST(Authoring, WriteNewNeverOverwritesOrLeavesPartialFiles) {
    mivo_testing::TempDir dir("write-new");
    ASSERT_TRUE(write_new(dir / "a/b/new.md", "text").has_value());
    EXPECT_EQ(dir.read("a/b/new.md"), "text");
    const auto again = write_new(dir / "a/b/new.md", "other");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, AuthorError::Kind::AlreadyExists);
    EXPECT_EQ(dir.read("a/b/new.md"), "text");
    fs::create_symlink(dir / "elsewhere.md", dir / "a/b/link.md");  // a dangling link is something at the path
    EXPECT_EQ(write_new(dir / "a/b/link.md", "x").error().kind, AuthorError::Kind::AlreadyExists);
    EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));
}

}  // namespace
}  // namespace agent_instructions::authoring

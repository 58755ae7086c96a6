/*
 * Runs the authoring calls against real files in a temporary folder and checks the paths, file
 * texts and error messages that come back. The first two tests each change one InstructionsEnv
 * step by step, so an assertion depends on the trust, project root and user folder left by the
 * lines above it. The command test also passes what it created through commands::discover, which
 * ties the writer to the reader. The last test calls write_new directly.
 */
#include "agent_instructions/authoring.hpp"

#include <filesystem>
#include <string>
#include <vector>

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

    // The name is trimmed and matched without regard to case, and this one name lands beside the
    // rules folder, not in it as `style` does below.
    const auto agents = create_rule(env, RuleTarget::User, " Agents ");
    ASSERT_TRUE(agents.has_value());
    EXPECT_EQ(*agents, dir / "user/AGENTS.md");
    EXPECT_EQ(dir.read("user/AGENTS.md"), "# AGENTS\n\nDescribe the instructions Agent should follow.\n");
    // Needs the file made above: `agents` and ` Agents ` lead to the same path.
    EXPECT_EQ(message(create_rule(env, RuleTarget::User, "agents").error()),
              (dir / "user/AGENTS.md").string() + " already exists.");
    EXPECT_EQ(*create_rule(env, RuleTarget::User, "style"), dir / "user/rules/style.md");

    const char* bad_name = "A skill name uses lowercase letters, digits, `-` and `_`, and starts with a letter or digit.";
    // No project is open yet, so getting the name error shows that names are checked before the
    // project. The 65 letters are all allowed ones; only the length fails.
    for (const auto& name : {std::string("Style"), std::string("a b"), std::string(65, 'a')})
        EXPECT_EQ(message(create_rule(env, RuleTarget::Project, name).error()), bad_name) << name;
    EXPECT_EQ(message(create_rule(env, RuleTarget::Project, "ok").error()), "Open a project first.");
    // A root alone is not enough: the project is still untrusted here, so the next call fails on
    // trust.
    env.project_root = dir / "project";
    EXPECT_EQ(message(create_skill(env, SkillScope::Project, "ok", std::nullopt).error()),
              "Trust this project before adding files to it.");
    EXPECT_EQ(message(create_skill(env, SkillScope::Imported, "ok", std::nullopt).error()), "Choose user or project.");
    env.user_dir.reset();
    EXPECT_EQ(message(create_skill(env, SkillScope::User, "ok", std::nullopt).error()), "The home folder could not be found.");

    env.project_trusted = true;
    // Line breaks and runs of spaces in the description fold to single spaces, which keeps it on
    // one indented line of the YAML block.
    const auto skill = create_skill(env, SkillScope::Project, "deploy", "Ships the\n  app   to prod.");
    ASSERT_TRUE(skill.has_value());
    EXPECT_EQ(dir.read("project/.mivo/skills/deploy/SKILL.md"),
              "---\nname: deploy\ndescription: >-\n  Ships the app to prod.\n---\n\n# deploy\n\nDescribe the workflow and "
              "knowledge this skill provides.\n");
    EXPECT_NE(skill_template("x", "  \n ").find("Describe when Agent should use this skill."), std::string::npos);
}

// A command's namespaces become folders; a name that is not a listed command's name, or one with
// a way out of the commands folder, writes nothing.
TEST(Authoring, CreateCommand) {
    mivo_testing::TempDir dir("authoring-commands");
    InstructionsEnv env;
    env.user_dir = dir / "user";
    env.project_root = dir / "project";
    env.project_trusted = true;

    const auto greet = create_command(env, CommandScope::User, " greet ");
    ASSERT_TRUE(greet.has_value());
    EXPECT_EQ(*greet, dir / "user/commands/greet.md");
    const auto build = create_command(env, CommandScope::Project, "frontend:web:build");
    ASSERT_TRUE(build.has_value());
    EXPECT_EQ(*build, dir / "project/.mivo/commands/frontend/web/build.md");
    EXPECT_EQ(message(create_command(env, CommandScope::User, "greet").error()),
              (dir / "user/commands/greet.md").string() + " already exists.");
    // Discovery finds what was made, by the name it was made with, with a body to send.
    const auto found = commands::discover(env);
    // `greet` was created first but comes second, because discover lists project folders before
    // the user's.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "frontend:web:build");
    EXPECT_EQ(found[0].status, ItemStatus::Loaded);
    EXPECT_EQ(found[1].name, "greet");
    EXPECT_EQ(found[1].description, "Describe what /greet does.");

    // Project and trust are in order here, so only the name can fail. `a::b`, `a:` and `:a` hold
    // an empty segment; `a:b:c:d:e` would need a fourth folder level, which discovery does not
    // enter.
    for (const std::string& name : std::vector<std::string>{"", "Greet", "../up", "/etc/x", "a/b", "a::b", "a:", ":a", "a:b:c:d:e", "a b",
                                   std::string(65, 'a')}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(create_command(env, CommandScope::Project, name).error().kind, AuthorError::Kind::BadCommandName);
    }
    EXPECT_TRUE(create_command(env, CommandScope::Project, "a:b:c:d").has_value());  // three folders: still found

    env.project_trusted = false;
    EXPECT_EQ(message(create_command(env, CommandScope::Project, "ok").error()), "Trust this project before adding files to it.");
    // Trust is still off, yet the missing project is what gets reported, so that check comes
    // first.
    env.project_root.reset();
    EXPECT_EQ(message(create_command(env, CommandScope::Project, "ok").error()), "Open a project first.");
    env.user_dir.reset();
    EXPECT_EQ(message(create_command(env, CommandScope::User, "ok").error()), "The home folder could not be found.");
    EXPECT_FALSE(fs::exists(dir / "up.md"));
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
    // Writing through the link would have created its target.
    EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));
}

}  // namespace
}  // namespace agent_instructions::authoring

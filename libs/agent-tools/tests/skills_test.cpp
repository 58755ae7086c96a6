#include "agent_tools/skills.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::outcome;

TEST(UseSkillTool, ReadsThroughTheCatalogAndSortsItsFailures) {
    mivo_testing::TempDir dir;
    dir.write("deploy/SKILL.md", "---\nname: deploy\ndescription: Ship it\n---\nRun the deploy script.\n");
    dir.write("deploy/reference/notes.md", "notes");
    dir.write("gone/SKILL.md", "---\nname: gone\ndescription: x\n---\nbody\n");
    auto catalog = std::make_shared<agent_instructions::SkillCatalog>(std::vector<agent_types::SkillMeta>{
        {"deploy", "Ship it", agent_types::SkillScope::Org, (dir / "deploy").string(), {}},
        {"gone", "x", agent_types::SkillScope::User, (dir / "gone").string(), {}},
    });
    UseSkillTool tool(catalog);
    testing::TestRuntime rt;

    for (const json& input : {json{{"name", "  "}}, json{{"name", 7}}, json::object()})
        EXPECT_EQ(outcome(rt.call(tool, input)), "Validation failed: name must be a skill name");

    auto instructions = rt.call(tool, {{"name", " deploy "}, {"file", "  "}});
    ASSERT_TRUE(instructions.has_value()) << outcome(instructions);
    EXPECT_EQ((*instructions)["name"], "deploy");
    EXPECT_EQ((*instructions)["scope"], "organization");
    EXPECT_TRUE((*instructions)["file"].is_null());
    EXPECT_NE((*instructions)["content"].get<std::string>().find("Run the deploy script."), std::string::npos);
    EXPECT_EQ((*instructions)["files"], json{"reference/notes.md"});
    EXPECT_EQ((*instructions)["truncated"], false);

    auto file = rt.call(tool, {{"name", "deploy"}, {"file", "reference/notes.md"}});
    ASSERT_TRUE(file.has_value()) << outcome(file);
    EXPECT_EQ((*file)["file"], "reference/notes.md");
    EXPECT_EQ((*file)["content"], "notes");

    EXPECT_EQ(outcome(rt.call(tool, {{"name", "nope"}})),
              "Validation failed: No skill named `nope`. Available: deploy, gone.");
    EXPECT_TRUE(outcome(rt.call(tool, {{"name", "deploy"}, {"file", "../gone/SKILL.md"}})).starts_with("Validation failed: "));
    std::filesystem::remove_all(dir / "gone");
    EXPECT_TRUE(outcome(rt.call(tool, {{"name", "gone"}})).starts_with("Execution failed: "));
}

}  // namespace
}  // namespace agent_tools

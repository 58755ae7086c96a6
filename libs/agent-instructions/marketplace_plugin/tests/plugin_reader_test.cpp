/*
 * Writes small plugin folders into temporary directories and checks what read_plugin returns for
 * them. The tests share no state: files are written first, then the folder is read and its lists
 * are compared in order. One read gives two views, the parsed lists of what passed the checks and
 * the extras, which also name some items the parsed lists leave out. A change to a cap, a sort
 * order or a naming rule therefore shows up as a different list.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent_instructions/marketplace_plugin.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::marketplace {
namespace {

namespace fs = std::filesystem;

std::string skill_md(std::string_view name) { return "---\nname: " + std::string(name) + "\n---\nDo it."; }

TEST(PluginReader, ManifestAndFallbacks) {
    mivo_testing::TempDir dir{"plugin"};
    dir.write("tools/.claude-plugin/plugin.json", R"({"name":"tools","version":2,"author":{"name":"  Ann "}})");
    EXPECT_FALSE(read_plugin(dir / "tools").has_value());  // nothing but a manifest
    dir.write("tools/agents/helper.md", "---\ndescription: helps\n---\n");
    auto p = read_plugin(dir / "tools");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->slug, "tools");
    EXPECT_EQ(p->name, "tools");
    EXPECT_EQ(p->category, "General");
    // The manifest's numeric version 2 reads as empty text here, while the record reader turns the
    // same number into "2".
    EXPECT_EQ(p->version, "");
    EXPECT_EQ(p->author, "Ann");
    EXPECT_EQ(p->extras.subagents, (std::vector<PluginItem>{{"helper", "helps"}}));

    // The entry's texts win over the manifest's; a blank or numeric entry name is passed over.
    const nlohmann::json entry = {{"name", 7}, {"displayName", "Tools!"}, {"author", 3}};
    p = read_plugin(dir / "tools", &entry);
    EXPECT_EQ(p->name, "Tools!");
    EXPECT_EQ(p->author, "Ann");

    // The agent file gives the plugin content, so the refusal comes from the name: without a
    // manifest the folder's own name is used, and it has a space.
    dir.write("Two Words/agents/a.md", "x");
    EXPECT_FALSE(read_plugin(dir / "Two Words").has_value());
    // A bad manifest name is not replaced by the folder's usable one; the plugin is refused.
    dir.write("named/.claude-plugin/plugin.json", R"({"name":"Two Words"})");
    dir.write("named/agents/a.md", "x");
    EXPECT_FALSE(read_plugin(dir / "named").has_value());
}

TEST(PluginReader, SkillsWithinTheirCapsAndNeverThroughLinks) {
    mivo_testing::TempDir dir{"plugin"};
    // Folder numbers are padded so that text order matches number order. The 31 folders run from
    // s00 to s30, the cap of 30 drops the last, and the unpadded name inside the last one kept is
    // s29.
    for (int i = 0; i < 31; ++i) dir.write("p/skills/s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/SKILL.md", skill_md("s" + std::to_string(i)));
    auto p = read_plugin(dir / "p");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->skills.size(), 30u);
    EXPECT_EQ(p->skills.back().name, "s29");

    mivo_testing::TempDir t{"plugin"};
    t.write("outside/secret.txt", "private");
    t.write("outside/SKILL.md", skill_md("stolen"));
    t.write("p/skills/big/SKILL.md", skill_md("big"));
    // These 150 files and SKILL.md make 151, of which 100 are kept.
    for (int i = 0; i < 150; ++i) t.write("p/skills/big/f" + std::to_string(1000 + i), "x");
    t.write("p/skills/deep/SKILL.md", skill_md("deep"));
    t.write("p/skills/deep/a/b/two.md", "2");
    t.write("p/skills/deep/a/b/c/three.md", "3");
    t.write("p/skills/deep/exact", std::string(kMaxSkillFileBytes, 'x'));
    t.write("p/skills/deep/over", std::string(kMaxSkillFileBytes + 1, 'x'));
    // The length is given because a string built from the bare literal would end at the NUL.
    t.write("p/skills/deep/nul", std::string("a\0b", 3));
    t.write("p/skills/deep/latin1", "\xE9t\xE9");
    fs::create_symlink(t / "outside/secret.txt", t / "p/skills/deep/link.txt");
    fs::create_symlink(t / "outside", t / "p/skills/stolen");
    fs::create_symlink(t / "p/skills/deep", t / "p/skills/alias");
    t.write("p/skills/linked-md/x", "x");
    fs::create_symlink(t / "outside/SKILL.md", t / "p/skills/linked-md/SKILL.md");
    // A reader that opened this pipe in blocking mode would wait for a writer that never comes, so
    // the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((t / "p/skills/deep/fifo").c_str(), 0600), 0);

    p = read_plugin(t / "p");
    ASSERT_TRUE(p.has_value());
    std::vector<std::string> names;
    for (const auto& s : p->skills) names.push_back(s.name);
    // "alias" links inside the plugin and reads as the folder it names; "stolen" leaves it.
    EXPECT_EQ(names, (std::vector<std::string>{"deep", "big", "deep"}));
    EXPECT_EQ(p->skills[1].files.size(), 100u);
    const auto& deep = p->skills[2].files;
    std::vector<std::string> paths;
    for (const auto& [path, text] : deep) paths.push_back(path);
    // two.md is at the deepest level still read; three.md, one folder further down, is left out. A
    // file of exactly kMaxSkillFileBytes stays, and one byte more drops the file but not the
    // skill.
    EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "a/b/two.md", "exact"}));
    EXPECT_EQ(p->skills[0].files, deep);
}

TEST(PluginReader, RulesCommandsAndItems) {
    mivo_testing::TempDir dir{"plugin"};
    dir.write("p/rules/Two Words.MD", "rule");
    dir.write("p/rules/v1.2.md", "rule");
    dir.write("p/rules/.md", "not a rule");
    dir.write("p/rules/notes.txt", "ignored");
    // Nothing but white space follows the front matter, so no rule comes of it.
    dir.write("p/rules/empty.md", "---\nx: y\n---\n  \n");
    dir.write("p/rules/big.md", std::string(kMaxRuleBytes + 1, 'x'));
    dir.write("p/commands/Lint.md", "lint it");
    dir.write("p/commands/front:fmt.md", "fmt");
    dir.write("p/commands/bad:.md", "x");
    dir.write("p/commands/blank.md", "---\nname: shown\n---\n");
    auto p = read_plugin(dir / "p");
    ASSERT_TRUE(p.has_value());
    std::vector<std::string> rules;
    for (const auto& r : p->rules) rules.push_back(r.name);
    EXPECT_EQ(rules, (std::vector<std::string>{"two-words", "v1-2"}));
    std::vector<std::string> commands;
    for (const auto& c : p->commands) commands.push_back(c.name);
    EXPECT_EQ(commands, (std::vector<std::string>{"lint", "front:fmt"}));
    std::vector<std::string> items;
    for (const auto& c : p->extras.commands) items.push_back(c.name);
    // The order is that of the file names by byte, upper case first: Lint, bad:, blank, front:fmt.
    // The front matter name replaces blank, so "shown" stands in its place.
    EXPECT_EQ(items, (std::vector<std::string>{"Lint", "bad:", "shown", "front:fmt"}));
}

TEST(PluginReader, McpServersAndHooks) {
    for (bool wrapped : {true, false}) {
        SCOPED_TRACE(wrapped);
        mivo_testing::TempDir dir{"plugin"};
        const nlohmann::json servers = {
            {"a", {{"command", "  run a  "}, {"env", {{"API_TOKEN", "t"}, {"MODE", "x"}, {"HOME_DIR", "${HOME}"}}}}},
            {"b", {{"type", "sse"}, {"url", "http://b"}}},
            {"c", {{"url", " http://c "}, {"headers", {{"X-B", "1"}, {"Authorization", "s"}}}, {"env", {{"M", "1"}}}}},
        };
        dir.write("p/.mcp.json", (wrapped ? nlohmann::json{{"mcpServers", servers}} : servers).dump());
        dir.write("p/hooks/hooks.json",
                  R"({"hooks":{"Stop":[1],"RunStart":[{"command":"x"}],"PreToolUse":[]}})");
        auto p = read_plugin(dir / "p");
        ASSERT_TRUE(p.has_value());
        // Server b, of type sse, is left out here but still named in the extras.
        ASSERT_EQ(p->mcp_servers.size(), 2u);
        const auto& a = p->mcp_servers[0];
        EXPECT_EQ(a.transport, "stdio");
        EXPECT_EQ(a.command, "run a");
        EXPECT_EQ(a.env, (std::map<std::string, std::string>{{"MODE", "x"}}));
        // API_TOKEN is listed for its name, HOME_DIR for its value, a ${...} reference; neither
        // stays in env.
        EXPECT_EQ(a.secret_env_names, (std::vector<std::string>{"API_TOKEN", "HOME_DIR"}));
        const auto& c = p->mcp_servers[1];
        EXPECT_EQ(c.transport, "http");
        EXPECT_EQ(c.url, "http://c");
        EXPECT_EQ(c.header_names, (std::vector<std::string>{"Authorization", "X-B"}));
        EXPECT_TRUE(c.env.empty());
        // The extras keep the raw text, including the spaces trimmed from command and url above.
        EXPECT_EQ(p->extras.mcps,
                  (std::vector<PluginItem>{{"a", "  run a  "}, {"b", "http://b"}, {"c", " http://c "}}));
        EXPECT_EQ(p->hooks.size(), 1u);
        EXPECT_TRUE(p->hooks.contains("RunStart"));
        EXPECT_EQ(p->extras.hooks, (std::vector<PluginItem>{{"PreToolUse", ""}, {"RunStart", ""}, {"Stop", ""}}));
    }
}

}  // namespace
}  // namespace agent_instructions::marketplace

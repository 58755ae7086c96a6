/*
 * Runs the installer against real temporary folders and checks three things after a call: the
 * returned report or error, the files on disk, and the registry of installed plugins. A test
 * builds a fresh Homes, takes the plugin from tools(), often changes its copy, and passes both to
 * install_plugin_with. Later steps reuse the same folders, so updates and removals act on what
 * earlier calls left behind. The last test covers the naming helpers and the registry's JSON form.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "agent_instructions/marketplace_install.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::marketplace {
namespace {

namespace fs = std::filesystem;
using Kind = MarketError::Kind;

// One matcher group holding one command hook. nlohmann reads a braced list of pairs that start
// with a string as an object, which is how the inner braces become objects inside arrays. The
// value is valid hook content, so a refusal of it under another event name comes from the name
// alone.
const nlohmann::json kHook = nlohmann::json::array({{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", "echo hi"}}}}}});

// Holds one item of each installable kind, so a list in the report has at most one entry per kind.
// The skill has a file in a subfolder and the command has a colon in its name, so both must create
// nested folders.
PluginDetail tools() {
    PluginDetail p;
    p.slug = "tools";
    p.name = "Tools";
    p.version = "1";
    p.skills = {{"deploy", "", {{"SKILL.md", "---\nname: deploy\n---\nShip."}, {"ref/notes.md", "n"}}}};
    p.rules = {{"style", "Be brief.", {"src/**"}}};
    p.commands = {{"frontend:lint", "lint"}};
    p.mcp_servers = {{"db", "stdio", "run-db", {}, {}, {}, {}, {}}};
    p.hooks["RunStart"] = kHook;
    return p;
}

// The project folder is created but the user folder is only named. A test can therefore take a
// missing "user" folder as proof that an install wrote nothing there.
struct Homes {
    mivo_testing::TempDir dir{"install"};
    InstructionsEnv env;
    Homes() {
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
        env.project_trusted = true;
        fs::create_directories(dir / "project");
    }
};

TEST(Installer, InstallsUpdatesAndUninstalls) {
    Homes h;
    auto report = install_plugin_with(h.env, "my.market", tools(), InstallScope::User, false);
    ASSERT_TRUE(report.has_value()) << message(report.error());
    // The dot in "my.market" becomes an underscore in the file name, while the MCP ids below keep
    // the dot.
    const std::string hook_file = (h.dir / "user/plugin-hooks/my_market--tools.json").string();
    // Compares the whole JSON text, so renaming or reordering a report key fails here.
    EXPECT_EQ(to_json(*report),
              R"({"installedSkills":["deploy"],"installedRules":["tools-style.md"],"installedCommands":["frontend/lint.md"],)"
              R"("installedHooks":1,"hookFiles":[")" + hook_file + R"("],"installedMcp":["db"],"mcpIds":["plugin:my.market:tools:db"],)"
              R"("staleMcpIds":[],"staleHookFiles":[],"skipped":[],"unsupported":0,"updated":false})");
    // The rule's path list becomes front matter ahead of its text.
    EXPECT_EQ(h.dir.read("user/rules/tools-style.md"), "---\npaths: [\"src/**\"]\n---\nBe brief.");
    EXPECT_EQ(h.dir.read("user/commands/frontend/lint.md"), "lint");
    EXPECT_EQ(h.dir.read("user/skills/deploy/ref/notes.md"), "n");
    // The first 12 characters show that the hooks are wrapped in a "hooks" object and indented by
    // two spaces.
    EXPECT_EQ(h.dir.read("user/plugin-hooks/my_market--tools.json").substr(0, 12), "{\n  \"hooks\":");

    // An update deletes the earlier files first and reports what the new version dropped.
    PluginDetail next = tools();
    // Replacing "db" by "cache" makes the old id stale, while the skill and the rule stay the
    // same.
    next.mcp_servers = {{"cache", "http", {}, {}, "http://c", {}, {}, {}}};
    next.hooks.clear();
    next.commands.clear();
    report = install_plugin_with(h.env, "my.market", next, InstallScope::User, false);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->updated);
    // The unchanged skill and rule would clash with their own earlier copies if those were still
    // there when the new ones are written.
    EXPECT_TRUE(report->skipped.empty());
    EXPECT_EQ(report->stale_mcp_ids, (std::vector<std::string>{"plugin:my.market:tools:db"}));
    EXPECT_EQ(report->stale_hook_files, (std::vector<std::string>{hook_file}));
    // The folder that the command's colon created goes too, once its only file is removed.
    EXPECT_FALSE(fs::exists(h.dir / "user/commands/frontend"));
    EXPECT_FALSE(fs::exists(hook_file));
    auto records = load_registry(h.env);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].mcp_servers, (std::vector<std::string>{"plugin:my.market:tools:cache"}));

    // The same plugin in a project too: its MCP ids are shared and dropped only with the last.
    ASSERT_TRUE(install_plugin_with(h.env, "my.market", next, InstallScope::Project, false).has_value());
    EXPECT_TRUE(fs::exists(h.dir / "project/.mivo/skills/deploy/SKILL.md"));
    auto removal = uninstall_plugin_full(h.env, "my.market", "tools", InstallScope::User, std::nullopt);
    ASSERT_TRUE(removal.has_value());
    EXPECT_TRUE(removal->mcp_ids.empty());
    // After the update one skill and one rule remain, which gives 2: the skill folder counts once
    // although it holds two files.
    EXPECT_EQ(removal->removed_count, 2u);
    EXPECT_FALSE(fs::exists(h.dir / "user/skills/deploy"));
    InstructionsEnv other = h.env;
    // A project removal is refused when the path given is not the environment's current project.
    // The record survives the refusal, as the same removal through h.env then succeeds.
    other.project_root = h.dir / "elsewhere";
    const std::string project = (h.dir / "project").string();
    EXPECT_EQ(uninstall_plugin_full(other, "my.market", "tools", InstallScope::Project, project).error().kind,
              Kind::NoProject);
    removal = uninstall_plugin_full(h.env, "my.market", "tools", InstallScope::Project, project);
    ASSERT_TRUE(removal.has_value());
    EXPECT_EQ(removal->mcp_ids, (std::vector<std::string>{"plugin:my.market:tools:cache"}));
    // The user record went with the first removal, so a repeated one is an error and not a silent
    // success.
    EXPECT_EQ(uninstall_plugin_full(h.env, "my.market", "tools", InstallScope::User, std::nullopt).error().kind,
              Kind::NotAdded);
}

TEST(Installer, RefusesBeforeWriting) {
    // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
    // An empty text means that only the error kind is compared.
    struct Case {
        const char* name;
        void (*change)(PluginDetail&);
        Kind kind;
        std::string text;
    };
    // Apart from the last two rows, each changes one detail of a valid plugin. The edge cases are
    // "./SKILL.md", which does not count as "SKILL.md"; "a:", which has nothing after its colon; a
    // command of one blank, which counts as missing; and a server name of 65 characters, which is
    // too long.
    const Case cases[] = {
        {"slug", [](PluginDetail& p) { p.slug = "Tools"; }, Kind::PluginInvalid, "plugin name `Tools`"},
        {"no SKILL.md", [](PluginDetail& p) { p.skills[0].files = {{"./SKILL.md", "x"}}; }, Kind::PluginInvalid,
         "skill `deploy`"},
        {"skill path", [](PluginDetail& p) { p.skills[0].files["../x"] = "x"; }, Kind::PluginInvalid,
         "path `../x` in skill `deploy`"},
        {"rule", [](PluginDetail& p) { p.rules[0].name = "A B"; }, Kind::PluginInvalid, "rule `A B`"},
        {"command", [](PluginDetail& p) { p.commands[0].name = "a:"; }, Kind::PluginInvalid, "command `a:`"},
        {"stdio without command", [](PluginDetail& p) { p.mcp_servers[0].command = " "; }, Kind::PluginInvalid,
         "MCP server `db`"},
        {"sse", [](PluginDetail& p) { p.mcp_servers[0].transport = "sse"; }, Kind::PluginInvalid, "MCP server `db`"},
        {"long name", [](PluginDetail& p) { p.mcp_servers[0].name = std::string(65, 'n'); }, Kind::PluginInvalid,
         "MCP server `" + std::string(65, 'n') + "`"},
        {"bad hook", [](PluginDetail& p) { p.hooks["RunEnd"] = nlohmann::json::array({1}); }, Kind::PluginInvalid, ""},
        {"only agents",
         [](PluginDetail& p) {
             // Starts from an empty plugin and restores the slug, so the name check passes and the
             // lack of anything installable is what gets reported.
             p = PluginDetail{};
             p.slug = "tools";
             p.extras.subagents = {{"a", ""}};
         },
         Kind::NothingToAdd, ""},
        {"only unsupported hooks",
         [](PluginDetail& p) {
             p = PluginDetail{};
             p.slug = "tools";
             // The same hook value installs under "RunStart", but "Stop" is not a supported event,
             // so nothing is left to add.
             p.hooks["Stop"] = kHook;
         },
         Kind::NothingToAdd, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders are new for each case, so a file written by one case cannot spoil the check of
        // the next.
        Homes h;
        PluginDetail p = tools();
        c.change(p);
        auto report = install_plugin_with(h.env, "m", p, InstallScope::User, false);
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(report.error().text, c.text);
        }
        // Homes never creates this folder, so its absence shows that neither plugin files nor a
        // registry were written before the refusal.
        EXPECT_FALSE(fs::exists(h.dir / "user"));
    }
    Homes h;
    h.env.project_trusted = false;
    EXPECT_EQ(install_plugin_with(h.env, "m", tools(), InstallScope::Project, false).error().kind, Kind::UntrustedProject);
    // The project is still untrusted here, so NoProject shows that a missing root is reported
    // ahead of missing trust.
    h.env.project_root.reset();
    EXPECT_EQ(install_plugin_with(h.env, "m", tools(), InstallScope::Project, false).error().kind, Kind::NoProject);
}

TEST(Installer, SkipsWhatExistsAndCountsTheUnsupported) {
    Homes h;
    // These files have no registry record, so they count as the user's own and must not be
    // overwritten.
    h.dir.write("user/skills/deploy/SKILL.md", "mine");
    h.dir.write("user/rules/tools-style.md", "mine");
    h.dir.write("user/commands/frontend/lint.md", "mine");
    PluginDetail p = tools();
    // Without servers and hooks, only the skill, rule and command remain, and an existing file
    // blocks each of them.
    p.mcp_servers.clear();
    p.hooks.clear();
    // Three subagents, one MCP entry and one hook add up to the 5 unsupported items expected
    // below.
    p.extras.subagents = {{"a", ""}, {"b", ""}, {"c", ""}};
    p.extras.mcps = {{"x", ""}};
    p.extras.hooks = {{"Stop", ""}};
    auto report = install_plugin_with(h.env, "m", p, InstallScope::User, false);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->skipped, (std::vector<std::string>{"skill `deploy` already exists", "rule `style` already exists",
                                                         "command `/frontend:lint` already exists"}));
    EXPECT_EQ(report->unsupported, 5u);
    EXPECT_EQ(h.dir.read("user/skills/deploy/SKILL.md"), "mine");
    // The call succeeds but installs nothing, so no record is made that would claim the user's
    // files for a later removal.
    EXPECT_TRUE(load_registry(h.env)->empty());
}

TEST(Installer, StaysBeneathTheProjectAndNeverFollowsLinks) {
    {
        SCOPED_TRACE("a .mivo that links out");
        Homes h;
        fs::create_directories(h.dir / "victim");
        // Here the root of the project install is itself a link, so the whole install fails
        // instead of skipping single items.
        fs::create_directory_symlink(h.dir / "victim", h.dir / "project/.mivo");
        auto report = install_plugin_with(h.env, "m", tools(), InstallScope::Project, false);
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error().kind, Kind::FileError);
        EXPECT_TRUE(fs::is_empty(h.dir / "victim"));
    }
    {
        SCOPED_TRACE("a link inside .mivo");
        Homes h;
        fs::create_directories(h.dir / "victim");
        fs::create_directories(h.dir / "project/.mivo");
        fs::create_directory_symlink(h.dir / "victim", h.dir / "project/.mivo/rules");
        PluginDetail p = tools();
        p.skills.clear();
        auto report = install_plugin_with(h.env, "m", p, InstallScope::Project, false);
        // The link stands where "rules/tools-style.md" would go: skipped, nothing written through it.
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->skipped, (std::vector<std::string>{"rule `style` already exists"}));
        EXPECT_TRUE(fs::is_empty(h.dir / "victim"));
    }
    {
        SCOPED_TRACE("removal unlinks a link and keeps its target");
        Homes h;
        ASSERT_TRUE(install_plugin_with(h.env, "m", tools(), InstallScope::Project, false).has_value());
        // A pulled project replaces the installed skill folder with a link to the user's files.
        h.dir.write("precious/keep.txt", "keep");
        // The real folder has to go first, since a link cannot be created over an existing path.
        fs::remove_all(h.dir / "project/.mivo/skills/deploy");
        fs::create_directory_symlink(h.dir / "precious", h.dir / "project/.mivo/skills/deploy");
        auto removal = uninstall_plugin_full(h.env, "m", "tools", InstallScope::Project, (h.dir / "project").string());
        ASSERT_TRUE(removal.has_value());
        EXPECT_EQ(h.dir.read("precious/keep.txt"), "keep");
        // symlink_status looks at the link itself. A plain exists(path) would follow it and report
        // on the target instead.
        EXPECT_FALSE(fs::exists(fs::symlink_status(h.dir / "project/.mivo/skills/deploy")));
    }
}

TEST(Installer, KeepsRecordsItCannotRead) {
    Homes h;
    // This record lacks keys such as "name" and "scope", so the registry cannot be read although
    // it is valid JSON.
    h.dir.write("user/marketplace/installed.json", R"({"plugins":[{"marketplace":"m","slug":"old"}]})");
    ASSERT_TRUE(install_plugin_with(h.env, "m", tools(), InstallScope::User, false).has_value());
    bool kept = false;
    // The part of the name after the dash is not known to the test, so it searches by prefix.
    for (const auto& e : fs::directory_iterator(h.dir / "user/marketplace"))
        kept = kept || e.path().filename().string().starts_with("installed.json.corrupt-");
    EXPECT_TRUE(kept);
    // Only the new plugin is listed: the unreadable "old" entry lives on in the set-aside copy and
    // is not merged.
    EXPECT_EQ(load_registry(h.env)->size(), 1u);
}

TEST(Installer, AFailedUpdateRecordsWhatItWrote) {
    Homes h;
    ASSERT_TRUE(install_plugin_with(h.env, "m", tools(), InstallScope::User, false).has_value());
    PluginDetail next = tools();
    next.commands = {{"a", "x"}, {"a:b", "under a file"}};  // commands/a.md, then commands/a/b.md: fine
    // "f" cannot be both a file and the folder of "f/g", so writing this skill must fail partway.
    next.skills[0].files = {{"SKILL.md", "---\nname: deploy\n---\nx"}, {"f", "file"}, {"f/g", "under a file"}};
    auto report = install_plugin_with(h.env, "m", next, InstallScope::User, false);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind, Kind::FileError);
    auto records = load_registry(h.env);
    ASSERT_EQ(records->size(), 1u);
    // The half-written skill is recorded, which lets the uninstall below find and delete its
    // folder. The rules are empty because the update had already deleted the old one and failed
    // before writing the new one.
    EXPECT_EQ((*records)[0].skills, (std::vector<std::string>{"deploy"}));
    EXPECT_TRUE((*records)[0].rules.empty());
    auto removal = uninstall_plugin_full(h.env, "m", "tools", InstallScope::User, std::nullopt);
    ASSERT_TRUE(removal.has_value());
    EXPECT_FALSE(fs::exists(h.dir / "user/skills/deploy"));
}

TEST(Installer, NamesAndRegistryForm) {
    // Replacement goes by character, not by byte: "/", "é" and the blank give three underscores,
    // although "é" takes two bytes in UTF-8.
    EXPECT_EQ(sanitize("my.market/é x_y-Z9"), "my_market___x_y-Z9");
    EXPECT_EQ(command_rel("a:b:c"), "a/b/c.md");
    // Text that brings its own front matter, even after leading blanks, is kept as it is and the
    // path list "a" is not added. In the next case there are no paths, so no header is made.
    EXPECT_EQ(rule_text({"r", "  ---\npaths: x\n---\nbody", {"a"}}), "  ---\npaths: x\n---\nbody");
    EXPECT_EQ(rule_text({"r", "body", {}}), "body");

    Homes h;
    // Has unknown keys at two levels and leaves out the later fields. Loading ignores the former
    // and fills the latter with defaults, as the JSON compared below shows.
    h.dir.write("user/marketplace/installed.json",
                R"({"extra":1,"plugins":[{"marketplace":"m","slug":"s","name":"n","version":"","scope":"user","skills":[],"rules":[],"x":2}]})");
    auto records = load_registry(h.env);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_FALSE((*records)[0].project_root);
    EXPECT_EQ(to_json(*records),
              R"([{"marketplace":"m","slug":"s","name":"n","version":"","scope":"user","projectRoot":null,"skills":[],)"
              R"("rules":[],"commands":[],"hooks":[],"hookCount":0,"mcpServers":[],"managed":false}])");
    ASSERT_TRUE(save_registry(h.env, *records).has_value());
    EXPECT_TRUE(h.dir.read("user/marketplace/installed.json").starts_with("{\n  \"plugins\": [\n    {\n      \"marketplace\""));
    EXPECT_FALSE(fs::exists(h.dir / "user/marketplace/installed.tmp"));
    // An unknown scope, a negative count and text that is not JSON each give an empty list rather
    // than an error.
    for (const char* bad : {R"({"plugins":[{"marketplace":"m","slug":"s","name":"n","version":"","scope":"team","skills":[],"rules":[]}]})",
                            R"({"plugins":[{"marketplace":"m","slug":"s","name":"n","version":"","scope":"user","skills":[],"rules":[],"hookCount":-1}]})",
                            "not json"}) {
        h.dir.write("user/marketplace/installed.json", bad);
        EXPECT_TRUE(load_registry(h.env)->empty()) << bad;
    }
    // With no user folder set there is nowhere to look, and that is an error, unlike a damaged
    // registry.
    InstructionsEnv none;
    EXPECT_EQ(load_registry(none).error().kind, Kind::NoHome);
}

}  // namespace
}  // namespace agent_instructions::marketplace

/*
 * Checks the stored list and its application separately. The first test takes a payload through
 * store, load and clear and then feeds load damaged and oversized files. The second calls apply
 * repeatedly on one user folder, so each step depends on the plugins and managed flags the
 * previous one left.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "agent_instructions/marketplace_org_plugins.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::marketplace::org_plugins {
namespace {

namespace fs = std::filesystem;
namespace record = agent_types::record;

OrgPlugin entry(std::string slug, std::string version, bool required) {
    OrgPlugin p;
    // Must come before the next line, which moves the slug away. For "tools" the id is "id-tools".
    p.id = "id-" + slug;
    p.plugin.slug = std::move(slug);
    p.plugin.name = "Name";
    p.plugin.version = std::move(version);
    p.plugin.rules = {{"style", "Be brief.", {}}};
    p.required = required;
    return p;
}

// Turns the changes into words so that one comparison checks their number, type and order.
std::vector<std::string> kinds(const std::vector<Change>& changes) {
    std::vector<std::string> out;
    for (const Change& c : changes)
        out.push_back(std::holds_alternative<Installed>(c)  ? "installed"
                      : std::holds_alternative<Updated>(c)  ? "updated"
                      : std::holds_alternative<Removed>(c) ? "removed"
                                                            : "failed");
    return out;
}

TEST(OrgPlugins, StoresLoadsAndRefusesDamagedFiles) {
    mivo_testing::TempDir dir{"org-plugins"};
    const fs::path folder = dir / "org-plugins";
    // The folder does not exist yet, and that loads as an empty payload.
    EXPECT_EQ(load(folder), OrgPluginsPayload{});
    OrgPluginsPayload payload{{entry("tools", "1", true)}, std::nullopt};
    ASSERT_TRUE(store(folder, payload).has_value());
    EXPECT_EQ(load(folder), payload);
    const std::string text = dir.read("org-plugins/plugins.json");
    // The plugin's own keys come first and the entry's keys follow in the same object, with null
    // for the unset ones.
    EXPECT_TRUE(text.starts_with(R"({"plugins":[{"slug":"tools","name":"Name",)"));
    EXPECT_TRUE(text.ends_with(R"("id":"id-tools","organizationId":null,"teamId":null,"required":true,"recommended":false,"updatedAt":null}],"etag":null})"));
    payload.etag = "v7";
    ASSERT_TRUE(store(folder, payload).has_value());
    EXPECT_EQ(load(folder).etag, "v7");

    // Embedded keys of neither record are skipped; a missing id or a repeated key empties all.
    auto read = record::read_json_text<OrgPluginsPayload>(
        R"({"plugins":[{"slug":"a","name":"A","id":"1","other":{"x":1}},{"slug":"b","name":"B","id":"2"}]})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->plugins.size(), 2u);
    for (const char* bad : {R"({"plugins":[{"slug":"a","name":"A","id":"1"},{"slug":"b","name":"B"}]})",
                            R"({"plugins":[{"slug":"a","name":"A","id":"1","slug":"c"}]})",
                            R"({"plugins":[{"slug":"a","name":"A","id":"1","required":"yes"}]})", R"({"plugins":[]} x)"}) {
        dir.write("org-plugins/plugins.json", bad);
        EXPECT_TRUE(load(folder).plugins.empty()) << bad;
    }
    // The size cap, at its edge.
    std::string big = R"({"plugins":[],"etag":")";
    // Fills the file to exactly the cap: the opening text has 22 characters and the closing quote
    // and brace take 2, which leaves 16,777,192 letters.
    big += std::string(kMaxFileBytes - big.size() - 2, 'e') + "\"}";
    dir.write("org-plugins/plugins.json", big);
    EXPECT_TRUE(load(folder).etag.has_value());
    // A trailing blank is harmless in JSON, so only the one byte over the cap can empty the
    // result.
    dir.write("org-plugins/plugins.json", big + " ");
    EXPECT_FALSE(load(folder).etag.has_value());

    ASSERT_TRUE(clear(folder).has_value());
    EXPECT_FALSE(fs::exists(folder / "plugins.json"));
    // A second clear finds no file and still succeeds.
    EXPECT_TRUE(clear(folder).has_value());
}

TEST(OrgPlugins, AppliesTheList) {
    mivo_testing::TempDir dir{"org-plugins"};
    InstructionsEnv env;
    env.user_dir = dir / "user";

    // "extra" is not required, so it brings no change and only "tools" is reported.
    auto changes = apply(env, {entry("tools", "1", true), entry("extra", "1", false)});
    EXPECT_EQ(kinds(changes), (std::vector<std::string>{"installed"}));
    EXPECT_TRUE(load_registry(env)->at(0).managed);
    EXPECT_TRUE(apply(env, {entry("tools", "1", true)}).empty());  // up to date
    EXPECT_EQ(kinds(apply(env, {entry("tools", "2", true)})), (std::vector<std::string>{"updated"}));
    // No longer required but still listed: kept as it is.
    EXPECT_TRUE(apply(env, {entry("tools", "3", false)}).empty());

    // The user's own install of the same plugin is replaced by the managed one.
    ASSERT_TRUE(uninstall_plugin_full(env, "org", "tools", InstallScope::User, std::nullopt).has_value());
    // Slug and version match the entry applied next. Only the managed flag differs, and that alone
    // causes the reinstall.
    ASSERT_TRUE(install_plugin_with(env, "org", entry("tools", "2", true).plugin, InstallScope::User, false).has_value());
    EXPECT_EQ(kinds(apply(env, {entry("tools", "2", true)})), (std::vector<std::string>{"updated"}));

    OrgPlugin bad = entry("bad", "1", true);
    // A blank and capitals are not accepted in a rule name, so this install is refused.
    bad.plugin.rules[0].name = "Bad Name";
    changes = apply(env, {bad});
    // The failure comes first because installs run before removals. "tools" is removed because
    // this list no longer names it.
    EXPECT_EQ(kinds(changes), (std::vector<std::string>{"failed", "removed"}));
    EXPECT_EQ(std::get<Failed>(changes[0]).error, "The plugin was not added: rule `Bad Name`");
    EXPECT_EQ(std::get<Removed>(changes[1]).slug, "tools");
    // The refused plugin left no record and "tools" is gone, so nothing remains.
    EXPECT_TRUE(load_registry(env)->empty());
}

}  // namespace
}  // namespace agent_instructions::marketplace::org_plugins

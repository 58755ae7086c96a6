// The organisation plugin commands through the dispatcher: a real host and store, a temp
// MIVO_HOME, the marketplace library installing for real.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Builds organisation plugins as JSON and takes them through sync, list and clear in one test.
// Each step relies on the store and home folder left by the one before, so the order of calls
// matters.
json org_plugin(const std::string& slug, const std::string& version, bool required) {
    // Both commands sit under one matcher entry, so the count of 2 expected later is of commands,
    // not of entries.
    const json hook = {{"matcher", "*"}, {"hooks", json::array({{{"type", "command"}, {"command", "echo a"}}, {{"type", "command"}, {"command", "echo b"}}})}};
    return {{"slug", slug},
            {"name", "Name " + slug},
            {"version", version},
            {"rules", json::array({{{"name", "style"}, {"content", "Be brief."}}})},
            {"mcpServers", json::array({{{"name", "db"}, {"transport", "stdio"}, {"command", "db"}, {"secretEnvNames", {"TOKEN"}}}})},
            {"hooks", {{"RunStart", json::array({hook})}}},
            {"id", "id-" + slug},
            {"required", required}};
}

TEST(OrgPluginCommands, SyncListAndClear) {
    // Comes before MIVO_HOME is set because its folder supplies that path.
    desktop_test::Harness h;
    ::setenv("MIVO_HOME", (h.dir / "home").c_str(), 1);
    EXPECT_EQ(h.call("org_plugins_list").value, json::parse(R"({"etag":null,"plugins":[]})"));

    json bad = org_plugin("bad", "1", true);
    bad["mcpServers"][0]["transport"] = "sse";
    // Three cases in a fixed order, as later checks index them: required and valid, required but
    // with a refused transport, and optional.
    json payload = {{"plugins", json::array({org_plugin("tools", "1", true), bad, org_plugin("extra", "1", false)})},
                    {"etag", "e1"}};
    auto synced = h.call("org_plugins_sync", {{"payload", payload}});
    // The call succeeds even though one plugin cannot be installed; that failure is reported under
    // its slug, and "tools" still goes in.
    ASSERT_TRUE(synced.ok) << synced.value.dump();
    EXPECT_EQ(synced.value["installed"], json::array({"Name tools"}));
    EXPECT_EQ(synced.value["failed"], json::parse(R"([{"slug":"bad","why":"The MCP server db must be stdio or http."}])"));
    // Installed unasked, but its hooks and its server wait for the user.
    EXPECT_EQ(synced.value["needsReview"], json::parse(R"([{"slug":"tools","name":"Name tools","hooks":2,"mcp":1}])"));
    EXPECT_TRUE(fs::exists(h.dir / "home/plugin-hooks/org--tools.json"));

    auto listed = h.call("org_plugins_list").value;
    EXPECT_EQ(listed["etag"], "e1");
    // The failed and the optional plugin are listed too. A wrong size stops the test here, since
    // the lines below index into the array.
    ASSERT_EQ(listed["plugins"].size(), 3u);
    const json& tools = listed["plugins"][0];
    EXPECT_EQ(tools["installed"], true);
    EXPECT_EQ(tools["managed"], true);
    EXPECT_EQ(tools["installedVersion"], "1");
    EXPECT_EQ(tools["reviewHooks"], 2);
    EXPECT_EQ(tools["reviewMcp"], 1);
    EXPECT_EQ(tools["summary"]["slug"], "tools");
    EXPECT_EQ(listed["plugins"][2]["installed"], false);

    // The same list again changes nothing; a new version is an update.
    synced = h.call("org_plugins_sync", {{"payload", payload}});
    EXPECT_TRUE(synced.value["installed"].empty() && synced.value["updated"].empty());
    // The etag stays "e1", so the update must be noticed from the version alone, "1" to "2".
    payload["plugins"][0]["version"] = "2";
    synced = h.call("org_plugins_sync", {{"payload", payload}});
    EXPECT_EQ(synced.value["updated"], json::array({"Name tools"}));
    EXPECT_EQ(h.call("org_plugins_list").value["plugins"][0]["updateAvailable"], false);

    auto cleared = h.call("org_plugins_clear");
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value["removed"], json::array({"Name tools"}));
    EXPECT_FALSE(fs::exists(h.dir / "home/plugin-hooks/org--tools.json"));
    // The whole list goes, including the two entries that were never installed.
    EXPECT_EQ(h.call("org_plugins_list").value["plugins"], json::array());
    // An entry with nothing but a slug fails the entire call, unlike the refused transport above,
    // which failed only its own plugin.
    EXPECT_FALSE(h.call("org_plugins_sync", {{"payload", {{"plugins", json::array({{{"slug", "x"}}})}}}}).ok);
    ::unsetenv("MIVO_HOME");
}

}  // namespace
}  // namespace desktop

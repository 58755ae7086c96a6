// The desktop's MCP helpers: screening names, merging edited entries with stored ones, and the
// project file editor on real files.
#include "desktop/mcp.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace desktop::mcp {
namespace {

using nlohmann::json;

// The mask as an owned string, so that the merge cases below can send it back as an entry's edited
// value.
const std::string kMask(agent_host::mcp::kMaskedValue);

TEST(McpInput, ObjectAndArrayForms) {
    // The name keeps its outer spaces, so reading does not trim it. A null id reads the same as no
    // id, and env comes out in key order whatever order it was written in.
    auto object = read_server_input(json{{"name", " fs "}, {"transport", "stdio"}, {"scope", "user"},
                                         {"env", {{"B", "2"}, {"A", "1"}}}, {"id", nullptr}});
    ASSERT_TRUE(object.has_value()) << describe(object.error());
    EXPECT_EQ(object->id, std::nullopt);
    EXPECT_EQ(object->name, " fs ");
    EXPECT_EQ(object->env.begin()->first, "A");

    // The array form goes by position: the fourth element is the command and the ninth the scope.
    // Nine elements are enough, as clear_secrets then comes out empty; the three elements tried
    // further down are refused.
    auto nine = read_server_input(json::array({nullptr, "fs", "stdio", "npx", json::array({"-y"}), nullptr,
                                               json::object(), json::object(), "project"}));
    ASSERT_TRUE(nine.has_value()) << describe(nine.error());
    EXPECT_EQ(nine->command, "npx");
    EXPECT_EQ(nine->scope, "project");
    EXPECT_TRUE(nine->clear_secrets.empty());

    EXPECT_FALSE(read_server_input(json::array({nullptr, "fs", "stdio"})).has_value());
    // Command and env are left out as well, yet the error names `scope`, so the others may be
    // absent at this stage.
    auto missing = read_server_input(json{{"name", "fs"}, {"transport", "stdio"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(describe(missing.error()), "missing field `scope`");
}

TEST(McpSecrets, NamesThatLookSecret) {
    // Matching ignores case and looks inside words: "monkey" counts because it ends in "key".
    // K-E-Y does not, so punctuation is not stripped before the match.
    for (const char* name : {"OPENAI_API_KEY", "X-Session-Cookie", "bearerToken", "Authorization", "X-Auth-Token",
                             "monkey", "DB_PASSWD", "aws_credentials", "client_SECRET"})
        EXPECT_TRUE(looks_secret(name)) << name;
    for (const char* name : {"PATH", "HOME", "K-E-Y", "NODE_ENV", ""}) EXPECT_FALSE(looks_secret(name)) << name;
}

TEST(McpSecrets, SplitClear) {
    // A prefix sends a name to one list and a bare name such as C goes to both. Prefixes are
    // matched by case, so "Env:D" is a bare name and lands whole in both lists. "env:" alone gives
    // an empty name, which is kept.
    auto names = split_clear({"env:A", "header:B", "C", "env:", "Env:D"});
    EXPECT_EQ(names.env, (std::vector<std::string>{"A", "C", "", "Env:D"}));
    EXPECT_EQ(names.headers, (std::vector<std::string>{"B", "C", "Env:D"}));
}

TEST(McpSecrets, MergeEntries) {
    // A secret entry carries no value; a new value for it shows up in the store list instead.
    const StoredEntry secret{true, std::nullopt};
    const auto plain = [](std::string value) { return StoredEntry{false, std::move(value)}; };
    struct Case {
        const char* name;
        EntryMap stored;
        std::map<std::string, std::string> edited;
        std::vector<std::string> secret_names, clear_names;
        // The last three members are the expected result: the entries to save, the values to put
        // in the secret store, and the names to delete from it.
        EntryMap entries;
        std::vector<std::pair<std::string, std::string>> store;
        std::vector<std::string> remove;
    };
    // In the masked case both entries were stored in plain text and come back as the mask. MODE
    // keeps "x". API_KEY also keeps its old value, but its name looks secret, so the entry turns
    // secret and "k" moves to the store list. The mask text itself must not end up as a value in
    // either place.
    const Case cases[] = {
        {"cleared secret sent again with no value stays", {{"TOKEN", secret}}, {{"TOKEN", ""}}, {}, {"TOKEN"},
         {{"TOKEN", secret}}, {}, {}},
        {"cleared secret left out is deleted, plain left out dropped", {{"TOKEN", secret}, {"HOME", plain("/h")}}, {}, {},
         {"TOKEN"}, {}, {}, {"TOKEN"}},
        {"named secret", {}, {{"MODE", "fast"}}, {"MODE"}, {}, {{"MODE", secret}}, {{"MODE", "fast"}}, {}},
        {"secret-looking name", {}, {{"API_KEY", "k"}, {"PATH", "/bin"}}, {}, {},
         {{"API_KEY", secret}, {"PATH", plain("/bin")}}, {{"API_KEY", "k"}}, {}},
        {"stored secret stays secret and takes a new value", {{"MODE", secret}}, {{"MODE", "slow"}}, {}, {},
         {{"MODE", secret}}, {{"MODE", "slow"}}, {}},
        {"masked value sent back keeps the stored one", {{"API_KEY", plain("k")}, {"MODE", plain("x")}},
         {{"API_KEY", kMask}, {"MODE", kMask}}, {}, {}, {{"API_KEY", secret}, {"MODE", plain("x")}}, {{"API_KEY", "k"}}, {}},
        {"stored secret left out stays", {{"TOKEN", secret}, {"A", plain("1")}}, {{"A", "2"}}, {}, {},
         {{"A", plain("2")}, {"TOKEN", secret}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge_entries(c.stored, c.edited, c.secret_names, c.clear_names);
        EXPECT_EQ(merged.entries, c.entries);
        EXPECT_EQ(merged.store_secrets, c.store);
        EXPECT_EQ(merged.delete_secrets, c.remove);
    }
}

TEST(McpProjectFile, EditText) {
    // The first member picks the shape that is written: false gives command and args, true gives
    // type "http" and url. Empty args are still written as [], while empty env and headers are
    // left out.
    const ProjectServer npx{false, "npx", {}, std::nullopt, {}, {}};
    const ProjectServer web{true, std::nullopt, {}, "https://h/mcp", {}, {{"X-Mode", "a"}}};
    struct Case {
        const char* name;
        // No value means that there is no file yet, which is not the same as an empty one.
        std::optional<std::string> before;
        ProjectEdit edit;
        std::string want;  // the text, or the error message
        bool ok = true;
    };
    // A save replaces the whole entry: "a" loses its old command and "extra", while its neighbour
    // "b" is kept as it was. In a rename the first member of SaveEdit is the old name, whose entry
    // goes away. Removing an unknown name succeeds and still adds an empty mcpServers. Output has
    // sorted keys, two-space indents and a final newline.
    const Case cases[] = {
        {"no file yet", std::nullopt, SaveEdit{std::nullopt, "fs", npx},
         "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"args\": [],\n      \"command\": \"npx\"\n    }\n  }\n}\n"},
        {"other members kept, keys sorted", R"({"z":1,"mcpServers":{"b":{"x":1},"a":{"command":"old","extra":true}},"a":[]})",
         SaveEdit{std::nullopt, "a", web},
         "{\n  \"a\": [],\n  \"mcpServers\": {\n    \"a\": {\n      \"headers\": {\n        \"X-Mode\": \"a\"\n      },\n"
         "      \"type\": \"http\",\n      \"url\": \"https://h/mcp\"\n    },\n    \"b\": {\n      \"x\": 1\n    }\n  },\n"
         "  \"z\": 1\n}\n"},
        {"rename", R"({"mcpServers":{"a":{"command":"x","args":[]}}})", SaveEdit{"a", "b", npx},
         "{\n  \"mcpServers\": {\n    \"b\": {\n      \"args\": [],\n      \"command\": \"npx\"\n    }\n  }\n}\n"},
        {"remove a missing name, file gains mcpServers", R"({"k":{}})", RemoveEdit{"nope"},
         "{\n  \"k\": {},\n  \"mcpServers\": {}\n}\n"},
        {"array root", "[]", RemoveEdit{"a"}, ".mcp.json must hold a JSON object.", false},
        {"servers not an object", R"({"mcpServers":[]})", RemoveEdit{"a"},
         "\"mcpServers\" in .mcp.json must be an object.", false},
        {"syntax error", R"({"mcpServers":)", RemoveEdit{"a"}, ".mcp.json is not valid JSON; fix it by hand first.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = edit_project_text(c.before, c.edit);
        // This has to stop the case on a mismatch, since the branches below read the value or the
        // error without asking again.
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_EQ(got.error(), IpcError::internal(c.want));
        }
    }
}

TEST(McpProjectFile, ThroughTheWorkspaceGuard) {
    mivo_testing::TempDir dir("mcp-file");
    // The last member is what sets this test's two guards apart: with false the write goes
    // through, with true it is refused.
    agent_sandbox::PathGuard trusted{dir.path(), {}, false};
    // The leading spaces of the command are there to show that it reaches the file unchanged.
    const ProjectServer npx{false, "  npx", {"-y"}, std::nullopt, {{"PATH", "/bin"}}, {}};
    ASSERT_TRUE(edit_project_file(trusted, SaveEdit{std::nullopt, "fs", npx}).has_value());
    const auto written = dir.read(".mcp.json");
    // Compared as parsed JSON, so layout does not matter here; the exact text is checked in
    // EditText.
    EXPECT_EQ(json::parse(written), json::parse(R"({"mcpServers":{"fs":{"args":["-y"],"command":"  npx","env":{"PATH":"/bin"}}}})"));

    // A failure before the write leaves the file untouched.
    dir.write(".mcp.json", "[1]");
    EXPECT_EQ(edit_project_file(trusted, RemoveEdit{"fs"}).error(), IpcError::internal(".mcp.json must hold a JSON object."));
    EXPECT_EQ(dir.read(".mcp.json"), "[1]");
    // The JSON is complete, but a byte that cannot occur in UTF-8 follows it. Only the kind of the
    // error is checked, not its wording.
    dir.write(".mcp.json", "{\"mcpServers\":{}}\xff");
    EXPECT_EQ(edit_project_file(trusted, RemoveEdit{"fs"}).error().kind, IpcError::Kind::Internal);

    // An untrusted workspace: the guard refuses the write.
    dir.write(".mcp.json", written);
    // The restored file does hold an "fs" entry, so a removal that got through would change the
    // text compared below.
    agent_sandbox::PathGuard untrusted{dir.path(), {}, true};
    EXPECT_EQ(edit_project_file(untrusted, RemoveEdit{"fs"}).error(),
              IpcError::not_authorized("Workspace is untrusted and operation requires write access"));
    EXPECT_EQ(dir.read(".mcp.json"), written);
}

}  // namespace
}  // namespace desktop::mcp

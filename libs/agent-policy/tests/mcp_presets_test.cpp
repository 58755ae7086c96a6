/*
 * Checks how MCP tool names and server names are parsed and matched against a workspace policy,
 * and pins the values of the built-in presets. The permission functions return a refusal text or
 * nothing, so EXPECT_FALSE on them means permitted. Policy variants start as copies of the
 * standard preset, directly or through another variant, so a change to that preset can shift
 * several expectations.
 */
#include <gtest/gtest.h>

#include "agent_policy/mcp.hpp"
#include "agent_policy/presets.hpp"

namespace agent_policy {
namespace {

TEST(McpNames, SplitAndSlug) {
    auto parts = mcp::split_tool_name("mcp__github__create_issue");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first, "github");
    EXPECT_EQ(parts->second, "create_issue");
    // The first "__" after the prefix ends the server name and later ones belong to the tool:
    // server "a", tool "b__c".
    auto nested = mcp::split_tool_name("mcp__a__b__c");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->second, "b__c");
    // In turn: no tool part, empty server, empty tool, incomplete prefix, no prefix.
    for (const char* not_mcp : {"mcp__x", "mcp____x", "mcp__a__", "mcp_", "read_file"}) EXPECT_FALSE(mcp::split_tool_name(not_mcp)) << not_mcp;

    struct Case {
        const char* text;
        const char* slug;
    };
    // Runs of other characters become one underscore, outer underscores go, and an empty result
    // falls back to "server". The length limit is 32: 40 letters are cut to 32, while 31 letters
    // plus "_x" are cut to 32 and then lose the trailing underscore, leaving 31.
    for (const Case& c : {Case{"  My Server!! (beta) ", "my_server_beta"}, Case{"__", "server"}, Case{"", "server"},
                          Case{"\xC3\x9Cn\xC3\xAF" "code Tool", "n_code_tool"},
                          Case{"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "abcdefghijklmnopqrstuvwxyzabcdef"},
                          Case{"abcdefghijklmnopqrstuvwxyzabcde_x", "abcdefghijklmnopqrstuvwxyzabcde"}})
        EXPECT_EQ(mcp::slugify(c.text), c.slug) << c.text;
}

TEST(McpPolicy, StandardAndListRules) {
    McpPolicy standard = presets::standard_preset().mcp;
    EXPECT_FALSE(mcp::server_permitted(standard, "s", "S", "stdio", "project"));
    EXPECT_FALSE(mcp::server_permitted(standard, "s", "S", "https", "user"));
    EXPECT_EQ(mcp::server_permitted(standard, "s", "S", "http", "user"),
              "the http transport is not allowed by the workspace policy");

    McpPolicy streamable = standard;
    // Must match both "http" and "https" despite the spaces and capitals; stdio is refused because
    // a set list has to name it.
    streamable.transports = {" Streamable-HTTP "};
    EXPECT_FALSE(mcp::server_permitted(streamable, "s", "", "http", "user"));
    EXPECT_FALSE(mcp::server_permitted(streamable, "s", "", "https", "user"));
    EXPECT_TRUE(mcp::server_permitted(streamable, "s", "", "stdio", "user"));

    McpPolicy blocked = standard;
    // Written as a display name, yet it must match the slug my_server when the caller passes no
    // display name.
    blocked.blocked_servers = std::vector<std::string>{"My Server"};
    EXPECT_EQ(mcp::server_name_permitted(blocked, "my_server", ""), "the server my_server is blocked by the workspace policy");
    McpPolicy allow = standard;
    // The empty entry must not admit everyone: "mine" stays refused, while "x" passes through its
    // display name.
    allow.allowed_servers = std::vector<std::string>{"", "Other"};
    EXPECT_EQ(mcp::server_name_permitted(allow, "mine", "Mine"),
              "the server mine is not on the workspace policy's allow list");
    EXPECT_FALSE(mcp::server_name_permitted(allow, "x", "Other"));

    // Copied from the blocked variant, so my_server breaks two rules and the expected text shows
    // that the off switch is tested first.
    McpPolicy off = blocked;
    off.enabled = false;
    EXPECT_EQ(mcp::server_permitted(off, "my_server", "", "stdio", "project"),
              "MCP servers are turned off by the workspace policy");
    McpPolicy strict = standard;
    strict.allow_stdio = false;
    strict.allow_project_config = false;
    EXPECT_EQ(mcp::server_permitted(strict, "s", "", "stdio", "user"),
              "local (stdio) MCP servers are not allowed by the workspace policy");
    EXPECT_EQ(mcp::server_permitted(strict, "s", "", "https", "project"),
              "project MCP configuration is not allowed by the workspace policy");
}

TEST(Presets, StandardChangesPermissiveAndDocumentsAreIndependent) {
    WorkspacePolicy permissive = presets::permissive_preset();
    WorkspacePolicy standard = presets::standard_preset();
    EXPECT_EQ(permissive.name, "Permissive");
    EXPECT_EQ(standard.name, "Standard");
    EXPECT_EQ(permissive.tools.class_defaults.at(ToolClass::Write), Decision::Allow);
    EXPECT_EQ(standard.tools.class_defaults.at(ToolClass::Write), Decision::NeedsApproval);
    EXPECT_EQ(standard.tools.class_defaults.at(ToolClass::WriteOutsideWorkspace), Decision::Deny);
    EXPECT_EQ(standard.filesystem.deny_globs, (std::vector<std::string>{".env*", "**/*.pem", "~/.ssh/**"}));
    EXPECT_EQ(standard.commands.deny_patterns, std::vector<std::string>{"\\bsudo\\b"});
    EXPECT_EQ(*standard.tools.require_approval,
              (std::vector<ToolClass>{ToolClass::Write, ToolClass::Execute, ToolClass::Network, ToolClass::Mcp}));
    EXPECT_TRUE(standard.commands.allow_network);
    // 50 MiB: 50 * 1024 * 1024.
    EXPECT_EQ(standard.filesystem.max_write_bytes, 52428800u);

    // Emptying this copy must not affect the next call, which has to return all 3 globs and 6
    // defaults again.
    standard.filesystem.deny_globs.clear();
    standard.tools.class_defaults.clear();
    WorkspacePolicy again = presets::standard_preset();
    EXPECT_EQ(again.filesystem.deny_globs.size(), 3u);
    EXPECT_EQ(again.tools.class_defaults.size(), 6u);
}

}  // namespace
}  // namespace agent_policy

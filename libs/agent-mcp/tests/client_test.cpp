/*
 * Tests the MCP client against a fake server process: its environment, the handshake, the connect
 * time-out and the listing of tools. FAKE_ variables in the server's configuration choose how the
 * fake behaves, and its log shows which messages the client sent. Handshake tests use McpClient
 * directly, while the listing goes through a ServerHandle, which connects by itself.
 */
#include "agent_mcp/client.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "agent_mcp/tool.hpp"
#include "mcp_test_support.hpp"

namespace agent_mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerFiles;
using testing::run;

// Each hit moves the search on by one character, so hits may overlap.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Signal 0 delivers nothing and only checks whether the group exists. ESRCH means no process of
// the group is left; another error, such as a missing permission, does not count as gone. Without
// a group id the answer is false.
bool group_gone(std::optional<pid_t> pgid) { return pgid && ::kill(-*pgid, 0) != 0 && errno == ESRCH; }

// Only the closing grace period is shortened; tests that need another limit set it themselves.
McpOptions quick_options() {
    McpOptions o;
    o.stdio.close_grace = 300ms;
    return o;
}

TEST(ServerEnvironment, ServerPairsReplaceInheritedOnesByExactName) {
    const agent_sandbox::EnvPairs base = {{"HOME", "/h"}, {"PATH", "/usr/bin"}, {"LANG", "C"}};
    const Pairs server = {{"PATH", "/opt/bin"}, {"lang", "de"}, {"X", "1"}};
    // PATH loses its inherited entry, and the server's pair comes after the remaining base pairs.
    // Names are compared with their case, so LANG and lang both stay.
    const agent_sandbox::EnvPairs expected = {
        {"HOME", "/h"}, {"LANG", "C"}, {"PATH", "/opt/bin"}, {"lang", "de"}, {"X", "1"}};
    EXPECT_EQ(server_environment(base, server), expected);
}

TEST(McpClient, HandshakeAcceptsOnlyKnownVersions) {
    FakeServerFiles files;
    // Longer than 32 characters, to show that the error message quotes only the first 32.
    const std::string long_version = "2025-06-18-with-a-suffix-longer-than-32";
    struct Case {
        std::string version;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"2025-03-26", ""},
        {"2024-11-05", ""},
        {"2025-01-01", "protocol error: the server speaks protocol version \"2025-01-01\", which this client does not"},
        {"", "protocol error: the server speaks protocol version \"\", which this client does not"},
        {long_version, "protocol error: the server speaks protocol version \"" + long_version.substr(0, 32) +
                           "\", which this client does not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Each case starts its own server, but all of them write to the log of the same files
        // object, which is read after the loop.
        ResolvedServer server(files.server("s", "S", {{"FAKE_VERSION", c.version}}), {});
        auto client = run(McpClient::connect(std::nullopt, quick_options(), server));
        if (c.error.empty()) {
            ASSERT_TRUE(client.has_value()) << client.error().display();
            EXPECT_EQ((*client)->protocol_version(), c.version);
            // Read before the shutdown, so the group can be looked up after it.
            const auto pgid = (*client)->pgid();
            run((*client)->shutdown());
            EXPECT_TRUE(group_gone(pgid));
        } else {
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error().display(), c.error);
        }
    }
    // The handshake: initialize as request 1, then the initialized notification.
    const std::string log = files.log_text();
    // The match covers the whole message, with keys in sorted order as nlohmann::json writes them,
    // so a change of client name, client version or offered protocol version must be made here
    // too.
    EXPECT_NE(log.find(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                       R"("clientInfo":{"name":"mivo","version":"5.15.28"},"protocolVersion":"2025-06-18"}})"),
              std::string::npos);
    EXPECT_NE(log.find(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"), std::string::npos);
}

TEST(McpClient, ConnectTimeoutDropsTheServerAndItsGroup) {
    FakeServerFiles files;
    McpOptions options = quick_options();
    options.connect_timeout = 1s;
    // The server would sleep for 60 s before its answer, far beyond the limit of 1 s.
    ResolvedServer server(files.server("s", "S", {{"FAKE_INIT_SLEEP", "60"}}), {});
    auto client = run(McpClient::connect(std::nullopt, options, server));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().display(), "the server did not answer within 1 s");
    // The dropped connect sends no cancellation notice.
    EXPECT_EQ(files.log_text().find("notifications/cancelled"), std::string::npos);
    // A connect that timed out is not tried again.
    EXPECT_EQ(count(files.log_text(), "\"method\":\"initialize\""), 1u);
}

TEST(McpClient, ListingFollowsCursorsWithinItsLimits) {
    FakeServerFiles files;
    // Builds t0 to t599, which is 100 more than a listing keeps.
    std::string many = "[";
    for (int i = 0; i < 600; ++i) many += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + "\"}";
    many += "]";
    // Two of the entries are usable: "ok" and the name of 256 characters. The others have an
    // empty, numeric or missing name, are no object, or have a name of 257 characters.
    const std::string mixed =
        R"([{"name":"ok","description":"d","inputSchema":{"type":"object"}},{"name":""},{"name":7},{"title":"x"},)"
        R"("str",{"name":")" + std::string(257, 'n') + R"("},{"name":")" + std::string(256, 'm') +
        R"(","description":5}])";
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        std::size_t requests;
        std::size_t tools;
        std::string error;
    };
    // A listing ends after 20 requests even if every page brings a cursor, and at 500 tools even
    // if the page has more: the 600 tools need one request although a cursor follows. An error on
    // a later page fails the whole listing, so the tools of the first two pages are not returned.
    const Case cases[] = {
        {"three pages", {{"FAKE_PAGES", "3"}}, 3, 3, ""},
        {"a cursor on every page", {{"FAKE_CURSOR_FOREVER", "1"}}, 20, 20, ""},
        {"600 tools on one page", {{"FAKE_TOOLS", many}, {"FAKE_CURSOR_FOREVER", "1"}}, 1, 500, ""},
        {"the third page fails", {{"FAKE_PAGES", "5"}, {"FAKE_FAIL_PAGE", "3"}}, 3, 0,
         "the server returned an error (-5): page failed"},
        {"unusable entries are skipped", {{"FAKE_TOOLS", mixed}}, 1, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case with no log, so the counts below belong to that case alone.
        std::filesystem::remove(files.log);
        auto handle = ServerHandle::create(ResolvedServer(files.server("s", "S", c.env), {}), std::nullopt,
                                           quick_options(), nullptr);
        auto tools = run(handle->list_tools());
        // Comes before the assertions because a failed ASSERT leaves the test at once and would
        // skip it.
        run(handle->shutdown());
        if (c.error.empty()) {
            ASSERT_TRUE(tools.has_value()) << tools.error().display();
            EXPECT_EQ(tools->size(), c.tools);
        } else {
            ASSERT_FALSE(tools.has_value());
            EXPECT_EQ(tools.error().display(), c.error);
        }
        const std::string log = files.log_text();
        EXPECT_EQ(count(log, "\"method\":\"tools/list\""), c.requests);
        // The first page asks with {}, every later one with the (empty) cursor.
        EXPECT_EQ(count(log, R"("method":"tools/list","params":{}})"), 1u);
        // An empty cursor is still a cursor: its presence asks for another page. With 20 requests
        // this counts 19, and with a single page 0.
        EXPECT_EQ(count(log, R"("params":{"cursor":""})"), c.requests - 1);
    }
    // Lists the mixed entries once more, because the table compares only the number of tools and
    // not their content.
    auto handle = ServerHandle::create(ResolvedServer(files.server("s", "S", {{"FAKE_TOOLS", mixed}}), {}),
                                       std::nullopt, quick_options(), nullptr);
    auto tools = run(handle->list_tools());
    run(handle->shutdown());
    ASSERT_TRUE(tools.has_value());
    EXPECT_EQ((*tools)[0], (ToolInfo{"ok", "d", {{"type", "object"}}}));
    // The numeric description becomes an empty one and the missing schema stays null; neither
    // makes the tool unusable.
    EXPECT_EQ((*tools)[1], (ToolInfo{std::string(256, 'm'), "", nullptr}));
}

}  // namespace
}  // namespace agent_mcp

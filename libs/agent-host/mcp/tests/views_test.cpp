// What the settings see of a server: names and masked values, status and trust.
#include "agent_host/mcp/views.hpp"

#include <gtest/gtest.h>

namespace agent_host::mcp {
namespace {

using agent_mcp::ConfigValue;
using agent_mcp::ServerState;
using agent_mcp::TrustDecision;
using nlohmann::ordered_json;

// A command server with no url. Transport, scope and the rest keep their defaults, so the tests
// below also show how defaults are written.
agent_mcp::McpServerConfig stdio_server() {
    agent_mcp::McpServerConfig config;
    config.id = "id-1";
    config.name = "docs";
    config.command = "docs-server";
    config.args = {"--stdio"};
    // One entry for each path through the view: a plain value under a secret-looking name
    // (masked), a plain value (shown), and an entry marked secret (name only).
    config.env = {{"API_KEY", ConfigValue::plain("sk-live-123")},
                  {"MODE", ConfigValue::plain("fast")},
                  {"TOKEN", ConfigValue::secret()}};
    config.headers = {{"Authorization", ConfigValue::plain("Bearer abc")}, {"X-Trace", ConfigValue::plain("1")}};
    return config;
}

TEST(McpServerViews, NamesValuesAndMasks) {
    const auto view = view_of(stdio_server(), agent_mcp::TrustState{}, agent_mcp::ServerStatus{});
    EXPECT_EQ(view.env_names, (std::vector<std::string>{"API_KEY", "MODE", "TOKEN"}));
    // API_KEY is missing here although its value gets masked: this list follows the secret mark on
    // the entry, not the look of its name.
    EXPECT_EQ(view.secret_env_names, (std::vector<std::string>{"TOKEN"}));
    // A plain value whose name looks secret leaves the process only masked.
    EXPECT_EQ(view.env_values, (std::map<std::string, std::string>{{"API_KEY", std::string(kMaskedValue)}, {"MODE", "fast"}}));
    EXPECT_EQ(view.header_values,
              (std::map<std::string, std::string>{{"Authorization", std::string(kMaskedValue)}, {"X-Trace", "1"}}));
    // Searching the whole dumped text catches a leaked value under whatever key it might appear.
    const auto text = to_json(view).dump();
    for (const char* secret : {"sk-live-123", "Bearer abc"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The event form is built as a different JSON type, so it is checked as well.
    EXPECT_EQ(to_event(view).dump().find("sk-live-123"), std::string::npos);
    EXPECT_EQ(kMaskedValue, "••••••••");
}

TEST(McpServerViews, JsonKeysStatusAndTrust) {
    // The decision keeps its default, which the view words as "untrusted"; `changed` is what tells
    // a stale decision from one never made.
    agent_mcp::TrustState stale;
    stale.changed = true;
    stale.fingerprint = "f2";
    auto view = view_of(stdio_server(), stale, agent_mcp::ServerStatus{});
    auto json = to_json(view);
    std::vector<std::string> keys;
    // The keys are compared in sequence, which works because to_json returns ordered_json. A new
    // or moved key in the view's JSON has to be entered in this list too.
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // No "url" and no "error": absent values leave their keys out.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "transport", "command", "args", "envNames", "headerNames",
                                              "secretEnvNames", "secretHeaderNames", "envValues", "headerValues", "scope",
                                              "status", "tools", "trust"}));
    EXPECT_EQ(json["status"], "disconnected");
    EXPECT_EQ(json["tools"], ordered_json::array());
    // With no trusted_at the "trustedAt" key is absent, while empty overrides still appear as an
    // object.
    EXPECT_EQ(json["trust"].dump(), R"({"decision":"untrusted","changed":true,"fingerprint":"f2","toolOverrides":{}})");

    agent_mcp::TrustState trusted;
    trusted.decision = TrustDecision::AllowTools;
    trusted.fingerprint = "f1";
    trusted.trusted_at = 1700;
    // Given with "rm" first, yet the JSON below has "ls" first: the overrides are sorted by tool
    // name, even inside ordered_json.
    trusted.tool_overrides = {{"rm", agent_tools::ToolOverride::Deny}, {"ls", agent_tools::ToolOverride::Allow}};
    // The fields are filled by position: tools, error, state. Tools and an error can be present
    // together, and the view passes both on.
    agent_mcp::ServerStatus failed{{{"search", "Finds"}}, "could not start", ServerState::Error};
    json = to_json(view_of(stdio_server(), trusted, failed));
    EXPECT_EQ(json["status"], "error");
    EXPECT_EQ(json["error"], "could not start");
    EXPECT_EQ(json["tools"].dump(), R"([{"name":"search","description":"Finds"}])");
    EXPECT_EQ(json["trust"].dump(),
              R"({"decision":"allow_tools","changed":false,"fingerprint":"f1","trustedAt":1700,"toolOverrides":{"ls":"allow","rm":"deny"}})");

    // Pins the text of each state, since these words go out in the JSON as "status".
    const struct {
        ServerState state;
        const char* text;
    } states[] = {{ServerState::Disconnected, "disconnected"},
                  {ServerState::Connecting, "connecting"},
                  {ServerState::Connected, "connected"},
                  {ServerState::Error, "error"}};
    for (const auto& s : states)
        EXPECT_EQ(view_of(stdio_server(), trusted, agent_mcp::ServerStatus{{}, std::nullopt, s.state}).status, s.text);
}

}  // namespace
}  // namespace agent_host::mcp

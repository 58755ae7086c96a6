#pragma once
// What the settings of the user interface show of one MCP server: its configuration (secret
// values never), the manager's status and tools, and its trust. The same record answers the
// MCP commands and rides on every "mcp://changed" event.
//
// A plain env or header value whose name looks like it carries a secret (API_KEY,
// Authorization, ...) is shown masked, as a stored secret would be: project and plugin servers
// are never screened when they are written, and views leave the process in every event.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_mcp/config.hpp"
#include "agent_mcp/manager.hpp"
#include "agent_mcp/trust.hpp"

namespace agent_host::mcp {

// The text shown in place of a value that looks secret.
inline constexpr std::string_view kMaskedValue = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct ToolView {
    std::string name;
    std::string description;
};

struct TrustView {
    std::string decision;  // "untrusted", "deny", "ask_each", "allow_tools"
    bool changed = false;
    std::string fingerprint;
    std::optional<std::int64_t> trusted_at;
    std::map<std::string, std::string> tool_overrides;
};

struct McpServerView {
    std::string id;
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::vector<std::string> env_names;
    std::vector<std::string> header_names;
    std::vector<std::string> secret_env_names;
    std::vector<std::string> secret_header_names;
    std::map<std::string, std::string> env_values;
    std::map<std::string, std::string> header_values;
    std::string scope;
    std::string status;
    std::optional<std::string> error;
    std::vector<ToolView> tools;
    TrustView trust;
};

// "untrusted" for Undecided, else the stored text.
std::string_view decision_text(agent_mcp::TrustDecision decision);

McpServerView view_of(const agent_mcp::McpServerConfig& config, const agent_mcp::TrustState& trust,
                      const agent_mcp::McpManager& manager);
McpServerView view_of(const agent_mcp::McpServerConfig& config, const agent_mcp::TrustState& trust,
                      const agent_mcp::ServerStatus& status);

// Keys in the view's declared order; optional keys left out when absent.
nlohmann::ordered_json to_json(const McpServerView& view);
nlohmann::ordered_json to_json(const std::vector<McpServerView>& views);
// The same members for the event sink (which keeps object keys sorted).
nlohmann::json to_event(const McpServerView& view);

}  // namespace agent_host::mcp

/*
 * Turns a server's configuration, trust state and connection status into an McpServerView, and
 * that view into JSON. Environment and header entries are split into names, secret names and plain
 * values, and a plain value with a secret-looking name is masked before it enters the view. The
 * JSON step reads nothing but the view, so whatever must stay hidden has to be removed while the
 * view is built. One template writes both JSON flavours, which keeps their keys the same.
 */
#include "agent_host/mcp/views.hpp"

#include <algorithm>
#include <array>

#include "agent_host/mcp/store_source.hpp"
#include "agent_instructions/marketplace_plugin.hpp"

namespace agent_host::mcp {

// Undecided is worded here as "untrusted"; the other decisions keep their agent_mcp text, so
// AllowTools gives "allow_tools".
std::string_view decision_text(agent_mcp::TrustDecision decision) {
    if (decision == agent_mcp::TrustDecision::Undecided) return "untrusted";
    return agent_mcp::to_string(decision);
}

namespace {

// Works on its own copy and replaces values while keeping their keys: API_KEY=sk-live-123 becomes
// API_KEY=kMaskedValue, and MODE=fast stays as it is.
std::map<std::string, std::string> masked(std::map<std::string, std::string> plain) {
    for (auto& [name, value] : plain)
        if (agent_instructions::marketplace::looks_secret(name)) value = std::string(kMaskedValue);
    return plain;
}

}  // namespace

McpServerView view_of(const agent_mcp::McpServerConfig& config, const agent_mcp::TrustState& trust,
                      const agent_mcp::ServerStatus& status) {
    // The split results are locals so that their parts can be moved into the view one by one; each
    // part is moved once and not read again.
    auto env = split_values(config.env);
    auto headers = split_values(config.headers);
    McpServerView view;
    view.id = config.id;
    view.name = config.name;
    view.transport = std::string(agent_mcp::to_string(config.transport));
    view.command = config.command;
    view.args = config.args;
    view.url = config.url;
    view.env_names = std::move(env.names);
    view.header_names = std::move(headers.names);
    view.secret_env_names = std::move(env.secret_names);
    view.secret_header_names = std::move(headers.secret_names);
    // Entries marked secret are not in `plain`, so this catches the ones entered as plain text
    // under a name such as API_KEY.
    view.env_values = masked(std::move(env.plain));
    view.header_values = masked(std::move(headers.plain));
    view.scope = std::string(agent_mcp::to_string(config.scope));
    view.status = std::string(agent_mcp::to_string(status.state));
    view.error = status.error;
    for (const auto& tool : status.tools) view.tools.push_back(ToolView{tool.name, tool.description});
    view.trust.decision = std::string(decision_text(trust.decision));
    view.trust.changed = trust.changed;
    view.trust.fingerprint = trust.fingerprint;
    view.trust.trusted_at = trust.trusted_at;
    for (const auto& [tool, value] : trust.tool_overrides)
        view.trust.tool_overrides.emplace(tool, std::string(agent_tools::to_string(value)));
    return view;
}

// Takes the status from the manager by the server's id at the moment of the call, so the view is a
// snapshot and does not follow later changes.
McpServerView view_of(const agent_mcp::McpServerConfig& config, const agent_mcp::TrustState& trust,
                      const agent_mcp::McpManager& manager) {
    return view_of(config, trust, manager.status_of(config.id));
}

namespace {

// Json is either nlohmann type. With ordered_json the order of the assignments below becomes the
// order of the output; nlohmann::json sorts its keys instead.
template <class Json>
Json view_json(const McpServerView& view) {
    Json out = Json::object();
    out["id"] = view.id;
    out["name"] = view.name;
    out["transport"] = view.transport;
    if (view.command) out["command"] = *view.command;
    out["args"] = view.args;
    if (view.url) out["url"] = *view.url;
    out["envNames"] = view.env_names;
    out["headerNames"] = view.header_names;
    out["secretEnvNames"] = view.secret_env_names;
    out["secretHeaderNames"] = view.secret_header_names;
    out["envValues"] = view.env_values;
    out["headerValues"] = view.header_values;
    out["scope"] = view.scope;
    out["status"] = view.status;
    if (view.error) out["error"] = *view.error;
    // Starts as an array so that a server without tools gives [] and not null.
    auto tools = Json::array();
    for (const auto& tool : view.tools) {
        Json one = Json::object();
        one["name"] = tool.name;
        one["description"] = tool.description;
        tools.push_back(std::move(one));
    }
    out["tools"] = std::move(tools);
    Json trust = Json::object();
    trust["decision"] = view.trust.decision;
    trust["changed"] = view.trust.changed;
    trust["fingerprint"] = view.trust.fingerprint;
    if (view.trust.trusted_at) trust["trustedAt"] = *view.trust.trusted_at;
    trust["toolOverrides"] = view.trust.tool_overrides;
    out["trust"] = std::move(trust);
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const McpServerView& view) { return view_json<nlohmann::ordered_json>(view); }

nlohmann::json to_event(const McpServerView& view) { return view_json<nlohmann::json>(view); }

nlohmann::ordered_json to_json(const std::vector<McpServerView>& views) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& view : views) out.push_back(to_json(view));
    return out;
}

}  // namespace agent_host::mcp

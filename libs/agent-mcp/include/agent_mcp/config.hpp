#pragma once
// One configured MCP server, as the user's settings, a plugin or the project's ".mcp.json"
// describe it, and the same configuration with its stored secrets filled in.
//
// McpServerConfig is a plain value (copied freely). validate() is the one gate every
// configuration passes before it is stored or connected; fingerprint() hashes exactly the
// members that decide what runs or where it connects (not the id, name, scope or secret
// values), so a trust decision stored against it is lost when any of those change.
//
// ResolvedServer is what the transports get: the configuration plus the secret values,
// which it also removes from every text it is asked to redact.
//
// Everything here is pure and safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_mcp/error.hpp"
#include "agent_mcp/redact.hpp"
#include "mivo/result.hpp"

namespace agent_mcp {

enum class TransportKind : std::uint8_t { Stdio, Http };
enum class ServerScope : std::uint8_t { User, Project, Plugin };

// "stdio" / "http".
std::string_view to_string(TransportKind kind);
// "user" / "project" / "plugin".
std::string_view to_string(ServerScope scope);

// The value of one environment or header entry: the text as written, or a mark that the
// value is a stored secret of the server (the value itself comes only with ResolvedServer).
class ConfigValue {
public:
    static ConfigValue plain(std::string text) { return ConfigValue(false, std::move(text)); }
    static ConfigValue secret() { return ConfigValue(true, {}); }

    bool is_secret() const { return secret_; }
    // The plain text; empty for a secret.
    const std::string& text() const { return text_; }

    friend bool operator==(const ConfigValue&, const ConfigValue&) = default;

private:
    ConfigValue(bool secret, std::string text) : secret_(secret), text_(std::move(text)) {}
    bool secret_ = false;
    std::string text_;
};

using ValueMap = std::map<std::string, ConfigValue>;  // ordered by name, byte order

struct McpServerConfig {
    std::string id;
    std::string name;
    TransportKind transport = TransportKind::Stdio;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    ValueMap env;
    ValueMap headers;
    ServerScope scope = ServerScope::User;

    // Nothing when usable, else McpError Config with the first broken rule's text.
    mivo::Result<void, McpError> validate() const;
    // 64 lower-case hex digits.
    std::string fingerprint() const;

    friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// How the policy sees a server's transport: "stdio", or for a remote server "https" when its
// URL parses with that scheme, else "http".
std::string transport_label(const McpServerConfig& config);

// One stored secret row: kind "env" or "header", the entry's name and the secret value.
struct SecretRow {
    std::string kind;
    std::string name;
    std::string value;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

class ResolvedServer {
public:
    ResolvedServer() = default;
    // Rows whose kind, name or entry form does not match a Secret entry are ignored; a later
    // row of the same kind and name replaces an earlier one.
    ResolvedServer(McpServerConfig config, std::span<const SecretRow> rows);

    const McpServerConfig& config() const { return config_; }
    const std::map<std::string, std::string>& env_secrets() const { return env_secrets_; }
    const std::map<std::string, std::string>& header_secrets() const { return header_secrets_; }

    // In name order; a Secret entry without a stored value is left out.
    Pairs env_pairs() const;
    Pairs header_pairs() const;
    // The env secrets in name order, then the header secrets in name order.
    std::vector<std::string> secret_values() const;
    std::string redact(std::string_view text) const;

private:
    McpServerConfig config_;
    std::map<std::string, std::string> env_secrets_;
    std::map<std::string, std::string> header_secrets_;
};

namespace config {

// The URL rules of a remote server (the text is trimmed and read as a browser reads it).
mivo::Result<void, McpError> validate_url(std::string_view url);

}  // namespace config
}  // namespace agent_mcp

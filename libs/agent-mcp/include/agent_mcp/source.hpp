#pragma once
// Where the MCP manager's servers and trust decisions come from. The host implements the
// source over its store and the project's ".mcp.json"; the manager and every call gate of a
// run hold it shared and call it from any task.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_mcp/config.hpp"
#include "agent_mcp/trust.hpp"
#include "agent_sandbox/path_guard.hpp"

namespace agent_mcp {

// One configured server as the source delivers it: trust evaluated for the current
// fingerprint, secrets filled in. Its id is server.config().id.
struct ServerRecord {
    TrustState trust;
    ResolvedServer server;
};

class McpConfigSource {
public:
    virtual ~McpConfigSource() = default;
    // Every configured server: the stored ones, then the project's when a project is given.
    virtual boost::asio::awaitable<std::vector<ServerRecord>> servers(
        std::optional<agent_sandbox::PathGuard> project) = 0;
    // The decision that applies now: Undecided when nothing is stored for that fingerprint.
    virtual boost::asio::awaitable<TrustDecision> decision_now(std::string server_id, std::string fingerprint) = 0;
};

}  // namespace agent_mcp

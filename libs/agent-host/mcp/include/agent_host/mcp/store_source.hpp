#pragma once
// The host's MCP configuration source: user and plugin servers are rows of the store
// (mcp_servers, their secret values in mcp_secrets, the user's trust decisions in mcp_trust),
// project servers come from the project's ".mcp.json", which is read only in a trusted
// project. A trust decision counts only for the configuration fingerprint it was made for.
//
// Nothing here fails towards its callers: store errors, unreadable rows, unknown texts and
// malformed JSON columns all read as absence (no server, no secrets, no trust), which leaves
// a server untrusted at worst. Queries go one at a time through the store thread; the project
// file is read on the blocking pool. Shared by the MCP manager, its call gates and the host;
// it keeps no state of its own.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_host/error/host_error.hpp"
#include "agent_mcp/config.hpp"
#include "agent_mcp/source.hpp"
#include "agent_mcp/trust.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "agent_store/actor.hpp"
#include "agent_store/mcp.hpp"

namespace agent_host::mcp {

// A server row as a configuration; none for a transport or scope it does not know.
std::optional<agent_mcp::McpServerConfig> config_from_row(const agent_store::mcp::McpServerRow& row);
// A trust row as a stored decision; none unless the decision is "deny", "ask_each" or "allow_tools".
std::optional<agent_mcp::StoredTrust> stored_from_row(const agent_store::mcp::McpTrustRow& row);
// Secret entries become the secret mark (any stored value is disregarded), plain ones their text.
agent_mcp::ValueMap values(const agent_store::mcp::EntryMap& entries);
// Unknown texts are dropped.
agent_mcp::ToolOverrides overrides_from(const std::map<std::string, std::string>& overrides);

// One map split for display, each part in name order.
struct SplitValues {
    std::vector<std::string> names;
    std::vector<std::string> secret_names;
    std::map<std::string, std::string> plain;
};
SplitValues split_values(const agent_mcp::ValueMap& values);

// An Internal host error carrying the error's display text.
HostError internal(const agent_store::StoreError& error);

class StoreMcpSource final : public agent_mcp::McpConfigSource {
public:
    // The pool must outlive the source (the run time's blocking pool).
    StoreMcpSource(agent_store::StoreActorHandle store, boost::asio::thread_pool& blocking);

    // Stored servers by (created_at, id), then, in a trusted project, the project file's
    // servers in the reader's order; each with its secrets and evaluated trust.
    boost::asio::awaitable<std::vector<agent_mcp::ServerRecord>> servers(
        std::optional<agent_sandbox::PathGuard> project) override;
    // The stored decision when it was made for this fingerprint, else Undecided.
    boost::asio::awaitable<agent_mcp::TrustDecision> decision_now(std::string server_id, std::string fingerprint) override;

    boost::asio::awaitable<std::optional<agent_mcp::StoredTrust>> stored_trust(std::string server_id) const;
    // The stored row of the id; without one, the project file's server of exactly that id
    // (only in a trusted project). An unusable row ends the search.
    boost::asio::awaitable<std::optional<agent_mcp::McpServerConfig>> find(
        std::string server_id, std::optional<agent_sandbox::PathGuard> project) const;
    // The configuration with its stored secret values and its trust evaluated now.
    boost::asio::awaitable<agent_mcp::ServerRecord> record(agent_mcp::McpServerConfig config) const;
    // The same for many, in their order, with two queries in all (every secret row, every
    // trust row) rather than two per server.
    boost::asio::awaitable<std::vector<agent_mcp::ServerRecord>> records(
        std::vector<agent_mcp::McpServerConfig> configs) const;

    // Every usable stored server, by (created_at, id); a failing store gives none.
    boost::asio::awaitable<std::vector<agent_mcp::McpServerConfig>> stored_configs() const;
    // The project file's servers; none without a guard or in an untrusted project.
    boost::asio::awaitable<std::vector<agent_mcp::McpServerConfig>> project_configs(
        std::optional<agent_sandbox::PathGuard> project) const;

    const agent_store::StoreActorHandle& store() const { return store_; }

private:
    agent_store::StoreActorHandle store_;
    boost::asio::thread_pool& blocking_;
};

}  // namespace agent_host::mcp

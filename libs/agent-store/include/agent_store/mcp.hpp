#pragma once
// Table helpers for mcp_servers, mcp_secrets and mcp_trust.
//
// Row readers are strict: a row is read only when it has exactly the expected number of
// values of the expected kinds, otherwise it counts as absent. A JSON column of a server
// row that does not parse reads as empty. The trust row is stricter: its tool_overrides
// hold the user's per-tool allow/ask/deny, so an unreadable value makes the whole row
// unreadable and the server reads as untrusted (each call asks) rather than as "no
// overrides", which would drop a deny.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_store/actor.hpp"
#include "agent_store/value.hpp"

namespace agent_store::mcp {

// One environment variable or header of a server. A secret's value lives in mcp_secrets.
struct StoredEntry {
    bool secret = false;
    std::optional<std::string> value;
    friend bool operator==(const StoredEntry&, const StoredEntry&) = default;
};
using EntryMap = std::map<std::string, StoredEntry>;

struct McpServerRow {
    std::string id;
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    EntryMap env;
    EntryMap headers;
    std::string scope;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const McpServerRow&, const McpServerRow&) = default;
};

struct McpTrustRow {
    std::string server_id;
    std::string fingerprint;
    std::string scope;
    std::string decision;
    std::map<std::string, std::string> tool_overrides;
    std::int64_t trusted_at = 0;
};

// The column list of every read of mcp_servers.
inline constexpr const char* kServerColumns =
    "id, name, transport, command, args, url, env, headers, scope, created_at, updated_at";

// {"secret":true,"value":"x"}; "value" left out when there is none.
std::string encode_entry(const StoredEntry& entry);
// A JSON object of entries, keys in ascending byte order.
std::string encode_entries(const EntryMap& entries);
// The env/headers column: empty when it is not an object of readable entries, or when any
// object in it names a key twice.
EntryMap decode_entries(std::string_view json);

std::optional<McpServerRow> server_from(std::span<const SqlValue> values);
std::optional<McpTrustRow> trust_from(std::span<const SqlValue> values);

Task<std::optional<McpServerRow>> get_server(const StoreActorHandle& store, std::string id);
// Inserts the row or updates the one with its id, keeping that one's created_at.
SqlStatement save_server_statement(const McpServerRow& row);
Task<std::uint64_t> save_server(const StoreActorHandle& store, const McpServerRow& row);
Task<std::uint64_t> clear_trust(const StoreActorHandle& store, std::string server_id);
// Secrets, trust and the server row in one transaction.
Task<void> remove_server(const StoreActorHandle& store, std::string id);

}  // namespace agent_store::mcp

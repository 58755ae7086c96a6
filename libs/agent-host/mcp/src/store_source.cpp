/*
 * Turns store rows and the project file into server records that pair a configuration with its
 * secrets and evaluated trust. Rows pass through the converters at the top, which drop what they
 * cannot read, and make_record joins the parts. A full listing gathers stored and project
 * configurations first and then looks up secrets and trust for all of them by server id. Single
 * lookups go through record and stored_trust and query the store anew each time.
 */
#include "agent_host/mcp/store_source.hpp"

#include <fmt/format.h>

#include "agent_mcp/project_config.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_host::mcp {

using agent_mcp::ConfigValue;
using agent_mcp::McpServerConfig;
using agent_mcp::ServerRecord;
using agent_mcp::ServerScope;
using agent_mcp::TransportKind;
using agent_sandbox::PathGuard;

namespace {
// Shared by the single and the bulk trust query, so that trust_from gets the same columns in the
// same order from both.
constexpr const char* kTrustColumns = "server_id, fingerprint, scope, decision, tool_overrides, trusted_at";
}  // namespace

// Texts must match exactly, so a row with transport "http" and scope "User" gives none. Both are
// checked before any other field is copied.
std::optional<McpServerConfig> config_from_row(const agent_store::mcp::McpServerRow& row) {
    McpServerConfig config;
    if (row.transport == "http") {
        config.transport = TransportKind::Http;
    } else if (row.transport == "stdio") {
        config.transport = TransportKind::Stdio;
    } else {
        return std::nullopt;
    }
    if (row.scope == "user") {
        config.scope = ServerScope::User;
    } else if (row.scope == "project") {
        config.scope = ServerScope::Project;
    } else if (row.scope == "plugin") {
        config.scope = ServerScope::Plugin;
    } else {
        return std::nullopt;
    }
    config.id = row.id;
    config.name = row.name;
    config.command = row.command;
    config.args = row.args;
    config.url = row.url;
    config.env = values(row.env);
    config.headers = values(row.headers);
    return config;
}

agent_mcp::ValueMap values(const agent_store::mcp::EntryMap& entries) {
    agent_mcp::ValueMap out;
    // The secret flag alone decides the kind. A plain entry without a value becomes the empty
    // text, so its name is still listed.
    for (const auto& [name, entry] : entries)
        out.emplace(name, entry.secret ? ConfigValue::secret() : ConfigValue::plain(entry.value.value_or("")));
    return out;
}

agent_mcp::ToolOverrides overrides_from(const std::map<std::string, std::string>& overrides) {
    agent_mcp::ToolOverrides out;
    // An unknown text costs only its own entry: {"read": "allow", "write": "maybe"} yields an
    // override for "read" alone.
    for (const auto& [tool, text] : overrides) {
        if (text == "allow") {
            out.emplace(tool, agent_tools::ToolOverride::Allow);
        } else if (text == "ask") {
            out.emplace(tool, agent_tools::ToolOverride::Ask);
        } else if (text == "deny") {
            out.emplace(tool, agent_tools::ToolOverride::Deny);
        }
    }
    return out;
}

std::optional<agent_mcp::StoredTrust> stored_from_row(const agent_store::mcp::McpTrustRow& row) {
    auto decision = agent_mcp::parse_trust_decision(row.decision);
    // Unlike an unknown override, an unknown decision discards the whole row, fingerprint and
    // overrides included.
    if (!decision) return std::nullopt;
    return agent_mcp::StoredTrust{row.fingerprint, overrides_from(row.tool_overrides), row.trusted_at, *decision};
}

SplitValues split_values(const agent_mcp::ValueMap& values) {
    SplitValues out;
    // Each name goes into names, and then into exactly one of the other two. With A plain "1" and
    // B secret, names is [A, B], secret_names is [B] and plain is {A: "1"}.
    for (const auto& [name, value] : values) {
        out.names.push_back(name);
        if (value.is_secret()) {
            out.secret_names.push_back(name);
        } else {
            out.plain.emplace(name, value.text());
        }
    }
    return out;
}

HostError internal(const agent_store::StoreError& error) { return HostError::internal(error.display()); }

StoreMcpSource::StoreMcpSource(agent_store::StoreActorHandle store, boost::asio::thread_pool& blocking)
    : store_(std::move(store)), blocking_(blocking) {}

boost::asio::awaitable<std::optional<agent_mcp::StoredTrust>> StoreMcpSource::stored_trust(std::string server_id) const {
    std::string sql = fmt::format("SELECT {} FROM mcp_trust WHERE server_id = ?1", kTrustColumns);
    auto params = agent_store::sql_values(std::move(server_id));
    auto rows = co_await store_.query(std::move(sql), std::move(params));
    // A failed query and a missing row end alike, so the caller sees an undecided server in both
    // cases.
    if (!rows.has_value() || rows->empty()) co_return std::nullopt;
    auto row = agent_store::mcp::trust_from(rows->front());
    if (!row) co_return std::nullopt;
    co_return stored_from_row(*row);
}

boost::asio::awaitable<agent_mcp::TrustDecision> StoreMcpSource::decision_now(std::string server_id,
                                                                             std::string fingerprint) {
    auto stored = co_await stored_trust(std::move(server_id));
    // A decision stored for fingerprint "f1" does not answer for "f2": after a configuration
    // change the result is Undecided until a decision is stored for the new fingerprint. The row
    // is read on every call, so a changed decision counts from the next call on.
    if (!stored || stored->fingerprint != fingerprint) co_return agent_mcp::TrustDecision::Undecided;
    co_return stored->decision;
}

namespace {

// The secret row whose kind, name and value start at column `first`; none when a cell is not text.
std::optional<agent_mcp::SecretRow> secret_from(const agent_store::SqlRow& row, std::size_t first) {
    // The row must end right after the value: three cells when first is 0, four when it is 1. The
    // loop below also checks the cells before first.
    if (row.size() != first + 3) return std::nullopt;
    for (std::size_t i = 0; i < row.size(); ++i)
        if (!row[i].is_text()) return std::nullopt;
    return agent_mcp::SecretRow{row[first].text(), row[first + 1].text(), row[first + 2].text()};
}

ServerRecord make_record(McpServerConfig config, const std::vector<agent_mcp::SecretRow>& secrets,
                         const std::optional<agent_mcp::StoredTrust>& stored) {
    // The fingerprint has to be taken here, before the next line moves config into the resolved
    // server.
    auto trust = agent_mcp::trust::evaluate(config.fingerprint(), stored);
    return ServerRecord{std::move(trust), agent_mcp::ResolvedServer(std::move(config), secrets)};
}

}  // namespace

boost::asio::awaitable<ServerRecord> StoreMcpSource::record(McpServerConfig config) const {
    std::vector<agent_mcp::SecretRow> secrets;
    std::string sql = "SELECT kind, name, value FROM mcp_secrets WHERE server_id = ?1";
    auto params = agent_store::sql_values(config.id);
    auto rows = co_await store_.query(std::move(sql), std::move(params));
    // A failed read leaves the list empty and the record is still made, only without secret
    // values. One malformed row is skipped without losing the others.
    if (rows.has_value()) {
        for (const auto& row : *rows)
            if (auto secret = secret_from(row, 0)) secrets.push_back(std::move(*secret));
    }
    auto stored = co_await stored_trust(config.id);
    co_return make_record(std::move(config), secrets, stored);
}

boost::asio::awaitable<std::vector<ServerRecord>> StoreMcpSource::records(std::vector<McpServerConfig> configs) const {
    std::map<std::string, std::vector<agent_mcp::SecretRow>> secrets;
    std::map<std::string, agent_mcp::StoredTrust> trusts;
    // With no configurations there is nothing to match, so both queries are skipped.
    if (!configs.empty()) {
        // Both tables hold a few rows per server; reading them whole is cheaper than a round
        // trip to the store thread per server. A failing read counts as nothing stored.
        std::string secret_sql = "SELECT server_id, kind, name, value FROM mcp_secrets";
        std::vector<agent_store::SqlValue> none;
        auto secret_rows = co_await store_.query(std::move(secret_sql), std::move(none));
        if (secret_rows.has_value()) {
            for (const auto& row : *secret_rows) {
                if (row.empty() || !row[0].is_text()) continue;
                // Column 0 holds the server id that keys the map, so the secret itself starts at
                // column 1.
                if (auto secret = secret_from(row, 1)) secrets[row[0].text()].push_back(std::move(*secret));
            }
        }
        std::string trust_sql = fmt::format("SELECT {} FROM mcp_trust", kTrustColumns);
        std::vector<agent_store::SqlValue> no_params;
        auto trust_rows = co_await store_.query(std::move(trust_sql), std::move(no_params));
        if (trust_rows.has_value()) {
            for (const auto& values : *trust_rows) {
                auto row = agent_store::mcp::trust_from(values);
                if (!row) continue;
                // emplace keeps the first usable row of an id; a later one would not replace it.
                if (auto stored = stored_from_row(*row)) trusts.emplace(row->server_id, std::move(*stored));
            }
        }
    }
    std::vector<ServerRecord> out;
    out.reserve(configs.size());
    static const std::vector<agent_mcp::SecretRow> kNoSecrets;
    for (auto& config : configs) {
        // Both lookups must come before config is moved below, since its id cannot be relied on
        // afterwards. Entries stay in the maps, so two configurations with the same id both find
        // them; trust is still evaluated against each one's own fingerprint.
        const auto found_secrets = secrets.find(config.id);
        const auto found_trust = trusts.find(config.id);
        std::optional<agent_mcp::StoredTrust> stored;
        if (found_trust != trusts.end()) stored = found_trust->second;
        // kNoSecrets lets both branches yield a reference, so no list is copied to make the
        // choice.
        out.push_back(make_record(std::move(config), found_secrets == secrets.end() ? kNoSecrets : found_secrets->second,
                                  stored));
    }
    co_return out;
}

boost::asio::awaitable<std::vector<McpServerConfig>> StoreMcpSource::stored_configs() const {
    std::vector<McpServerConfig> out;
    // The id breaks ties between servers created at the same time, which keeps the order stable
    // from one listing to the next.
    std::string sql = fmt::format("SELECT {} FROM mcp_servers ORDER BY created_at, id", agent_store::mcp::kServerColumns);
    std::vector<agent_store::SqlValue> params;
    auto rows = co_await store_.query(std::move(sql), std::move(params));
    if (!rows.has_value()) co_return out;
    for (const auto& values : *rows) {
        auto row = agent_store::mcp::server_from(values);
        if (!row) continue;
        if (auto config = config_from_row(*row)) out.push_back(std::move(*config));
    }
    co_return out;
}

boost::asio::awaitable<std::vector<McpServerConfig>> StoreMcpSource::project_configs(std::optional<PathGuard> project) const {
    // An untrusted project's file is never read.
    if (!project || project->untrusted) co_return std::vector<McpServerConfig>{};
    // The guard moves into the closure because the read runs on a pool thread and so needs its
    // own.
    auto read = [guard = std::move(*project)] { return agent_mcp::config::load_project_config(guard).servers; };
    co_return co_await platform::runtime::run_blocking(blocking_, std::move(read));
}

boost::asio::awaitable<std::optional<McpServerConfig>> StoreMcpSource::find(std::string server_id,
                                                                           std::optional<PathGuard> project) const {
    auto row = co_await agent_store::mcp::get_server(store_, server_id);
    // A row that config_from_row refuses gives none here, without a look at the project file. A
    // failed lookup goes on to that file, just as a missing row does.
    if (row.has_value() && row->has_value()) co_return config_from_row(**row);
    auto listed = co_await project_configs(std::move(project));
    for (auto& config : listed)
        if (config.id == server_id) co_return std::move(config);
    co_return std::nullopt;
}

boost::asio::awaitable<std::vector<ServerRecord>> StoreMcpSource::servers(std::optional<PathGuard> project) {
    auto configs = co_await stored_configs();
    auto listed = co_await project_configs(std::move(project));
    // Project servers are appended without comparing ids, so one that shares an id with a stored
    // server is listed as well, after it.
    for (auto& config : listed) configs.push_back(std::move(config));
    co_return co_await records(std::move(configs));
}

}  // namespace agent_host::mcp

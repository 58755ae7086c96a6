/*
 * Translates MCP server and trust rows between SQLite values and C++ structs, and builds the
 * statements that read, save and remove them through the store actor. A read checks the kind of
 * every column before touching it, then decodes the JSON kept in text columns with a parser that
 * refuses duplicate keys. Damaged JSON is treated differently by table: a server row still loads
 * with the bad column left empty, while a trust row is rejected whole. Writes go the other way,
 * encoding the lists and maps to JSON and binding them as parameters.
 */
#include "agent_store/mcp.hpp"

#include "platform/json/json.hpp"

namespace agent_store::mcp {
namespace {

using Kind = SqlValue::Kind;

// An empty optional in `kinds` accepts any kind and is used for nullable columns. The size check
// comes first because the loop indexes `values` by the position in `kinds`; a row with a column
// too many or too few is refused as well.
bool has_kinds(std::span<const SqlValue> values, std::initializer_list<std::optional<Kind>> kinds) {
    if (values.size() != kinds.size())
        return false;
    std::size_t i = 0;
    for (const std::optional<Kind>& kind : kinds) {
        if (kind.has_value() && values[i].kind() != *kind)
            return false;
        ++i;
    }
    return true;
}

// Pairs with the columns has_kinds lets through unchecked: NULL gives nothing, and so does any
// other value that is not text.
std::optional<std::string> optional_text(const SqlValue& value) {
    if (value.is_text())
        return value.text();
    return std::nullopt;
}

// Strict reading: a key given twice anywhere makes the text unreadable.
std::optional<nlohmann::json> parse_strict(std::string_view text) {
    platform::json::ParseOptions options;
    options.reject_duplicate_keys = true;
    auto parsed = platform::json::parse(text, options);
    if (!parsed.has_value())
        return std::nullopt;
    return std::move(*parsed);
}

// Accepts an entry as an object or as an array by position: {"secret":true,"value":"x"} and
// [true,"x"] read the same. The secret flag is required and must be a boolean. A value that is
// absent or null leaves entry.value empty, but one of another type, as in [true,5], rejects the
// entry. Further object keys are ignored, while an array of three is refused.
std::optional<StoredEntry> entry_from(const nlohmann::json& json) {
    StoredEntry entry;
    const nlohmann::json* secret = nullptr;
    const nlohmann::json* value = nullptr;
    if (json.is_object()) {
        auto s = json.find("secret");
        if (s == json.end())
            return std::nullopt;
        secret = &*s;
        auto v = json.find("value");
        if (v != json.end())
            value = &*v;
    } else if (json.is_array() && (json.size() == 1 || json.size() == 2)) {
        secret = &json[0];
        if (json.size() == 2)
            value = &json[1];
    } else {
        return std::nullopt;
    }
    if (!secret->is_boolean())
        return std::nullopt;
    entry.secret = secret->get<bool>();
    if (value != nullptr && !value->is_null()) {
        if (!value->is_string())
            return std::nullopt;
        entry.value = value->get<std::string>();
    }
    return entry;
}

}  // namespace

// The ordered JSON type keeps "secret" ahead of "value" in the text. A missing value is left out
// rather than written as null, so an entry without one becomes {"secret":true}; entry_from reads
// both forms alike.
std::string encode_entry(const StoredEntry& entry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["secret"] = entry.secret;
    if (entry.value.has_value())
        json["value"] = *entry.value;
    return platform::json::dump(json);
}

std::string encode_entries(const EntryMap& entries) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, entry] : entries) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["secret"] = entry.secret;
        if (entry.value.has_value())
            one["value"] = *entry.value;
        json[name] = std::move(one);
    }
    return platform::json::dump(json);
}

// All or nothing: one entry that entry_from refuses empties the whole map, so
// {"A":[true,"x"],"B":5} gives no A either. The caller cannot tell such text from a plain {}.
EntryMap decode_entries(std::string_view text) {
    std::optional<nlohmann::json> json = parse_strict(text);
    if (!json.has_value() || !json->is_object())
        return {};
    EntryMap entries;
    for (const auto& [name, value] : json->items()) {
        std::optional<StoredEntry> entry = entry_from(value);
        if (!entry.has_value())
            return {};
        entries.emplace(name, std::move(*entry));
    }
    return entries;
}

std::optional<McpServerRow> server_from(std::span<const SqlValue> values) {
    // Positions here and below must follow the column order of kServerColumns, which get_server
    // selects. The two unchecked ones are command and url, which the table allows to be NULL.
    if (!has_kinds(values, {Kind::Text, Kind::Text, Kind::Text, std::nullopt, Kind::Text, std::nullopt, Kind::Text,
                            Kind::Text, Kind::Text, Kind::Integer, Kind::Integer}))
        return std::nullopt;
    McpServerRow row;
    row.id = values[0].text();
    row.name = values[1].text();
    row.transport = values[2].text();
    row.command = optional_text(values[3]);
    // The list is built aside and moved in only when every element is a string. For ["a",1]
    // row.args stays as it was constructed, never holding just "a", which would be a different
    // command line.
    if (std::optional<nlohmann::json> args = parse_strict(values[4].text()); args && args->is_array()) {
        std::vector<std::string> list;
        bool strings = true;
        for (const nlohmann::json& arg : *args) {
            if (!arg.is_string()) {
                strings = false;
                break;
            }
            list.push_back(arg.get<std::string>());
        }
        if (strings)
            row.args = std::move(list);
    }
    row.url = optional_text(values[5]);
    row.env = decode_entries(values[6].text());
    row.headers = decode_entries(values[7].text());
    row.scope = values[8].text();
    row.created_at = values[9].integer();
    row.updated_at = values[10].integer();
    return row;
}

std::optional<McpTrustRow> trust_from(std::span<const SqlValue> values) {
    if (!has_kinds(values, {Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Integer}))
        return std::nullopt;
    // Fail closed: overrides that cannot be read as a whole make the trust unreadable.
    std::optional<nlohmann::json> overrides = parse_strict(values[4].text());
    if (!overrides.has_value() || !overrides->is_object())
        return std::nullopt;
    McpTrustRow row;
    // One decision that is not a string drops the entire row, so a tool never loses its override
    // unnoticed while the rest of the trust still counts.
    for (const auto& [tool, decision] : overrides->items()) {
        if (!decision.is_string())
            return std::nullopt;
        row.tool_overrides.emplace(tool, decision.get<std::string>());
    }
    row.server_id = values[0].text();
    row.fingerprint = values[1].text();
    row.scope = values[2].text();
    row.decision = values[3].text();
    row.trusted_at = values[5].integer();
    return row;
}

// An unknown id and a row that server_from cannot read both come back as an empty optional; only a
// failed query is an error.
Task<std::optional<McpServerRow>> get_server(const StoreActorHandle& store, std::string id) {
    std::string sql = std::string("SELECT ") + kServerColumns + " FROM mcp_servers WHERE id = ?1";
    std::vector<SqlValue> params = sql_values(std::move(id));
    MIVO_CO_TRY(SqlRows rows, co_await store.query(std::move(sql), std::move(params)));
    if (rows.empty())
        co_return std::optional<McpServerRow>();
    co_return server_from(rows.front());
}

// Saving is an upsert on id. The update list leaves out created_at, so a row first saved with 100
// and saved again with created_at 200 keeps 100 while updated_at moves on. Updating in place also
// matters for mcp_secrets, whose rows reference this one with ON DELETE CASCADE: a delete and
// fresh insert could take them along.
SqlStatement save_server_statement(const McpServerRow& row) {
    std::string args;
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const std::string& arg : row.args)
            list.push_back(arg);
        args = platform::json::dump(list);
    }
    std::vector<SqlValue> params = sql_values(
        row.id, row.name, row.transport, row.command.has_value() ? SqlValue(*row.command) : SqlValue(),
        std::move(args), row.url.has_value() ? SqlValue(*row.url) : SqlValue(), encode_entries(row.env),
        encode_entries(row.headers), row.scope, row.created_at, row.updated_at);
    return SqlStatement{"INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
        "name = ?2, transport = ?3, command = ?4, args = ?5, url = ?6, env = ?7, headers = ?8, scope = ?9, "
        "updated_at = ?11",
        std::move(params)};
}

// `row` is read only while the statement is built, before the co_await. As both parameters are
// references held by a coroutine, the caller must keep them alive until the task has finished.
Task<std::uint64_t> save_server(const StoreActorHandle& store, const McpServerRow& row) {
    auto statement = save_server_statement(row);
    co_return co_await store.execute(std::move(statement.sql), std::move(statement.params));
}

Task<std::uint64_t> clear_trust(const StoreActorHandle& store, std::string server_id) {
    std::vector<SqlValue> params = sql_values(std::move(server_id));
    co_return co_await store.execute("DELETE FROM mcp_trust WHERE server_id = ?1", std::move(params));
}

Task<void> remove_server(const StoreActorHandle& store, std::string id) {
    // Rows that point at the server go before the server itself. mcp_trust has no foreign key, so
    // no cascade would ever clear it and its delete here is required.
    static constexpr const char* kDeletes[] = {"DELETE FROM mcp_secrets WHERE server_id = ?1",
                                               "DELETE FROM mcp_trust WHERE server_id = ?1",
                                               "DELETE FROM mcp_servers WHERE id = ?1"};
    std::vector<SqlStatement> statements;
    for (const char* sql : kDeletes)
        statements.push_back(SqlStatement{sql, sql_values(id)});
    co_return co_await store.transaction(std::move(statements));
}

}  // namespace agent_store::mcp

#include "desktop/mcp.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent_host/api/api.hpp"
#include "agent_instructions/marketplace_plugin.hpp"
#include "agent_mcp/project_config.hpp"
#include "agent_policy/presets.hpp"
#include "agent_store/mcp.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::mcp {

namespace record = agent_types::record;

// The schema is a function-local static: it is built on the first call, and the returned reference
// stays valid for the rest of the run. An input without name, transport or scope is a read error,
// while the other fields may be left out.
const record::Schema<McpServerInput>& record_schema(record::Tag<McpServerInput>) {
    using I = McpServerInput;
    static const auto schema = record::Schema<I>("McpServerInput", 9)
                                   .field("id", &I::id)
                                   .required("name", &I::name)
                                   .required("transport", &I::transport)
                                   .field("command", &I::command)
                                   .field("args", &I::args)
                                   .field("url", &I::url)
                                   .field("env", &I::env)
                                   .field("headers", &I::headers)
                                   .required("scope", &I::scope)
                                   .field("secretEnv", &I::secret_env)
                                   .field("secretHeaders", &I::secret_headers)
                                   .field("clearSecrets", &I::clear_secrets);
    return schema;
}

// Checks the shape of the input only. Whether transport and scope hold an accepted word is decided
// later, by build_config and save_server.
mivo::Result<McpServerInput, record::ReadError> read_server_input(const nlohmann::json& value) {
    return record::read_json<McpServerInput>(value);
}

// Uses the marketplace plugins' rule, so a name counts as secret here exactly when it does for a
// plugin.
bool looks_secret(std::string_view name) { return agent_instructions::marketplace::looks_secret(name); }

// Sorts the names to clear by kind, cutting the prefix off: "env:TOKEN" yields TOKEN for the
// environment only, "header:X-Key" yields X-Key for the headers only. The 4 and 7 are the lengths
// of those prefixes.
ClearNames split_clear(const std::vector<std::string>& clear) {
    ClearNames out;
    for (const auto& text : clear) {
        std::string_view view(text);
        if (view.starts_with("env:")) {
            out.env.emplace_back(view.substr(4));
        } else if (view.starts_with("header:")) {
            out.headers.emplace_back(view.substr(7));
        } else {
            // Without a prefix the kind is unknown, so the name is cleared in both places.
            out.env.push_back(text);
            out.headers.push_back(text);
        }
    }
    return out;
}

// Combines what is stored with what the user sent, for one kind of entry at a time. The result
// holds the entries for the server row, the secret values to write and the secret names to delete.
// With stored secrets A and B, an edit that sends A as an empty text and clears B gives one entry
// A, no value to write and B to delete.
Merged merge_entries(const EntryMap& stored, const std::map<std::string, std::string>& edited,
                     const std::vector<std::string>& secret_names, const std::vector<std::string>& clear_names) {
    const auto contains = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // A stored secret stays secret even when the edit no longer lists it among the secret names,
    // so its value cannot slip into the plain row.
    const auto stored_secret = [&](const std::string& name) {
        auto it = stored.find(name);
        return it != stored.end() && it->second.secret;
    };
    Merged out;
    for (const auto& [name, sent] : edited) {
        std::string value = sent;
        // The views show a plain value with a secret-looking name as the mask; sent back
        // unchanged it means "keep what is stored", not a new value.
        if (auto it = stored.find(name); value == agent_host::mcp::kMaskedValue && it != stored.end() &&
                                         !it->second.secret && it->second.value) {
            // A stored plain value abc under a secret-looking name comes back as the mask and
            // turns into abc again here. The test below then makes it a secret because of its
            // name, so the real value moves to the secret rows and not the mask.
            value = *it->second.value;
        }
        // One of three reasons is enough: the user marked the name, the name looks secret, or it
        // was secret before.
        if (contains(secret_names, name) || looks_secret(name) || stored_secret(name)) {
            // An empty text means the user typed no new secret: the entry stays declared and the
            // stored value is left alone. The entry itself carries no value, because the server
            // row must hold just the name.
            if (!value.empty()) out.store_secrets.emplace_back(name, value);
            out.entries[name] = StoredEntry{true, std::nullopt};
        } else {
            out.entries[name] = StoredEntry{false, value};
        }
    }
    // A secret that the edit does not mention is kept unless it was cleared by name. A plain entry
    // that is not mentioned is dropped, so leaving it out is how it gets removed.
    for (const auto& [name, entry] : stored) {
        if (entry.secret && !edited.contains(name) && !contains(clear_names, name)) out.entries[name] = entry;
    }
    // Runs last because it compares the stored secrets with the finished entries: one that has no
    // secret entry left would otherwise leave its value behind in mcp_secrets.
    for (const auto& [name, entry] : stored) {
        if (!entry.secret) continue;
        auto it = out.entries.find(name);
        if (it == out.entries.end() || !it->second.secret) out.delete_secrets.push_back(name);
    }
    return out;
}

// Writes the fields of the chosen transport and drops the rest, so a url given for a stdio server
// does not reach the file. A missing url or command is written as null and args is written even
// when empty, while empty headers or env are left out.
nlohmann::json project_member(const ProjectServer& server) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    nlohmann::json member = nlohmann::json::object();
    if (server.http) {
        member["type"] = "http";
        member["url"] = optional_text(server.url);
        if (!server.headers.empty()) member["headers"] = server.headers;
    } else {
        member["command"] = optional_text(server.command);
        member["args"] = server.args;
        if (!server.env.empty()) member["env"] = server.env;
    }
    return member;
}

IpcError internal(std::string_view display) { return IpcError::internal(std::string(display)); }

// Works on text alone and touches no disk; edit_project_file does the reading and writing around
// it. No text means no file yet, and the edit then starts from an empty object. Other members of
// the root and other servers are carried over.
mivo::Result<std::string, IpcError> edit_project_text(const std::optional<std::string>& text, const ProjectEdit& edit) {
    // nlohmann::json keeps object keys in byte order, so every object is written sorted.
    nlohmann::json root = nlohmann::json::object();
    if (text) {
        auto parsed = platform::json::parse(*text);
        // Stopping here, rather than starting from an empty object, keeps a file with a typing
        // error from being overwritten.
        if (!parsed.has_value()) return mivo::fail(IpcError::internal(".mcp.json is not valid JSON; fix it by hand first."));
        root = std::move(parsed).value();
        if (!root.is_object()) return mivo::fail(IpcError::internal(".mcp.json must hold a JSON object."));
    }
    // Indexing adds a null member when the key is absent, and the next line turns that null into
    // an object. A value of another type is refused, since replacing it would lose what the user
    // wrote.
    auto& servers = root["mcpServers"];
    if (servers.is_null()) servers = nlohmann::json::object();
    if (!servers.is_object()) return mivo::fail(IpcError::internal("\"mcpServers\" in .mcp.json must be an object."));
    if (const auto* save = std::get_if<SaveEdit>(&edit)) {
        // A rename removes the old key first: going from "a" to "b" erases "a" and then sets "b",
        // where otherwise both would remain. An old name that is no longer in the file does no
        // harm, as erasing an absent key does nothing.
        if (save->previous_name && *save->previous_name != save->name) servers.erase(*save->previous_name);
        servers[save->name] = project_member(save->server);
    } else {
        servers.erase(std::get<RemoveEdit>(edit).name);
    }
    try {
        // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
        // handler would throw. The output is indented by two spaces and ends with a line break.
        return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return mivo::fail(internal(e.what()));
    }
}

namespace {

// The file's first bytes up to the cap; none when it does not exist.
mivo::Result<std::optional<std::string>, IpcError> read_project_file(const agent_sandbox::PathGuard& workspace) {
    auto fd = agent_sandbox::open_read(workspace, ".mcp.json");
    if (!fd.has_value()) {
        const auto& error = fd.error();
        // Only ENOENT counts as "no file yet", and the edit then creates one.
        if (error.kind == agent_sandbox::PathGuardError::Kind::Io && error.code == ENOENT) return std::optional<std::string>();
        // Anything else (a refused path, no permission) is reported: treating it as a missing
        // file would replace the real one with a file that lost its other members.
        return mivo::fail(internal(agent_sandbox::message(error)));
    }
    struct stat info {};
    // The check uses the open descriptor and not the path, so the file that is checked is the file
    // that is read.
    if (::fstat(fd->get(), &info) != 0) return mivo::fail(internal(std::strerror(errno)));
    // A pipe or a device could block the read or never reach an end.
    if (!S_ISREG(info.st_mode)) return mivo::fail(internal(".mcp.json is not a regular file"));
    std::string bytes;
    bytes.resize(kMaxProjectFileBytes);
    std::size_t used = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until the end of the
    // file or the cap. A read interrupted by a signal is tried again.
    while (used < bytes.size()) {
        const auto got = ::read(fd->get(), bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return mivo::fail(internal(std::strerror(errno)));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    // The buffer was sized to the cap, so the unused zero bytes at its end must go before the text
    // is checked and parsed.
    bytes.resize(used);
    if (!platform::text::is_valid_utf8(bytes)) return mivo::fail(internal(".mcp.json is not valid UTF-8 text"));
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace

// Reads, edits and writes in one blocking call, so coroutines hand it to run_blocking. A failure
// while reading or editing returns before the file is opened for writing and leaves it as it was.
mivo::Result<void, IpcError> edit_project_file(const agent_sandbox::PathGuard& workspace, const ProjectEdit& edit) {
    MIVO_TRY(auto text, read_project_file(workspace));
    MIVO_TRY(auto written, edit_project_text(text, edit));
    auto saved = agent_sandbox::open_write(workspace, ".mcp.json", written);
    if (!saved.has_value()) return mivo::fail(IpcError::not_authorized(agent_sandbox::message(saved.error())));
    return {};
}

}  // namespace desktop::mcp

namespace desktop::mcp {

using agent_mcp::McpServerConfig;
using agent_mcp::ServerScope;
using agent_mcp::TransportKind;
using boost::asio::awaitable;
using ViewResult = mivo::Result<McpServerView, IpcError>;

namespace {

// A text of nothing but blanks counts as not given, so an empty form field does not become an
// empty command or url.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = std::string(platform::text::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Used for project servers, whose secrets save_project has already refused, so marking every value
// plain is right there.
agent_mcp::ValueMap plain_values(const std::map<std::string, std::string>& entries) {
    agent_mcp::ValueMap out;
    for (const auto& [name, value] : entries) out.emplace(name, agent_mcp::ConfigValue::plain(value));
    return out;
}

// The secret rows of one kind: values to write (replacing a stored one), then names to delete.
void secret_statements(const std::string& id, std::string_view kind, const Merged& merged,
                       std::vector<agent_store::SqlStatement>& out) {
    // No name is in both lists: a value to write belongs to a secret entry of the merge, and a
    // name to delete has none. The order of the two loops therefore does not matter.
    for (const auto& [name, value] : merged.store_secrets) {
        out.push_back(agent_store::SqlStatement{
            "INSERT INTO mcp_secrets (server_id, kind, name, value) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(server_id, kind, name) DO UPDATE SET value = excluded.value",
            agent_store::sql_values(id, kind, name, value)});
    }
    for (const auto& name : merged.delete_secrets) {
        out.push_back(agent_store::SqlStatement{"DELETE FROM mcp_secrets WHERE server_id = ?1 AND kind = ?2 AND name = ?3",
                                                agent_store::sql_values(id, kind, name)});
    }
}

}  // namespace

// Turns an input into a config that passed validate(), or into an error for the user. Both save
// paths call it before they write, so an invalid server reaches neither the file nor the database.
// The name is trimmed here, and later steps use config.name rather than the raw input.
mivo::Result<McpServerConfig, IpcError> build_config(const McpServerInput& input, std::string id, ServerScope scope,
                                                     agent_mcp::ValueMap env, agent_mcp::ValueMap headers) {
    McpServerConfig config;
    if (input.transport == "http") {
        config.transport = TransportKind::Http;
    } else if (input.transport == "stdio") {
        config.transport = TransportKind::Stdio;
    } else {
        return mivo::fail(IpcError::internal("The transport must be \"stdio\" or \"http\"."));
    }
    config.id = std::move(id);
    config.name = std::string(platform::text::trim(input.name));
    config.command = trimmed_or_none(input.command);
    config.args = input.args;
    config.url = trimmed_or_none(input.url);
    config.env = std::move(env);
    config.headers = std::move(headers);
    config.scope = scope;
    // A Config error already carries a sentence meant for the user, so its bare text is shown;
    // other kinds use their display form.
    if (auto valid = config.validate(); !valid.has_value()) {
        const auto& error = valid.error();
        return mivo::fail(IpcError::internal(error.kind() == agent_mcp::McpError::Kind::Config ? error.text()
                                                                                              : error.display()));
    }
    return config;
}

// The id and the workspace are taken by value, so the coroutine owns them while it is suspended
// and does not depend on the caller's variables.
awaitable<ViewResult> view_by_id(const agent_host::HostState& host, std::string server_id,
                                 std::optional<agent_sandbox::PathGuard> workspace) {
    auto view = co_await host.mcp_view_by_id(std::move(server_id), std::move(workspace));
    if (!view.has_value()) co_return mivo::fail(IpcError::from(view.error()));
    co_return std::move(view).value();
}

// Saves into the .mcp.json of the open project, and needs that project to be open and trusted.
awaitable<ViewResult> save_project(AppState& app, McpServerInput input) {
    auto& host = *app.host;
    auto workspace = host.workspace().guard_for(std::nullopt);
    if (!workspace) co_return mivo::fail(IpcError::not_found("Open a project first."));
    if (workspace->untrusted)
        co_return mivo::fail(IpcError::not_authorized("This project is not trusted, so its MCP configuration cannot be edited."));
    // Values count as secret when the user marked them or when a name in env or headers looks
    // secret. One such name refuses the whole save, before the file is touched.
    bool secret = !input.secret_env.empty() || !input.secret_headers.empty();
    for (const auto* entries : {&input.env, &input.headers})
        for (const auto& [name, value] : *entries) secret = secret || looks_secret(name);
    if (secret) {
        co_return mivo::fail(IpcError::internal(
            "A project's .mcp.json is a file in the repository and cannot hold secrets. Save this server with the user "
            "scope instead."));
    }
    // The id is derived from the project root and the trimmed name, not drawn at random, so a
    // renamed server gets a new id. The name must be trimmed as build_config trims it, or the id
    // would not match the name in the file.
    auto id = agent_mcp::config::project_server_id(workspace->root, platform::text::trim(input.name));
    MIVO_CO_TRY(auto config, build_config(input, id, ServerScope::Project, plain_values(input.env),
                                          plain_values(input.headers)));
    std::optional<std::string> previous;
    // input.id was derived from the name before this edit. Finding it among the project's servers
    // gives the old name, which the edit must erase on a rename. Without a match the save just
    // adds or replaces the new name.
    if (input.id) {
        auto listed = co_await host.mcp_source()->project_configs(workspace);
        for (const auto& server : listed)
            if (server.id == *input.id) previous = server.name;
    }
    SaveEdit edit{previous, config.name,
                  ProjectServer{config.transport == TransportKind::Http, config.command, config.args, config.url,
                                input.env, input.headers}};
    // The file is read and written on the blocking pool: the run time's threads never wait on a disk.
    auto guard = *workspace;
    // The lambda holds its own copies of the guard and the edit, because it runs on another
    // thread.
    auto write = [guard, edit] { return edit_project_file(guard, edit); };
    auto written = co_await app.runtime.run_blocking(std::move(write));
    if (!written.has_value()) co_return mivo::fail(std::move(written).error());
    host.mcp_manager()->forget(id);
    MIVO_CO_TRY(auto view, co_await view_by_id(host, id, std::move(workspace)));
    host.emit("mcp://changed", agent_host::mcp::to_event(view));
    co_return view;
}

// Saves a server with the user scope. The stored row is read first, since it supplies the id, the
// creation time and the entries to merge with.
awaitable<ViewResult> save_user(AppState& app, McpServerInput input) {
    auto& host = *app.host;
    const auto& store = host.store();
    std::optional<agent_store::mcp::McpServerRow> row;
    if (input.id) {
        auto read = co_await agent_store::mcp::get_server(store, *input.id);
        if (!read.has_value()) co_return mivo::fail(internal(read.error().display()));
        row = std::move(read).value();
        if (row && row->scope == "plugin")
            co_return mivo::fail(IpcError::not_authorized("A plugin's servers are changed by updating the plugin."));
    }
    // An existing row keeps its id, an id without a row is used as it was sent, and an input with
    // no id gets a new UUID.
    const std::string id = row ? row->id : input.id ? *input.id : platform::crypto::new_uuid_v4();
    // Ids with this prefix stand for servers in a project's file, and remove_server picks its path
    // by the same prefix. A database row with such an id would later be looked for in the wrong
    // place.
    if (input.id && input.id->size() > 7 && input.id->starts_with("project:"))
        co_return mivo::fail(IpcError::internal("That server belongs to a project; save it with the project scope."));

    const auto clear = split_clear(input.clear_secrets);
    const EntryMap none;
    // Without a stored row the merge runs against an empty map, so there is nothing to keep or
    // delete.
    auto env = merge_entries(row ? row->env : none, input.env, input.secret_env, clear.env);
    auto headers = merge_entries(row ? row->headers : none, input.headers, input.secret_headers, clear.headers);
    // Built from the merged entries and not the raw input, so validation sees the kept secrets as
    // well. It has to pass before any statement is prepared.
    MIVO_CO_TRY(auto config, build_config(input, id, ServerScope::User, agent_host::mcp::values(env.entries),
                                          agent_host::mcp::values(headers.entries)));

    const auto now = agent_host::time::now_millis();
    agent_store::mcp::McpServerRow saved;
    saved.id = id;
    saved.name = config.name;
    saved.transport = std::string(agent_mcp::to_string(config.transport));
    saved.command = config.command;
    saved.args = config.args;
    saved.url = config.url;
    saved.env = env.entries;
    saved.headers = headers.entries;
    saved.scope = "user";
    // An edit keeps the first creation time and moves only updated_at.
    saved.created_at = row ? row->created_at : now;
    saved.updated_at = now;
    // The row and its secrets go in together: a server must never start with half its keys.
    std::vector<agent_store::SqlStatement> statements;
    statements.push_back(agent_store::mcp::save_server_statement(saved));
    secret_statements(id, "env", env, statements);
    secret_statements(id, "header", headers, statements);
    auto stored = co_await store.transaction(std::move(statements));
    if (!stored.has_value()) co_return mivo::fail(internal(stored.error().display()));

    // Comes after the commit: when the transaction fails, the function has already returned, and
    // the manager's state and the listeners are left alone.
    host.mcp_manager()->forget(id);
    MIVO_CO_TRY(auto view, co_await view_by_id(host, id, std::nullopt));
    host.emit("mcp://changed", agent_host::mcp::to_event(view));
    co_return view;
}

// The scope picks the storage, and an unknown word fails before anything is read or written.
awaitable<ViewResult> save_server(AppState& app, McpServerInput input) {
    if (input.scope == "project") co_return co_await save_project(app, std::move(input));
    if (input.scope == "user") co_return co_await save_user(app, std::move(input));
    co_return mivo::fail(IpcError::internal("The scope must be \"user\" or \"project\"."));
}

// Runs the test for one server and returns its view. The server must still be found, and a project
// server also needs an open and trusted workspace, because a test may run what the project's file
// names.
awaitable<ViewResult> test_server(AppState& app, std::string server_id,
                                  std::optional<std::string> project_root, bool allow_test) {
    auto& host = *app.host;
    auto workspace = host.workspace().guard_for(project_root);
    auto config = co_await host.mcp_source()->find(server_id, workspace);
    if (!config) co_return mivo::fail(IpcError::not_found("That MCP server no longer exists."));
    if (config->scope == ServerScope::Project && (!workspace || workspace->untrusted))
        co_return mivo::fail(IpcError::not_authorized("This project is not trusted, so its MCP servers cannot run."));
    // The config is moved into the record, so the code below reads it through record.server and no
    // longer through config.
    auto record = co_await host.mcp_source()->record(std::move(*config));
    auto policy = agent_policy::presets::standard_preset().mcp;
    std::optional<std::filesystem::path> root;
    if (workspace) root = workspace->root;
    auto tested = co_await host.mcp_manager()->test_server(record, std::move(policy), std::move(root), allow_test);
    // A Config error is treated as a refusal and returned to the caller. Other errors fall through
    // on purpose, so that the view can show them.
    if (!tested.has_value() && tested.error().kind() == agent_mcp::McpError::Kind::Config)
        co_return mivo::fail(IpcError::not_authorized(tested.error().text()));
    // A test that ran shows its outcome as the server's status, failed or not.
    auto view = agent_host::mcp::view_of(record.server.config(), record.trust, *host.mcp_manager());
    host.emit("mcp://changed", agent_host::mcp::to_event(view));
    co_return view;
}

}  // namespace desktop::mcp

namespace desktop::mcp {

// Records the user's decision about a server, tied to the fingerprint of the configuration it was
// made for. The decision and its overrides are checked before anything is stored.
awaitable<ViewResult> set_trust(AppState& app, std::string server_id, std::string decision,
                                std::map<std::string, std::string> overrides, std::optional<std::string> project_root,
                                std::optional<std::string> shown) {
    auto& host = *app.host;
    auto workspace = host.workspace().guard_for(project_root);
    auto config = co_await host.mcp_source()->find(server_id, workspace);
    if (!config) co_return mivo::fail(IpcError::not_found("That MCP server no longer exists."));
    if (config->scope == ServerScope::Project && (!workspace || workspace->untrusted))
        co_return mivo::fail(IpcError::not_authorized("This project is not trusted, so its MCP servers cannot be trusted."));
    const auto& store = host.store();
    // Taking trust back is not stored as a decision of its own: the trust row is deleted, as if
    // the user had never decided.
    if (decision == "untrusted") {
        auto cleared = co_await agent_store::mcp::clear_trust(store, server_id);
        if (!cleared.has_value()) co_return mivo::fail(internal(cleared.error().display()));
    } else if (decision == "deny" || decision == "ask_each" || decision == "allow_tools") {
        // One bad override refuses the whole request, so a decision is never saved with only some
        // of its overrides.
        for (const auto& [tool, value] : overrides)
            if (value != "allow" && value != "ask" && value != "deny")
                co_return mivo::fail(IpcError::internal("A tool override must be allow, ask or deny."));
        const std::string fingerprint = config->fingerprint();
        // Letting a server run binds what the user saw, not what the configuration says by now.
        if (decision != "deny" && shown && *shown != fingerprint)
            co_return mivo::fail(IpcError::not_authorized(config->name + " changed since it was shown; review it again."));
        nlohmann::json tools = nlohmann::json::object();
        for (const auto& [tool, value] : overrides) tools[tool] = value;
        // The order of these values must match ?1 to ?6 in the statement below. With no overrides
        // the tools text is an empty object.
        auto params = agent_store::sql_values(server_id, fingerprint, std::string(agent_mcp::to_string(config->scope)),
                                              decision, tools.dump(), agent_host::time::now_millis());
        // Each server has one trust row, so a new decision replaces the old one together with all
        // its overrides.
        auto stored = co_await store.execute(
            "INSERT INTO mcp_trust (server_id, fingerprint, scope, decision, tool_overrides, trusted_at) VALUES (?1, ?2, "
            "?3, ?4, ?5, ?6) ON CONFLICT(server_id) DO UPDATE SET fingerprint = ?2, scope = ?3, decision = ?4, "
            "tool_overrides = ?5, trusted_at = ?6",
            std::move(params));
        if (!stored.has_value()) co_return mivo::fail(internal(stored.error().display()));
    } else {
        co_return mivo::fail(IpcError::internal("The decision must be untrusted, deny, ask_each or allow_tools."));
    }
    MIVO_CO_TRY(auto view, co_await view_by_id(host, server_id, std::move(workspace)));
    host.emit("mcp://changed", agent_host::mcp::to_event(view));
    co_return view;
}

// Sets or deletes the value of one secret without touching the server row, and works only for
// servers stored in the database.
awaitable<ViewResult> set_secret(AppState& app, std::string server_id, std::string kind, std::string name,
                                 std::string value) {
    auto& host = *app.host;
    const auto& store = host.store();
    auto row = co_await agent_store::mcp::get_server(store, server_id);
    if (!row.has_value()) co_return mivo::fail(internal(row.error().display()));
    if (!*row) co_return mivo::fail(IpcError::not_found("That MCP server no longer exists."));
    if (kind != "env" && kind != "header") co_return mivo::fail(IpcError::internal("The kind must be \"env\" or \"header\"."));
    const EntryMap& entries = kind == "env" ? (*row)->env : (*row)->headers;
    const auto entry = entries.find(name);
    // Only a name the row already marks as secret is accepted, so this call can neither add an
    // entry nor turn a plain one into a secret.
    if (entry == entries.end() || !entry->second.secret)
        co_return mivo::fail(IpcError::not_authorized(name + " is not a secret this server declares."));
    // Two plain statements: g++ 12 loses the check of a co_await result chosen by ?:.
    std::string sql = "DELETE FROM mcp_secrets WHERE server_id = ?1 AND kind = ?2 AND name = ?3";
    auto params = agent_store::sql_values(server_id, kind, name);
    // An empty value keeps the DELETE from above: the stored secret goes, while the entry stays
    // declared in the server row.
    if (!value.empty()) {
        sql = "INSERT INTO mcp_secrets (server_id, kind, name, value) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(server_id, kind, name) DO UPDATE SET value = ?4";
        params = agent_store::sql_values(server_id, kind, name, value);
    }
    auto written = co_await store.execute(std::move(sql), std::move(params));
    if (!written.has_value()) co_return mivo::fail(internal(written.error().display()));
    host.mcp_manager()->forget(server_id);
    MIVO_CO_TRY(auto view, co_await view_by_id(host, server_id, std::nullopt));
    host.emit("mcp://changed", agent_host::mcp::to_event(view));
    co_return view;
}

// Removes a server from the place its id points to: ids starting with "project:" are in the
// project's file, the rest in the database.
awaitable<mivo::Result<void, IpcError>> remove_server(AppState& app, std::string server_id,
                                                     std::optional<std::string> project_root) {
    auto& host = *app.host;
    const auto& store = host.store();
    if (server_id.starts_with("project:")) {
        auto workspace = host.workspace().guard_for(project_root);
        if (!workspace) co_return mivo::fail(IpcError::not_found("Open a project first."));
        if (workspace->untrusted)
            co_return mivo::fail(
                IpcError::not_authorized("This project is not trusted, so its MCP configuration cannot be edited."));
        std::optional<std::string> name;
        // The file is keyed by name while the caller has only the id, so the name is looked up
        // among the configs the project lists now.
        for (const auto& server : co_await host.mcp_source()->project_configs(workspace))
            if (server.id == server_id) name = server.name;
        // A server already gone from the file is no error: the file is left alone and the trust
        // row is still cleared.
        if (name) {
            auto guard = *workspace;
            auto edit = [guard, remove = ProjectEdit{RemoveEdit{*name}}] { return edit_project_file(guard, remove); };
            auto written = co_await app.runtime.run_blocking(std::move(edit));
            if (!written.has_value()) co_return mivo::fail(std::move(written).error());
        }
        // The id depends on just the root and the name, so a server added later under the same
        // name would get the same id and meet the old decision if this row stayed.
        auto cleared = co_await agent_store::mcp::clear_trust(store, server_id);
        if (!cleared.has_value()) co_return mivo::fail(internal(cleared.error().display()));
    } else {
        auto row = co_await agent_store::mcp::get_server(store, server_id);
        if (!row.has_value()) co_return mivo::fail(internal(row.error().display()));
        // The row may be missing, so it is tested before its scope is read; a missing row is not
        // refused here.
        if (*row && (*row)->scope == "plugin")
            co_return mivo::fail(IpcError::not_authorized("A plugin's servers are removed by uninstalling the plugin."));
        auto removed = co_await agent_store::mcp::remove_server(store, server_id);
        if (!removed.has_value()) co_return mivo::fail(internal(removed.error().display()));
    }
    host.mcp_manager()->forget(server_id);
    host.emit("mcp://removed", nlohmann::json{{"id", server_id}});
    co_return mivo::Result<void, IpcError>{};
}

}  // namespace desktop::mcp

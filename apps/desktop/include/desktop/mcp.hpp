#pragma once
// The desktop's MCP helpers for the servers the user edits in Settings: the edited server as
// the page sends it (McpServerInput), the screening and merging of its environment variables
// and headers with what is stored (secrets kept apart), and the editor of the project's
// ".mcp.json", which is a file of the repository and so never holds a secret. The file editor
// is one read-modify-write through the workspace's path guard; everything else is pure.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "agent_host/mcp/views.hpp"
#include "agent_host/state/host_state.hpp"
#include "desktop/app_state.hpp"
#include "agent_mcp/config.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "agent_store/mcp.hpp"
#include "agent_types/record.hpp"
#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"

namespace desktop::mcp {

using agent_host::mcp::McpServerView;

// One server as edited in Settings (object with camelCase keys, or an array of 9 to 12 values
// in this order).
struct McpServerInput {
    std::optional<std::string> id;
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
    std::string scope;
    std::vector<std::string> secret_env;
    std::vector<std::string> secret_headers;
    std::vector<std::string> clear_secrets;
};
const agent_types::record::Schema<McpServerInput>& record_schema(agent_types::record::Tag<McpServerInput>);
mivo::Result<McpServerInput, agent_types::record::ReadError> read_server_input(const nlohmann::json& value);

// The name (ASCII letters lower-cased) holds "token", "secret", "key", "password", "passwd",
// "credential", "auth", "cookie" or "bearer".
bool looks_secret(std::string_view name);

// "env:NAME" and "header:NAME" name one kind; any other text names both.
struct ClearNames {
    std::vector<std::string> env;
    std::vector<std::string> headers;
};
ClearNames split_clear(const std::vector<std::string>& clear);

using agent_store::mcp::EntryMap;
using agent_store::mcp::StoredEntry;

// The new entries of one map (env or headers), the secret values to write and the stored
// secret values to delete, each in name order.
struct Merged {
    EntryMap entries;
    std::vector<std::pair<std::string, std::string>> store_secrets;
    std::vector<std::string> delete_secrets;
};
// An edited entry is secret when named secret, when its name looks secret or when it is stored
// as secret; a secret sent with an empty value keeps its stored value. A stored secret the edit
// leaves out stays unless it is cleared; one dropped or made plain loses its stored value.
// A stored plain value the views showed masked and the page sent back as the mask keeps its
// stored value (now as a secret when its name looks secret).
Merged merge_entries(const EntryMap& stored, const std::map<std::string, std::string>& edited,
                     const std::vector<std::string>& secret_names, const std::vector<std::string>& clear_names);

// One server's member of "mcpServers", in the form the editor writes: for an HTTP server
// {"type":"http","url":…,"headers":…}, for a stdio server {"command":…,"args":[…],"env":…};
// "headers"/"env" only when not empty, a missing command or url as null.
struct ProjectServer {
    bool http = false;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
};
nlohmann::json project_member(const ProjectServer& server);

struct SaveEdit {
    std::optional<std::string> previous_name;  // a rename removes this member
    std::string name;
    ProjectServer server;
};
struct RemoveEdit {
    std::string name;
};
using ProjectEdit = std::variant<SaveEdit, RemoveEdit>;

inline constexpr std::size_t kMaxProjectFileBytes = 262'144;

// The file's new text after `edit`, from its current text (none: no file yet). Keys of every
// object come out sorted; two-space indentation; one line feed at the end.
mivo::Result<std::string, IpcError> edit_project_text(const std::optional<std::string>& text, const ProjectEdit& edit);

// Reads ".mcp.json" in the workspace root through the guard, applies the edit and writes the
// file back through the guard (which refuses an untrusted workspace). Any failure before the
// write leaves the file as it was.
mivo::Result<void, IpcError> edit_project_file(const agent_sandbox::PathGuard& workspace, const ProjectEdit& edit);

// IpcError Internal with the error's display text.
IpcError internal(std::string_view display);

// The input as a validated configuration of that id and scope: the name, command and url
// trimmed (an empty command or url counts as absent); the validation's own sentence on refusal.
mivo::Result<agent_mcp::McpServerConfig, IpcError> build_config(const McpServerInput& input, std::string id,
                                                                agent_mcp::ServerScope scope, agent_mcp::ValueMap env,
                                                                agent_mcp::ValueMap headers);

// The view of one server: a stored row, else (in a trusted project) the project file's.
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> view_by_id(
    const agent_host::HostState& host, std::string server_id, std::optional<agent_sandbox::PathGuard> workspace);

// Saves a project-scope server into the open, trusted project's .mcp.json (which never takes a
// secret), forgets its status and broadcasts its new view.
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> save_project(AppState& app,
                                                                          McpServerInput input);
// Saves a user-scope server: its row and its secret values in one transaction, so a failure
// leaves the store as it was.
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> save_user(AppState& app,
                                                                       McpServerInput input);
// The road by the exact scope "user" or "project".
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> save_server(AppState& app,
                                                                         McpServerInput input);

// Starts the server with a client of its own, lists its tools and shuts it down; the outcome
// becomes its status. A refused test changes nothing; a failed one is a view with the error.
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> test_server(AppState& app,
                                                                         std::string server_id,
                                                                         std::optional<std::string> project_root,
                                                                         bool allow_test);

// Records a trust decision ("untrusted" deletes it) at the configuration's fingerprint;
// letting it run ("ask_each", "allow_tools") against a `shown` fingerprint that is no longer
// current is refused. Broadcasts the new view.
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> set_trust(
    AppState& app, std::string server_id, std::string decision, std::map<std::string, std::string> overrides,
    std::optional<std::string> project_root, std::optional<std::string> shown);
// Stores (or, for an empty value, deletes) the value of a secret the stored server declares.
boost::asio::awaitable<mivo::Result<McpServerView, IpcError>> set_secret(AppState& app, std::string server_id,
                                                                        std::string kind, std::string name,
                                                                        std::string value);
// A project server from ".mcp.json" (and its trust), a user server with its secrets and trust;
// plugin servers only go with their plugin. Broadcasts "mcp://removed".
boost::asio::awaitable<mivo::Result<void, IpcError>> remove_server(AppState& app, std::string server_id,
                                                                  std::optional<std::string> project_root);

}  // namespace desktop::mcp

#pragma once
// The one object through which the program uses the user's MCP servers. It keeps the last
// status of every server by id and tells its listeners when one changes, and it prepares
// the MCP part of a run: the trusted, permitted servers of the host's configuration source
// are connected at once, their tools listed and made into agent tools, with notices about the
// servers left out or unreachable.
//
// Shared (std::shared_ptr) by all its users for the life of the program. The status map and
// the listener list each have a lock of their own, never held together; listeners run
// outside both, on the thread that changed the status, so a listener may call status_of or
// subscribe. prepare_run and test_server run in the caller's coroutine.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_mcp/config.hpp"
#include "agent_mcp/error.hpp"
#include "agent_mcp/options.hpp"
#include "agent_mcp/source.hpp"
#include "agent_mcp/trust.hpp"
#include "agent_policy/workspace_policy.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "mivo/result.hpp"

namespace agent_tools {
class ToolRegistry;
}

namespace agent_mcp {

class McpTool;

enum class ServerState : std::uint8_t { Disconnected, Connecting, Connected, Error };
// "disconnected", "connecting", "connected", "error".
std::string_view to_string(ServerState state);

// One listed tool as a status keeps it: name cleaned to 128 characters, description to 400.
struct ToolBrief {
    std::string name;
    std::string description;
    friend bool operator==(const ToolBrief&, const ToolBrief&) = default;
};

struct ServerStatus {
    std::vector<ToolBrief> tools;      // at the last successful listing
    std::optional<std::string> error;  // redacted text of the last failure
    ServerState state = ServerState::Disconnected;
    friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// What a run gets: its MCP tools and the notices for it (policy refusals first, then
// connection failures).
struct McpRunSet {
    std::vector<std::shared_ptr<const McpTool>> tools;
    std::vector<std::string> notices;

    bool has_tools() const { return !tools.empty(); }
    // Registers every tool under its "mcp__<server>__<tool>" name.
    void register_all(agent_tools::ToolRegistry& registry) const;
};

// Called with a server id whenever that server's status was set or forgotten.
using McpListener = std::function<void(const std::string& server_id)>;

// The manager's own time limits (the options go to the handles).
struct ManagerLimits {
    // Connecting and listing one server together, in a run preparation and in a test.
    std::chrono::milliseconds list_limit = std::chrono::seconds(25);
};

class McpManager : public std::enable_shared_from_this<McpManager> {
public:
    static std::shared_ptr<McpManager> with_options(std::shared_ptr<McpConfigSource> source, McpOptions options,
                                                    ManagerLimits limits = {});

    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;

    // Never removed.
    void subscribe(std::shared_ptr<const McpListener> listener);
    // Calls every listener, in subscription order, with the id (no lock held).
    void notify(const std::string& server_id);
    void set_status(const std::string& server_id, ServerStatus status);
    // Drops the id's status and notifies, also when nothing was stored.
    void forget(const std::string& server_id);
    // The stored status, or the default (Disconnected, no tools, no error).
    ServerStatus status_of(const std::string& server_id) const;
    // Error status with the redacted text, and the notice "MCP server {} could not be reached: {}".
    void fail(const ServerRecord& record, const McpError& error, McpRunSet& run);

    const std::shared_ptr<McpConfigSource>& source() const { return source_; }
    const McpOptions& options() const { return options_; }

    // The MCP tools of a run: nothing when the project is not trusted or MCP is off.
    boost::asio::awaitable<McpRunSet> prepare_run(agent_policy::McpPolicy policy,
                                                  std::optional<agent_sandbox::PathGuard> project);

    // Connects the server with a client of its own, lists its tools and shuts it down,
    // recording the outcome as its status. Config error: the test was refused (trust or
    // policy) and nothing changed; Protocol error: the test ran and failed (redacted text).
    // `allow_test` lets a server be tested whose trust does not permit it to run.
    boost::asio::awaitable<mivo::Result<std::vector<ToolBrief>, McpError>> test_server(
        ServerRecord record, agent_policy::McpPolicy policy, std::optional<std::filesystem::path> project_root,
        bool allow_test);

private:
    McpManager(std::shared_ptr<McpConfigSource> source, McpOptions options, ManagerLimits limits);

    std::shared_ptr<McpConfigSource> source_;
    McpOptions options_;
    ManagerLimits limits_;
    mutable std::mutex subscribers_mutex_;
    std::vector<std::shared_ptr<const McpListener>> subscribers_;
    mutable std::mutex statuses_mutex_;
    std::unordered_map<std::string, ServerStatus> statuses_;
};

// The brief of a listed tool.
ToolBrief brief_of(std::string_view name, std::string_view description);

}  // namespace agent_mcp

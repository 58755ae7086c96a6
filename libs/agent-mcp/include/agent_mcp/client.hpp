#pragma once
// McpClient: one live MCP session with one configured server. connect() starts the transport
// the configuration names (a child over its standard streams, or streamable HTTP), performs
// the handshake and remembers the protocol version; the client then carries requests one at
// a time, says whether its server is still alive, and is shut down by its owner.
//
// Shared (std::shared_ptr) between the callers of one server handle. The transport sits
// behind a FIFO asynchronous lock held for each whole exchange, so requests, liveness checks
// and the shutdown of one server never overlap. Once shut down, a client sends nothing more:
// a request that was waiting for the lock finds it closed and reports that nothing was sent.
// Dropping a pending operation drops its exchange; dropping the client drops the transport
// (a stdio server's process group is killed).
//
// Runs on the caller's executor; every caller of one client must use the same run time.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_mcp/cleaning.hpp"
#include "agent_mcp/config.hpp"
#include "agent_mcp/error.hpp"
#include "agent_mcp/http.hpp"
#include "agent_mcp/options.hpp"
#include "agent_mcp/outcome.hpp"
#include "agent_mcp/stdio.hpp"
#include "agent_sandbox/service_process.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace agent_mcp {

// The versions accepted in the server's answer; the first is the one offered.
inline constexpr std::string_view kSupportedVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// Characters of a refused version quoted in the error.
inline constexpr std::size_t kVersionQuoteChars = 32;

// The environment of a stdio server: `base` with every entry named by one of `server`'s
// pairs removed, then those pairs in their order (names compare exactly).
agent_sandbox::EnvPairs server_environment(agent_sandbox::EnvPairs base, const Pairs& server);

class McpClient {
public:
    using Transport = std::variant<StdioTransport, HttpTransport>;

    // connect_inner under connect_timeout; Timeout (its whole seconds) when that passes
    // first (the half-started transport is dropped, nothing more is sent). The caller has
    // validated the configuration.
    static boost::asio::awaitable<mivo::Result<std::shared_ptr<McpClient>, McpError>> connect(
        std::optional<std::filesystem::path> working_folder, McpOptions options, ResolvedServer server);
    // The start and the handshake without the outer limit; on a failure after the start the
    // transport is closed as shutdown() closes it.
    static boost::asio::awaitable<mivo::Result<std::shared_ptr<McpClient>, McpError>> connect_inner(
        std::optional<std::filesystem::path> working_folder, McpOptions options, ResolvedServer server);

    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;
    ~McpClient();

    // One request through the transport under `limit`; Lost when the client was shut down
    // (nothing is sent then).
    boost::asio::awaitable<mivo::Result<nlohmann::json, McpError>> request(std::string method, nlohmann::json params,
                                                                          std::chrono::milliseconds limit);
    // The same, with nothing for a client that was shut down before the request got the
    // transport: the server never saw it, so the caller may send it on a new client.
    boost::asio::awaitable<std::optional<mivo::Result<nlohmann::json, McpError>>> request_if_open(
        std::string method, nlohmann::json params, std::chrono::milliseconds limit);

    // The paged "tools/list" (each page under list_timeout).
    boost::asio::awaitable<mivo::Result<std::vector<ToolInfo>, McpError>> list_tools();
    // "tools/call" under `limit`, its result read by outcome_from.
    boost::asio::awaitable<mivo::Result<ToolOutcome, McpError>> call_tool(std::string name, nlohmann::json arguments,
                                                                         std::chrono::milliseconds limit);
    // As call_tool, with nothing when the client was shut down before the call was sent.
    boost::asio::awaitable<std::optional<mivo::Result<ToolOutcome, McpError>>> call_tool_if_open(
        std::string name, nlohmann::json arguments, std::chrono::milliseconds limit);

    // HTTP: always (until shut down); stdio: while the child runs.
    boost::asio::awaitable<bool> is_alive();
    // Waits for the running exchange, then ends the session (stdio: a short grace, then the
    // group is killed; HTTP: DELETE when a session id is known). Never fails; idempotent.
    boost::asio::awaitable<void> shutdown();

    const std::string& protocol_version() const { return protocol_version_; }
    const McpOptions& options() const { return options_; }
    bool is_shut_down() const;
    // The child's process group of a stdio client (tests look for leftovers).
    std::optional<pid_t> pgid() const { return pgid_; }

private:
    McpClient(std::string protocol_version, McpOptions options, Transport transport);

    std::string protocol_version_;
    McpOptions options_;
    std::optional<pid_t> pgid_;
    platform::runtime::AsyncMutex lock_;
    // Touched only under lock_.
    Transport transport_;
    std::atomic<bool> closed_ = false;
};

}  // namespace agent_mcp

#pragma once
// One configured MCP server while it is in use (ServerHandle), the agent tool made of each of
// its tools (McpTool), and the trust re-check before every call (CallGate, Gate).
//
// A ServerHandle connects its client only when a listing or a call first needs it, shares
// that client between callers, replaces it when its server has died, and drops it after a
// call fails for any reason but a server's error reply. Its client slot sits behind a FIFO
// asynchronous lock held only while a client is checked, connected or removed, never while a
// request is in flight. Handles are shared (std::shared_ptr) by their creator, every McpTool
// of the server and every operation in progress.
//
// An McpTool never changes after it is made and may be called from several tasks at once.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_mcp/cleaning.hpp"
#include "agent_mcp/client.hpp"
#include "agent_mcp/config.hpp"
#include "agent_mcp/error.hpp"
#include "agent_mcp/options.hpp"
#include "agent_mcp/outcome.hpp"
#include "agent_mcp/source.hpp"
#include "agent_tools/tool.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace agent_mcp {

inline constexpr std::string_view kNoLongerTrusted = "this MCP server is no longer trusted; decide again in Settings";

// Asked before every call of a server's tool, without any lock held. Shared; any task.
class CallGate {
public:
    virtual ~CallGate() = default;
    // Nothing when the call may go ahead, else the refusal text.
    virtual boost::asio::awaitable<std::optional<std::string>> still_permitted(std::string server_id,
                                                                               std::string fingerprint) = 0;
};

// The manager's gate: ask_each and allow_tools, for this very fingerprint, pass.
class Gate final : public CallGate {
public:
    explicit Gate(std::shared_ptr<McpConfigSource> source) : source_(std::move(source)) {}
    boost::asio::awaitable<std::optional<std::string>> still_permitted(std::string server_id,
                                                                       std::string fingerprint) override;

private:
    std::shared_ptr<McpConfigSource> source_;
};

class ServerHandle : public std::enable_shared_from_this<ServerHandle> {
public:
    // Computes the fingerprint; connects nothing.
    static std::shared_ptr<ServerHandle> create(ResolvedServer server, std::optional<std::filesystem::path> working_folder,
                                                McpOptions options, std::shared_ptr<CallGate> gate);

    // A live client: the one in the slot while it is alive, else a new one (validated, then
    // connected under the connect limit). One attempt; a failure leaves the slot empty.
    boost::asio::awaitable<mivo::Result<std::shared_ptr<McpClient>, McpError>> ensure();
    boost::asio::awaitable<mivo::Result<std::vector<ToolInfo>, McpError>> list_tools();
    // Gate, ensure, "tools/call". A call that found its client shut down by another call
    // before it was sent goes once more on a new client.
    boost::asio::awaitable<mivo::Result<ToolOutcome, McpError>> call(std::string tool_name, nlohmann::json arguments,
                                                                    std::chrono::milliseconds limit);
    // Takes the client out of the slot and shuts it down; nothing without a client.
    boost::asio::awaitable<void> shutdown();

    const ResolvedServer& server() const { return server_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::optional<std::filesystem::path>& working_folder() const { return working_folder_; }
    const McpOptions& options() const { return options_; }
    const std::shared_ptr<CallGate>& gate() const { return gate_; }

private:
    ServerHandle(ResolvedServer server, std::optional<std::filesystem::path> working_folder, McpOptions options,
                 std::shared_ptr<CallGate> gate);
    boost::asio::awaitable<void> drop_client(std::shared_ptr<McpClient> client);

    ResolvedServer server_;
    std::string fingerprint_;
    std::optional<std::filesystem::path> working_folder_;
    McpOptions options_;
    platform::runtime::AsyncMutex slot_lock_;
    std::shared_ptr<McpClient> client_;  // under slot_lock_
    std::shared_ptr<CallGate> gate_;
};

class McpTool final : public agent_tools::Tool {
public:
    static constexpr std::uint32_t kResultCapTokens = 8000;
    // The runner's limit is this much longer than the call's, so the call's time-out wins.
    static constexpr std::uint32_t kRunnerSlackMs = 5000;

    McpTool(std::string name, const ToolInfo& tool, agent_tools::ExternalOrigin origin,
            std::shared_ptr<ServerHandle> handle);

    std::string_view name() const override { return name_; }
    std::uint32_t version() const override { return 1; }
    std::string_view title() const override { return title_; }
    std::string_view description() const override { return description_; }
    nlohmann::json input_schema() const override { return input_schema_; }
    agent_policy::ToolClass tool_class() const override { return agent_policy::ToolClass::Mcp; }
    agent_policy::RiskClassification risk() const override { return agent_policy::RiskClassification::Medium; }
    std::span<const agent_types::RunMode> modes() const override;
    bool idempotent() const override { return false; }
    bool mutates() const override { return true; }
    bool checkpointed() const override { return false; }
    std::uint32_t timeout_ms() const override;
    std::uint32_t result_cap_tokens() const override { return kResultCapTokens; }
    const agent_tools::ExternalOrigin* external() const override { return &origin_; }

    // {"output": text} or {"error": text} (the server's tool error), secrets and markers
    // removed; a failure of the call is an execution ToolError with secrets removed.
    boost::asio::awaitable<agent_tools::ToolOutput> execute(nlohmann::json input,
                                                            std::optional<agent_sandbox::PathGuard> guard,
                                                            agent_tools::ToolCallContext context) const override;

    const std::shared_ptr<ServerHandle>& handle() const { return handle_; }
    std::chrono::milliseconds call_limit() const { return call_limit_; }

private:
    std::string name_;
    std::string title_;
    std::string description_;
    agent_tools::ExternalOrigin origin_;
    std::chrono::milliseconds call_limit_;
    nlohmann::json input_schema_;
    std::shared_ptr<ServerHandle> handle_;
};

// The description of an MCP tool: its cleaned text, a space, and the fixed warning naming
// the server (the warning alone when the text is empty).
std::string tool_description(std::string_view description, std::string_view server_name);

}  // namespace agent_mcp

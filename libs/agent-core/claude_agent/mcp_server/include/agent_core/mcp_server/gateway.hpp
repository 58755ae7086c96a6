#pragma once
// The tool gateway: how one "tools/call" of an external engine runs one of the run's tools.
// Stable interface, shared by both external engines through the local tool server.
//
// In order: the name must be a registered tool that "tools/list" offers; PreToolUse hooks (may
// block or rewrite the input); ask_user takes its own branch (no lock, no policy); a command
// that would keep running is sent to the terminal tools; tools not of class Read wait for the
// server's tool lock (held through the decision, any approval and the run); the policy or the
// MCP server's rules decide, the user may be asked; the tool runs with its time limit and the
// run's result budget; the lock is released; PostToolUse hooks and pending hook notes; the
// tool_end event; progress notes and rule proposals; path-scoped rules.
//
// Every refusal (unknown or unoffered tool, hook block, denial, declined approval) is a tool
// result with "isError" true, so the model reads why. The only protocol error is the run's
// cancellation while a call waits for the tool lock. Cancelling the awaiting coroutine (the
// server stopping) abandons the call and releases the lock.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/mcp_server/mcp_server.hpp"
#include "mivo/result.hpp"

namespace agent_core::mcp_server {

struct RpcError {
    std::int64_t code = 0;
    std::string message;
};

inline constexpr std::int64_t kRunCancelledCode = -32001;

// `params` of the "tools/call" request; the MCP tool result, or the JSON-RPC error.
boost::asio::awaitable<mivo::Result<nlohmann::json, RpcError>> call_tool(std::shared_ptr<State> state,
                                                                          nlohmann::json params);

}  // namespace agent_core::mcp_server

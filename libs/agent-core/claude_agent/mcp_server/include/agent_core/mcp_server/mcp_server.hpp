#pragma once
// The local tool server: a loopback MCP server that exists for one run of an external engine
// and offers that run's own tools, so every tool call of the engine's child passes the
// program's policy, hooks, approvals and result budget (the gateway, gateway.hpp).
//
// Stable interface, shared by both external engines (Claude Agent and Codex): a run fills a
// `McpServerConfig`, calls `McpServer::start`, hands the child `url()` and drops the handle when
// the run ends. Dropping it stops the server: the port closes and every connection is dropped,
// a call still in progress (waiting for an approval, say) included. The run's own cancellation
// does not stop the server; it only ends the waits inside a call.
//
// The server speaks MCP over HTTP POST under "/m/{route token}" only, one JSON-RPC message per
// request ("initialize", "tools/list", "tools/call"); anything else is answered by the route
// table in `handle`. The route token is the only credential; nothing else is checked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/approval/approval_waiter.hpp"
#include "agent_core/approval/ask_user_session.hpp"
#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/path_rules/path_rule_delivery.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_policy/engine.hpp"
#include "agent_tools/registry.hpp"
#include "agent_types/errors.hpp"
#include "agent_types/permissions.hpp"
#include "mivo/result.hpp"
#include "agent_core/engine/call_ids.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/http/route_token.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/cancellation.hpp"

namespace agent_core::mcp_server {

inline constexpr std::size_t kBodyLimit = 8'388'608;
inline constexpr std::string_view kServerVersion = "5.15.28";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The tool call ids of the calls the server was asked to run, so the run can tell a call the
// child answered itself (one whose arguments it could not read, say) from one of ours; any thread.
class AskedCalls {
public:
    void add(std::string id) {
        std::lock_guard lock(mutex_);
        ids_.insert(std::move(id));
    }
    bool contains(std::string_view id) const {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> ids_;
};

// What the run hands the server; moved into its state at start and never changed afterwards.
struct McpServerConfig {
    McpServerConfig(platform::crypto::Uuid run, engine::EventSender run_events,
                    platform::runtime::CancellationToken run_cancel)
        : events(std::move(run_events)), cancel(std::move(run_cancel)), run_id(run) {}

    std::optional<agent_policy::WorkspaceContext> workspace;  // none: the run has no project folder
    std::optional<agent_types::PermissionSnapshot> permissions;
    std::shared_ptr<path_rules::PathRuleDelivery> path_rules;  // none: no path-scoped rules
    std::shared_ptr<const agent_tools::ToolRegistry> registry;
    std::shared_ptr<agent_policy::PolicyEngine> policy;
    std::shared_ptr<approval::ApprovalWaiter> approvals;
    engine::EventSender events;
    platform::runtime::CancellationToken cancel;  // the run's
    platform::crypto::Uuid run_id;
    std::shared_ptr<result_budget::ResultBudget> budget;  // none: results are not bounded
    std::shared_ptr<hooks::HookRunner> hooks;             // none: the run has no hooks
    // The run's requests and tool calls under its limits: a call the limits no longer admit is
    // refused once announced. None: the run has no limits.
    std::shared_ptr<engine::RequestBudget> requests;
    // The ids the model gave its calls, for a client that sends a call without its id; none: such
    // a call gets an id of its own.
    std::shared_ptr<engine::ModelCallIds> call_ids;
    agent_types::RunMode mode = agent_types::RunMode::Agent;
    std::shared_ptr<AskedCalls> asked;  // none: not kept

    // Where the tools' blocking file work runs (the run time's blocking pool); null: inline.
    boost::asio::thread_pool* blocking_pool = nullptr;
    // The limits of one approval wait and one question; tests shorten them.
    std::chrono::steady_clock::duration approval_limit = approval::kApprovalWaitLimit;
    std::chrono::steady_clock::duration question_limit = approval::kQuestionWaitLimit;
};

// The shared state of one server: read-only apart from the question counter (inside the
// ask-user session) and the tool lock. Held by the accept loop, every connection and every call
// in flight; freed with the last of them.
struct State {
    State(platform::http::RouteToken route_token, McpServerConfig config);

    platform::http::RouteToken token;
    McpServerConfig settings;
    approval::AskUserSession ask_user;
    platform::runtime::AsyncMutex tool_lock;  // around tools that are not of class Read
    // The names "tools/list" offers (mode, untrusted and plan filters applied); a call of any
    // other registered tool is refused.
    std::set<std::string, std::less<>> offered;
};

// {"content": [{"type": "text", "text": text}], "isError": true}
nlohmann::json tool_error(std::string_view text);
// {"content": [{"type": "text", "text": <result as compact JSON>}], "isError": is_error}; bytes
// that are not UTF-8 are written as U+FFFD, so a result is never lost to its encoding.
nlohmann::json tool_result(const nlohmann::json& result, bool is_error);

// A response with the status, Content-Type "application/json" and the value as compact JSON
// (members in key order).
platform::http::ServerResponse json_response(unsigned status, const nlohmann::json& value);

nlohmann::json initialize_result(const nlohmann::json& params);
nlohmann::json tools_list_result(const State& state);

// One HTTP request of the server: the route table (path, method, body, JSON) and the JSON-RPC
// dispatch.
boost::asio::awaitable<platform::http::ServerResponse> handle(platform::http::ServerRequest request,
                                                              std::shared_ptr<State> state);

class McpServer {
public:
    // Binds 127.0.0.1 on a free port and is serving when it returns. Fails with Internal
    // "could not open the local tool bridge: {}" when the port cannot be opened.
    static mivo::Result<McpServer, agent_types::AgentError> start(boost::asio::any_io_executor executor,
                                                                  McpServerConfig config);

    // "http://127.0.0.1:{port}/m/{route token}": a secret; never log or show it.
    const std::string& url() const { return url_; }

private:
    McpServer(platform::http::Server server, std::string url) : server_(std::move(server)), url_(std::move(url)) {}
    platform::http::Server server_;  // dropping it stops the server
    std::string url_;
};

}  // namespace agent_core::mcp_server

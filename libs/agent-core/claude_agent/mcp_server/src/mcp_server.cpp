/*
 * Answers the MCP messages of one run's engine. `start` builds one shared State and gives it to
 * both the head check and the handler of a loopback HTTP server. `handle` then checks path,
 * method, body and JSON in that order and dispatches by method name to the handshake, the tool
 * list or the gateway. One function works out the offer for both the listing and the State's set
 * of names, so the gateway can refuse what the listing leaves out.
 */
#include "agent_core/mcp_server/mcp_server.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent_core/assembly/prompt_assembler.hpp"
#include "agent_core/mcp_server/gateway.hpp"
#include "platform/json/json.hpp"

namespace agent_core::mcp_server {

namespace http = platform::http;
using agent_types::RunMode;
using agent_types::ToolDefinition;
using nlohmann::json;

namespace {

// The command and terminal tools, which plan mode does not offer.
constexpr std::array<std::string_view, 7> kPlanRemoved{"run_command",  "process_start", "process_output", "process_write",
                                                       "process_stop", "process_list",  "process_close"};

// The run's offer: the mode's tools, without those that change things in an untrusted project
// and without the command tools in plan mode; sorted by name so the listing is stable.
std::vector<ToolDefinition> offered_definitions(const McpServerConfig& settings) {
    // With no registry the listing is empty, and `call_tool` finds no tool either, so a call ends
    // as an unknown tool.
    if (!settings.registry) return {};
    std::vector<ToolDefinition> tools = settings.registry->get_definitions_for_mode(settings.mode);
    // The list is edited in place. A run without a project folder skips this step.
    if (settings.workspace && !settings.workspace->trusted()) assembly::PromptAssembler::tools_for_run(tools);
    if (settings.mode == RunMode::Plan)
        std::erase_if(tools, [](const ToolDefinition& t) { return std::ranges::find(kPlanRemoved, t.name) != kPlanRemoved.end(); });
    std::ranges::sort(tools, {}, &ToolDefinition::name);
    return tools;
}

json error_body(std::string_view text) { return json{{"error", text}}; }

json rpc_result(const json& id, json result) { return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

json rpc_error(const json& id, std::int64_t code, std::string message) {
    return json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

}  // namespace

// Members are built in declaration order, so `settings` is filled before `ask_user` reads it;
// `config` is already moved from by then. `offered` is worked out once, here: a tool registered
// later is missing from it and its calls are refused.
State::State(http::RouteToken route_token, McpServerConfig config)
    : token(std::move(route_token)),
      settings(std::move(config)),
      ask_user(settings.run_id, settings.events, settings.approvals, settings.cancel, settings.question_limit) {
    for (ToolDefinition& definition : offered_definitions(settings)) offered.insert(std::move(definition.name));
}

// The result becomes a string here and is escaped again with the whole reply: {"a":1} goes out as
// "{\"a\":1}".
json tool_result(const json& result, bool is_error) {
    return json{{"content", json::array({json{{"text", platform::json::dump(result)}, {"type", "text"}}})},
                {"isError", is_error}};
}

json tool_error(std::string_view text) {
    return json{{"content", json::array({json{{"text", text}, {"type", "text"}}})}, {"isError", true}};
}

http::ServerResponse json_response(unsigned status, const json& value) {
    return http::ServerResponse::text(status, "application/json", platform::json::dump(value));
}

// A string version is echoed as the client sent it, so "2024-11-05" gets "2024-11-05" back; a
// missing version or a number gets the default.
json initialize_result(const json& params) {
    std::string version(kDefaultProtocolVersion);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) version = it->get<std::string>();
    }
    // json::object() is needed for an empty {}; a default json would be written as null.
    return json{{"capabilities", {{"tools", json::object()}}},
                {"protocolVersion", version},
                {"serverInfo", {{"name", "mivo"}, {"version", kServerVersion}}}};
}

json tools_list_result(const State& state) {
    json tools = json::array();
    for (const ToolDefinition& t : offered_definitions(state.settings))
        tools.push_back(json{{"description", t.description}, {"inputSchema", t.parametersSchema}, {"name", t.name}});
    return json{{"tools", std::move(tools)}};
}

// The endpoint is the token's path itself, nothing below it.
bool is_endpoint(std::string_view path, const State& state) {
    auto rest = http::route_rest(path, "/m/", state.token);
    // A path that does not match and one with something after the token both give false, so the
    // caller's 404 does not tell them apart.
    return rest && rest->empty();
}

// Both parameters are taken by value because the coroutine keeps them in its frame: the State must
// outlive a call that is suspended for minutes on an approval.
boost::asio::awaitable<http::ServerResponse> handle(http::ServerRequest request, std::shared_ptr<State> state) {
    if (!is_endpoint(request.path(), *state)) co_return json_response(404, error_body("not found"));
    if (request.method == "GET") co_return json_response(405, error_body("no server-push stream"));
    if (request.method != "POST") co_return json_response(405, error_body("method not allowed"));
    // Checked before parsing, so a body that was cut off is reported as too large and not as
    // invalid JSON.
    if (request.body_state != http::ServerRequest::BodyState::Complete)
        co_return json_response(413, error_body("request too large"));
    auto parsed = platform::json::parse(request.body);
    if (!parsed.has_value()) co_return json_response(400, error_body("invalid JSON"));
    json message = std::move(parsed).value();
    // A message without an id is a notification: it gets an empty 202 and is not dispatched, so a
    // "tools/call" without an id runs nothing. JSON that is not an object, such as [], ends here
    // too. An id of null counts as present and is answered.
    if (!message.is_object() || !message.contains("id")) co_return http::ServerResponse{202, {}, {}, std::nullopt};

    // Kept as JSON so the reply carries the same type: 7 stays 7 and "7" stays "7".
    const json id = message["id"];
    std::string method;
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
    // Missing params become null, which the handlers accept because they test for an object first.
    json params = message.contains("params") ? message["params"] : json();

    if (method == "initialize") co_return json_response(200, rpc_result(id, initialize_result(params)));
    if (method == "tools/list") co_return json_response(200, rpc_result(id, tools_list_result(*state)));
    if (method == "tools/call") {
        auto called = co_await call_tool(state, std::move(params));
        if (!called.has_value()) {
            RpcError error = std::move(called).error();
            // The HTTP exchange itself worked, so the status stays 200 and the failure is in the
            // JSON-RPC error.
            co_return json_response(200, rpc_error(id, error.code, std::move(error.message)));
        }
        co_return json_response(200, rpc_result(id, std::move(called).value()));
    }
    // -32601 is JSON-RPC's "method not found". A missing or non-string method also ends here, with
    // an empty name in the text.
    co_return json_response(200, rpc_error(id, -32601, fmt::format("unknown method {}", method)));
}

mivo::Result<McpServer, agent_types::AgentError> McpServer::start(boost::asio::any_io_executor executor,
                                                                  McpServerConfig config) {
    auto state = std::make_shared<State>(http::RouteToken::generate(), std::move(config));
    http::ServerSettings settings;
    settings.body_limit = kBodyLimit;
    // A stranger without the token costs no more than its head.
    settings.head_check = [state](const http::ServerRequest& head) -> std::optional<http::ServerResponse> {
        if (is_endpoint(head.path(), *state)) return std::nullopt;
        return json_response(404, error_body("not found"));
    };
    // A plain lambda that passes a copy of the pointer on, so the running coroutine does not
    // depend on the lambda's captures.
    auto handler = [state](http::ServerRequest request) { return handle(std::move(request), state); };
    auto server = http::Server::start(std::move(executor), settings, std::move(handler));
    if (!server.has_value())
        return mivo::fail(agent_types::AgentError::internal(
            fmt::format("could not open the local tool bridge: {}", server.error().detail)));
    // Built before the server is moved into the handle, while its base URL can still be read.
    std::string url = fmt::format("{}/m/{}", server->base_url(), state->token.text());
    return McpServer(std::move(server).value(), std::move(url));
}

}  // namespace agent_core::mcp_server

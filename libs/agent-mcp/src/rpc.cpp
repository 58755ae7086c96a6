/*
 * Builds the JSON-RPC messages the client sends, and sorts and unpacks the ones it receives. A
 * message with both a method and an id asks the client something and is answered through
 * answer_server_request(); one that carries the id of a pending request goes through
 * into_result(), which yields the result or an McpError. The functions keep no state: the caller
 * hands out the ids and must pass the same one to request() and is_reply_to().
 */
#include "agent_mcp/rpc.hpp"

#include <limits>

#include "agent_mcp/redact.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp::rpc {

using nlohmann::json;

json request(std::uint64_t id, std::string_view method, json params) {
    json message = json::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

json notification(std::string_view method, json params) {
    json message = json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

json initialize_params() {
    json params = json::object();
    params["capabilities"] = json::object();
    params["clientInfo"] = {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}};
    params["protocolVersion"] = std::string(kProtocolVersion);
    return params;
}

bool is_server_request(const json& message) {
    return message.is_object() && message.contains("method") && message.contains("id");
}

// A message with a method is never a reply, even when its id matches, because the server numbers
// its own requests independently.
bool is_reply_to(const json& message, std::uint64_t id) {
    if (!message.is_object() || message.contains("method"))
        return false;
    auto it = message.find("id");
    if (it == message.end())
        return false;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() == id;
    // Unsigned numbers were handled above, as this test is true for them too. The sign is checked
    // before the cast, which would turn -1 into the largest 64-bit id.
    if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == id;
    }
    return false;
}

json answer_server_request(const json& server_request) {
    // The id goes back just as it came, string or number; it stays null when the request has none.
    json id = nullptr;
    bool ping = false;
    if (server_request.is_object()) {
        if (auto it = server_request.find("id"); it != server_request.end())
            id = *it;
        if (auto it = server_request.find("method"); it != server_request.end())
            ping = it->is_string() && it->get_ref<const std::string&>() == "ping";
    }
    json answer = json::object();
    if (ping) {
        answer["result"] = json::object();
    } else {
        answer["error"] = {{"code", kMethodNotFound}, {"message", "not supported by this client"}};
    }
    answer["id"] = std::move(id);
    answer["jsonrpc"] = "2.0";
    return answer;
}

namespace {

std::int64_t error_code(const json& error) {
    if (!error.is_object())
        return kUnknownErrorCode;
    auto it = error.find("code");
    if (it == error.end())
        return kUnknownErrorCode;
    // A code above the signed maximum would not survive the cast, so it counts as unknown;
    // negative codes such as -32601 take the signed branch below.
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : kUnknownErrorCode;
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return kUnknownErrorCode;
}

std::string error_message(const json& error) {
    if (error.is_object()) {
        if (auto it = error.find("message"); it != error.end() && it->is_string())
            return it->get<std::string>();
    }
    return "unknown error";
}

}  // namespace

mivo::Result<json, McpError> into_result(json reply, std::span<const std::string> secrets) {
    if (reply.is_object()) {
        if (auto error = reply.find("error"); error != reply.end()) {
            // Secrets go before the cut: a secret split by the character limit would no longer
            // match, and its first part would stay in the message.
            const std::string redacted = config::redact_secrets(error_message(*error), secrets);
            return mivo::fail(McpError::server(error_code(*error),
                                               std::string(platform::text::take_chars(redacted, kErrorMessageChars))));
        }
        if (auto result = reply.find("result"); result != reply.end())
            return std::move(*result);
    }
    return mivo::fail(McpError::protocol("a reply had neither result nor error"));
}

std::string wire_text(const json& message) { return platform::json::dump(message); }

}  // namespace agent_mcp::rpc

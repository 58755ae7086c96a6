#pragma once
// The JSON-RPC 2.0 layer both transports and the client session share: building the messages
// the client sends, telling what arrived, turning a reply into a result, and answering what a
// server asks of the client (only "ping" is served). Messages are nlohmann::json values, whose
// objects keep their keys sorted, so `wire_text` writes every message with sorted keys.
//
// Plain functions on values: no I/O, no state; safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_mcp/error.hpp"
#include "mivo/result.hpp"

namespace agent_mcp::rpc {

inline constexpr std::int64_t kMethodNotFound = -32601;
// The code assumed when a server's error object has no usable one.
inline constexpr std::int64_t kUnknownErrorCode = -32000;
// Longest server error message kept, in characters.
inline constexpr std::size_t kErrorMessageChars = 300;

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "mivo";
inline constexpr std::string_view kClientVersion = "5.15.28";

// {"id": id, "jsonrpc": "2.0", "method": method, "params": params}
nlohmann::json request(std::uint64_t id, std::string_view method, nlohmann::json params);
// {"jsonrpc": "2.0", "method": method, "params": params}
nlohmann::json notification(std::string_view method, nlohmann::json params);

// The params of "initialize": no capabilities, the client's name and version, the protocol
// version asked for.
nlohmann::json initialize_params();

// An object with both a "method" and an "id" key, whatever their values.
bool is_server_request(const nlohmann::json& message);
// An object without "method" whose "id" is a non-negative JSON integer equal to `id`
// (7.0, "7" and -7 never match).
bool is_reply_to(const nlohmann::json& message, std::uint64_t id);
// "ping" gets an empty result; any other method (or a method that is not a text) the
// refusal -32601 "not supported by this client"; both under the request's own id (null
// when it has none).
nlohmann::json answer_server_request(const nlohmann::json& server_request);

// The reply's "result", or McpError::Server for an "error" member (which wins over
// "result"), or McpError::Protocol "a reply had neither result nor error". A server's error
// message has `secrets` removed before it is cut to 300 characters, so the start of a secret
// that straddles the cut cannot stay behind. The result is moved out of `reply` (a reply can
// carry megabytes of text).
mivo::Result<nlohmann::json, McpError> into_result(nlohmann::json reply,
                                                   std::span<const std::string> secrets = {});

// The compact JSON text of a message (sorted keys, invalid UTF-8 as U+FFFD).
std::string wire_text(const nlohmann::json& message);

}  // namespace agent_mcp::rpc

#pragma once
// The limits of MCP sessions: the record the host builds the manager with (16384 bytes,
// 20 s, 60 s, 60 s), given unchanged to every server handle and client. Tests shrink them.

#include <chrono>
#include <cstddef>

#include "agent_mcp/http.hpp"
#include "agent_mcp/stdio.hpp"

namespace agent_mcp {

struct McpOptions {
    // Bytes of a stdio server's stderr kept for error texts.
    std::size_t stderr_cap = 16384;
    // The whole connect; also the limit of "initialize" and the HTTP connect time-out.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    // Each "tools/list" request.
    std::chrono::milliseconds list_timeout = std::chrono::seconds(60);
    // One "tools/call".
    std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
    // A listing ends with what it has after this many requests or tools.
    std::size_t max_list_pages = 20;
    std::size_t max_tools = 500;
    // The transports' own limits (grace before a kill, notification limits, a test CA).
    StdioSettings stdio;
    HttpSettings http;
};

}  // namespace agent_mcp

#pragma once
// Which MCP servers a run may use, and how MCP tool names ("mcp__<server>__<tool>") map to
// servers. Pure functions; every refusal is a sentence for the user, returned as a value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_policy/workspace_policy.hpp"

namespace agent_policy::mcp {

// (server part, tool part), or nothing when `name` is no MCP tool name.
std::optional<std::pair<std::string_view, std::string_view>> split_tool_name(std::string_view name);

// A non-empty text of at most 32 characters from [a-z0-9_]; "server" when nothing is left.
std::string slugify(std::string_view text);

// An entry names a server by its display name exactly, or by any text with the same slug.
bool listed(const std::vector<std::string>& list, std::string_view slug, std::string_view display_name);

// Nothing when allowed, else the refusal sentence.
std::optional<std::string> server_name_permitted(const McpPolicy& policy, std::string_view slug,
                                                 std::string_view display_name);
// `transport`: "stdio", "https" or "http"; `origin`: "user", "project" or "plugin".
std::optional<std::string> server_permitted(const McpPolicy& policy, std::string_view slug,
                                            std::string_view display_name, std::string_view transport,
                                            std::string_view origin);

}  // namespace agent_policy::mcp

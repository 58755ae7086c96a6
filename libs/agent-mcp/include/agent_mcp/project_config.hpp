#pragma once
// The project's own MCP servers, from ".mcp.json" at the project root: read only in a trusted
// project and only through the project's path guard. Reading never trusts a server; every
// project server still needs a decision for its fingerprint. Problems become warnings (one
// text each, in the order found); nothing is written back.
//
// load_project_config reads the disk (call it where blocking is fine); the rest is pure.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_mcp/config.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "mivo/result.hpp"

namespace agent_mcp {

struct ProjectConfig {
    std::vector<McpServerConfig> servers;  // valid servers, by name (byte order)
    std::vector<std::string> warnings;
};

// Limits of the file, settings so that tests can shrink them.
struct ProjectFileLimits {
    std::size_t max_bytes = 262'144;
    std::size_t max_servers = 32;
};

namespace config {

// Nothing (and no warning) when the guard is read-only or the file cannot be opened.
ProjectConfig load_project_config(const agent_sandbox::PathGuard& guard, const ProjectFileLimits& limits = {});
ProjectConfig parse_project_config(const std::filesystem::path& project_root, std::string_view text,
                                   const ProjectFileLimits& limits = {});

// One entry of "mcpServers" as a project server (not yet validated), or the problem's text.
mivo::Result<McpServerConfig, std::string> project_entry(const std::filesystem::path& project_root,
                                                         const std::string& name, const nlohmann::json& entry);
// The string members of an object as plain values; other members are left out.
ValueMap literal_map(const nlohmann::json& object);

// "project:" + 12 hex digits of the root's hash + ":" + the name's slug.
std::string project_server_id(const std::filesystem::path& project_root, std::string_view name);

}  // namespace config
}  // namespace agent_mcp

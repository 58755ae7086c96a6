#pragma once
// WorkspacePolicy: the policy document every agent run is judged by. Built in code only (see
// presets.hpp), never read from or written to a file or the wire; an engine keeps its own copy
// for the life of its run. Some sections and fields are consulted by nobody: they are kept so
// that a built document is complete and its presets stay recognisable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_policy/schema.hpp"

namespace agent_policy {

struct FilesystemPolicy {
    // A write whose "content" text is longer than this many bytes is denied.
    std::optional<std::uint64_t> max_write_bytes;
    // A write whose path matches one is denied; a pattern with "/" is matched against the
    // whole path, any other against the file name.
    std::vector<std::string> deny_globs;
    // A write outside the workspace rates Critical instead of Forbidden.
    bool outside_workspace_critical = false;
    bool require_write_review = false;  // not consulted
};

struct CommandsPolicy {
    std::vector<std::string> deny_patterns;  // regular expressions over the command line
    std::uint32_t max_runtime_seconds = 600;  // read by the tool execution path
    bool allow_network = true;
    std::optional<std::vector<std::string>> allow_list;  // not consulted
};

struct McpPolicy {
    bool enabled = true;
    bool allow_stdio = true;
    bool allow_project_config = true;
    std::vector<std::string> transports;
    std::optional<std::vector<std::string>> allowed_servers;
    std::optional<std::vector<std::string>> blocked_servers;
    std::string approval = "once";                  // not consulted
    std::optional<std::string> managed_config_url;  // not consulted
};

struct ToolsPolicy {
    std::optional<std::vector<std::string>> deny_tools;
    std::optional<std::vector<ToolClass>> require_approval;
    // A class missing from the map starts at NeedsApproval.
    std::map<ToolClass, Decision> class_defaults;
    std::optional<std::map<ToolClass, GrantScope>> max_grant_scope;
    std::optional<std::vector<std::string>> allow_tools;  // not consulted
};

// The sections below are part of the document but consulted by nobody.
struct AgentPolicy {
    std::vector<std::string> modes;
    std::uint32_t max_parallel_helpers = 0;
    std::uint32_t max_steps = 0;
    bool allow_helpers = false;
    bool allow_background = false;
};

struct DataPolicy {
    std::string mode;
    std::optional<std::string> region;
    std::vector<bool> flags;
};

struct FlagsPolicy {
    std::vector<std::string> enabled;
    std::optional<std::vector<std::string>> disabled;
};

struct ModelsPolicy {
    std::optional<std::vector<std::string>> allowed;
    std::optional<std::vector<std::string>> blocked;
    bool local_only = false;
    bool allow_hosted = true;
};

struct UpdatePolicy {
    std::optional<std::string> pinned_version;
    std::string channel;
    bool automatic = true;
};

struct WorkspacePolicy {
    std::string name;
    FilesystemPolicy filesystem;
    CommandsPolicy commands;
    McpPolicy mcp;
    ToolsPolicy tools;
    AgentPolicy agent;
    DataPolicy telemetry;
    DataPolicy retention;
    FlagsPolicy flags;
    ModelsPolicy chat_models;
    ModelsPolicy agent_models;
    UpdatePolicy updates;
    std::optional<std::uint64_t> max_cost_micros;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::uint64_t> max_run_seconds;
    std::uint32_t policy_version = 1;
    std::uint32_t schema_version = 1;
    std::uint32_t grant_ttl_hours = 168;
};

}  // namespace agent_policy

#pragma once
// The organisation's plugin list, kept as "plugins.json" in the folder the caller names
// (<appdata>/org-plugins), and its application: required plugins are installed as managed
// user-scope plugins of the marketplace "org", and managed ones the list no longer names are
// uninstalled. Nothing here runs a plugin: hooks and MCP servers still wait for the user's
// approval and trust. No lock: callers keep to one store, clear or apply at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_instructions/marketplace_install.hpp"

namespace agent_instructions::marketplace {

struct OrgPlugin {
    PluginDetail plugin;  // flattened beside the fields below
    std::string id;
    std::optional<std::string> organization_id;
    std::optional<std::string> team_id;
    bool required = false;
    bool recommended = false;
    std::optional<std::string> updated_at;
    bool operator==(const OrgPlugin&) const = default;
};
void write_json(platform::json::JsonWriter& out, const OrgPlugin& plugin);

struct OrgPluginsPayload {
    std::vector<OrgPlugin> plugins;
    std::optional<std::string> etag;
    bool operator==(const OrgPluginsPayload&) const = default;
};
std::string to_json(const OrgPluginsPayload& payload);
const agent_types::record::Schema<OrgPluginsPayload>& record_schema(agent_types::record::Tag<OrgPluginsPayload>);

namespace org_plugins {

inline constexpr std::uint64_t kMaxFileBytes = 16'777'216;

struct Installed {
    OrgPlugin plugin;
    InstallReport report;
};
struct Updated {
    OrgPlugin plugin;
    InstallReport report;
};
struct Removed {
    std::string slug;
    std::string name;
    Removal removal;
};
struct Failed {
    std::string slug;
    std::string error;
};
using Change = std::variant<Installed, Updated, Removed, Failed>;

OrgPluginsPayload load(const std::filesystem::path& dir);
mivo::Result<void, MarketError> store(const std::filesystem::path& dir, const OrgPluginsPayload& payload);
mivo::Result<void, MarketError> clear(const std::filesystem::path& dir);
std::vector<Change> apply(const InstructionsEnv& env, const std::vector<OrgPlugin>& list);

}  // namespace org_plugins

}  // namespace agent_instructions::marketplace

namespace agent_types::record {
// The flattened form: the entry's own keys, and the plugin record's keys beside them.
template <>
struct Codec<agent_instructions::marketplace::OrgPlugin> {
    static Status read(const Node& n, agent_instructions::marketplace::OrgPlugin& out);
};
}  // namespace agent_types::record

#pragma once
// Installing a plugin record into the user folder or a trusted project's ".mivo" folder, the
// registry of what each installation wrote ("marketplace/installed.json" in the user folder),
// and removing exactly that again.
//
// Every file is written and removed beneath the base folder's fd: no link inside the base is
// followed (a link in the way of a write is a FileError; removal unlinks a link itself and
// never recurses through one), and each file is replaced atomically. A registry that cannot be
// read counts as empty, and is first moved aside (".corrupt-<secs>") so the next save cannot
// overwrite the records in it. No lock inside: callers serialise changes of the registry.
// Synchronous file work on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_instructions/files.hpp"
#include "agent_instructions/marketplace_plugin.hpp"
#include "mivo/result.hpp"

namespace agent_instructions::marketplace {

enum class InstallScope : std::uint8_t { User, Project };
std::string_view scope_text(InstallScope scope);

struct InstalledPlugin {
    std::string marketplace;
    std::string slug;
    std::string name;
    std::string version;
    InstallScope scope = InstallScope::User;
    std::optional<std::string> project_root;
    std::vector<std::string> skills;
    std::vector<std::string> rules;
    std::vector<std::string> commands;
    std::vector<std::string> hooks;
    std::uint64_t hook_count = 0;
    std::vector<std::string> mcp_servers;
    bool managed = false;
    bool operator==(const InstalledPlugin&) const = default;
};

struct InstallReport {
    std::vector<std::string> installed_skills;
    std::vector<std::string> installed_rules;
    std::vector<std::string> installed_commands;
    std::uint64_t installed_hooks = 0;
    std::vector<std::string> hook_files;
    std::vector<std::string> installed_mcp;
    std::vector<std::string> mcp_ids;
    std::vector<std::string> stale_mcp_ids;
    std::vector<std::string> stale_hook_files;
    std::vector<std::string> skipped;
    std::uint64_t unsupported = 0;
    bool updated = false;
};
std::string to_json(const InstallReport& report);

struct Removal {
    std::vector<std::string> mcp_ids;     // no remaining installation lists them
    std::vector<std::string> hook_files;  // full paths
    std::uint64_t removed_count = 0;
};

// ---- Registry ----

mivo::Result<std::filesystem::path, MarketError> registry_path(const InstructionsEnv& env);
mivo::Result<std::vector<InstalledPlugin>, MarketError> load_registry(const InstructionsEnv& env);
mivo::Result<void, MarketError> save_registry(const InstructionsEnv& env, const std::vector<InstalledPlugin>& records);
// The "marketplace_installed" reply: a compact array of the records.
std::string to_json(const std::vector<InstalledPlugin>& records);
void write_json(platform::json::JsonWriter& out, const InstalledPlugin& record);

const agent_types::record::EnumSpec<InstallScope>& enum_spec(agent_types::record::Tag<InstallScope>);
const agent_types::record::Schema<InstalledPlugin>& record_schema(agent_types::record::Tag<InstalledPlugin>);

// ---- Installer ----

struct HookText {
    std::optional<std::string> text;  // none: no hook file
    std::uint64_t entries = 0;
    std::uint64_t unsupported = 0;
};

mivo::Result<std::filesystem::path, MarketError> base_for(const InstructionsEnv& env, InstallScope scope);
mivo::Result<InstallReport, MarketError> install_plugin_with(const InstructionsEnv& env, std::string_view marketplace,
                                                             const PluginDetail& plugin, InstallScope scope,
                                                             bool managed);
mivo::Result<Removal, MarketError> uninstall_plugin_full(const InstructionsEnv& env, std::string_view marketplace,
                                                         std::string_view slug, InstallScope scope,
                                                         const std::optional<std::string>& project);
// Deletes what the record names below `base`, only where the name is harmless; the count deleted.
std::uint64_t remove_recorded(const std::filesystem::path& base, const InstalledPlugin& record);
std::vector<std::string> hook_paths(const std::filesystem::path& base, const std::vector<std::string>& names);
mivo::Result<HookText, MarketError> hook_file_text(const PluginDetail& plugin);
std::string hook_file_name(std::string_view marketplace, std::string_view slug);
std::string command_rel(std::string_view name);
std::string rule_text(const PluginRule& rule);
std::string sanitize(std::string_view text);

}  // namespace agent_instructions::marketplace

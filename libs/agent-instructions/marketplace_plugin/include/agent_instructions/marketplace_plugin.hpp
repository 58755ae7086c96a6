#pragma once
// Plugins in the ".claude-plugin" layout: the plugin record `PluginDetail` with its one JSON
// form (written compact in declaration order; read by agent_types::record, also positionally
// and embedded in another record), the marketplace error, and the plugin folder reader.
//
// read_plugin() never fails and never follows a link inside the plugin folder: every file is
// opened beneath the folder's fd (no link anywhere in the path, non-blocking, fstat'ed regular,
// within its cap) and kept only when it is UTF-8 without a NUL. A skill folder that is a link
// counts only when it resolves inside the plugin folder. Synchronous, no state, no cache.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/record.hpp"
#include "platform/json/json.hpp"

namespace agent_instructions::marketplace {

// ---- Errors ----

struct MarketError {
    enum class Kind : std::uint8_t {
        NoHome, NoProject, UntrustedProject, NothingToAdd, NotAdded, PluginInvalid, FreeText, MarketplaceExists,
        FileError
    };
    Kind kind = Kind::FileError;
    std::string text;  // PluginInvalid, FreeText, FileError

    static MarketError free_text(std::string text) { return {Kind::FreeText, std::move(text)}; }
    static MarketError file_error(std::string text) { return {Kind::FileError, std::move(text)}; }
    static MarketError invalid(std::string text) { return {Kind::PluginInvalid, std::move(text)}; }
};
// The sentence shown to the user ("That plugin is not added.", "Could not use the files: {}").
std::string message(const MarketError& error);

// ---- The record ----

struct PluginSkill {
    std::string name;
    std::string description;
    std::map<std::string, std::string> files;  // relative path -> text
    bool operator==(const PluginSkill&) const = default;
};

struct PluginRule {
    std::string name;
    std::string content;
    std::vector<std::string> paths;
    bool operator==(const PluginRule&) const = default;
};

struct PluginCommand {
    std::string name;
    std::string content;
    bool operator==(const PluginCommand&) const = default;
};

struct PluginMcpServer {
    std::string name;
    std::string transport;  // "stdio" or "http" from the reader
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::map<std::string, std::string> env;
    std::vector<std::string> secret_env_names;
    std::vector<std::string> header_names;
    bool operator==(const PluginMcpServer&) const = default;
};

struct PluginItem {
    std::string name;
    std::string description;
    bool operator==(const PluginItem&) const = default;
};

struct PluginExtras {
    std::vector<PluginItem> mcps;
    std::vector<PluginItem> subagents;
    std::vector<PluginItem> commands;
    std::vector<PluginItem> hooks;
    bool operator==(const PluginExtras&) const = default;
};

struct PluginSummary;

struct PluginDetail {
    std::string slug;
    std::string name;
    std::string description;
    std::string category;
    std::optional<std::string> author;
    std::string version;
    std::optional<std::string> homepage_url;
    std::optional<std::string> icon_url;
    bool is_featured = false;
    std::vector<PluginSkill> skills;
    std::vector<PluginRule> rules;
    std::vector<PluginCommand> commands;
    std::vector<PluginMcpServer> mcp_servers;
    std::map<std::string, nlohmann::json> hooks;  // by event name
    PluginExtras extras;

    PluginSummary summary() const;
    // MCP servers, or a hook of one of the four events: code that would run on this machine.
    bool has_code() const;
    bool operator==(const PluginDetail&) const = default;
};

struct PluginSummary {
    std::string slug;
    std::string name;
    std::string description;
    std::string category;
    std::optional<std::string> author;
    std::string version;
    std::optional<std::string> homepage_url;
    std::optional<std::string> icon_url;
    bool is_featured = false;
    std::vector<PluginItem> skills;
    std::vector<PluginItem> rules;
    PluginExtras extras;
};

// The four events a plugin's hooks may use, in ascending order.
inline constexpr std::string_view kHookEvents[] = {"PostToolUse", "PreToolUse", "RunEnd", "RunStart"};
bool supported_hook_event(std::string_view name);

// Writing: compact, declaration order, null for an absent optional text.
void write_json(platform::json::JsonWriter& out, const PluginDetail& plugin);
// The fifteen members alone, into an object the caller has opened.
void write_members(platform::json::JsonWriter& out, const PluginDetail& plugin);
void write_json(platform::json::JsonWriter& out, const PluginSummary& summary);
std::string to_json(const PluginDetail& plugin);
std::string to_json(const PluginSummary& summary);

// Reading (agent_types::record::read_json<PluginDetail> / read_json_text<PluginDetail>).
const agent_types::record::Schema<PluginSkill>& record_schema(agent_types::record::Tag<PluginSkill>);
const agent_types::record::Schema<PluginRule>& record_schema(agent_types::record::Tag<PluginRule>);
const agent_types::record::Schema<PluginCommand>& record_schema(agent_types::record::Tag<PluginCommand>);
const agent_types::record::Schema<PluginMcpServer>& record_schema(agent_types::record::Tag<PluginMcpServer>);
const agent_types::record::Schema<PluginItem>& record_schema(agent_types::record::Tag<PluginItem>);
const agent_types::record::Schema<PluginExtras>& record_schema(agent_types::record::Tag<PluginExtras>);
const agent_types::record::Schema<PluginDetail>& record_schema(agent_types::record::Tag<PluginDetail>);
// The plugin's members of an embedding object (the others left alone), by the same rules.
agent_types::record::Status read_members(const agent_types::record::Node& object, PluginDetail& out);
// The fifteen keys of the embedded form.
bool is_plugin_key(std::string_view key);

// ---- The folder reader ----

inline constexpr std::size_t kMaxJsonFileBytes = 1'048'576;
inline constexpr std::size_t kMaxSkillFileBytes = 102'400;
inline constexpr std::size_t kMaxRuleBytes = 40'960;
inline constexpr std::size_t kMaxSkills = 30;
inline constexpr std::size_t kMaxSkillFiles = 100;
inline constexpr std::size_t kMaxRules = 20;
inline constexpr std::size_t kMaxListed = 50;  // commands, agents, MCP entries, hook keys

// The plugin in `folder`, with the marketplace's entry for it when there is one; none when
// the folder is not a usable plugin.
std::optional<PluginDetail> read_plugin(const std::filesystem::path& folder, const nlohmann::json* entry = nullptr);

// The name (ASCII letters lower-cased) holds "token", "secret", "key", "password", "passwd",
// "credential", "auth", "cookie" or "bearer": an environment variable or header whose value
// is kept out of plain records and views.
bool looks_secret(std::string_view name);
// 1 to 200 bytes, each ":"-separated part a valid command segment (an empty part fails).
bool valid_command_name(std::string_view name);
// Whether `path`'s components begin with all of `root`'s (both canonical).
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path);
// A relative path made harmless: "./a//b/" gives "a/b"; empty, absolute, a backslash, a ".."
// component, or nothing left gives none.
std::optional<std::string> safe_relative(std::string_view text);

}  // namespace agent_instructions::marketplace

namespace agent_instructions::marketplace {

// A stored list ("installed.json", "sources.json", "plugins.json") that exists but cannot be
// read is moved to "{name}.corrupt-{unix seconds}" with one line on stderr, so that the next
// save, which starts from an empty list, cannot overwrite the records it holds.
void set_aside_unreadable(const std::filesystem::path& file);

}  // namespace agent_instructions::marketplace

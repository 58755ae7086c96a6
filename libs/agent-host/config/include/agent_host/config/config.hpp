#pragma once
// What the host is started with: HostConfig (API address, version, platform, build commit and
// channel), the API address rule, and where the two external engine programs are found.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_types/record.hpp"

namespace agent_host {

struct HostConfig {
    std::string agent_api_url;
    std::string app_version = "5.15.28";
    std::string platform = "linux";
    std::string build_commit = "unknown";
    std::string channel = "dev";
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// std::getenv, for the places that read the process environment.
std::optional<std::string> process_env(const char* name);

namespace config {

// VITE_MIVO_AGENT_API_URL, MIVO_AGENT_API_URL, then the two defaults: the first not blank wins,
// trimmed; none gives plain http on the loopback port 3001. Trailing "/" and one "/agent/v1"
// ending are removed.
std::string agent_api_url(const std::optional<std::string>& first_default,
                          const std::optional<std::string>& second_default, const EnvLookup& lookup = process_env);

}  // namespace config

// An installable external engine program.
enum class EngineKind : std::uint8_t { Codex, ClaudeAgent };
const agent_types::record::EnumSpec<EngineKind>& enum_spec(agent_types::record::Tag<EngineKind>);
// "codex" or "claude-code", or {"claude-code": null}.
mivo::Result<EngineKind, agent_types::record::ReadError> read_engine_kind(const nlohmann::json& value);

namespace engines {

std::filesystem::path install_path(const std::filesystem::path& data_dir, EngineKind engine);

// Where a program is looked for, in order: the variable (when set, its file and nothing
// beside the running program), else the file beside the running program, then the install
// path. The page shows these to say how to point at a program.
struct Search {
    std::string variable;                       // "MIVO_CODEX_BIN" or "MIVO_CLAUDE_AGENT_BIN"
    std::optional<std::string> variable_value;  // as set at start; none when unset
    std::optional<std::filesystem::path> beside;  // the name beside the running program
    std::filesystem::path install_path;
};
Search search(const std::filesystem::path& data_dir, EngineKind engine, const EnvLookup& lookup = process_env);
// The first place of `where` that holds a regular file.
std::optional<std::filesystem::path> resolve(const Search& where);
// The variable's value when set (a regular file, else none, and the program's folder is not
// searched); unset: the file beside the running program when it exists.
std::optional<std::filesystem::path> resolve_bundled_binary(const char* variable, std::string_view file_name,
                                                            const EnvLookup& lookup = process_env);
std::optional<std::filesystem::path> resolve_codex_binary(const std::filesystem::path& data_dir,
                                                          const EnvLookup& lookup = process_env);
std::optional<std::filesystem::path> resolve_claude_agent_binary(const std::filesystem::path& data_dir,
                                                                 const EnvLookup& lookup = process_env);

}  // namespace engines

}  // namespace agent_host

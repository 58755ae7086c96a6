#pragma once
// What is fixed before a Codex app-server child starts: its private run folder (CODEX_HOME) with
// the one-model catalog and the configuration that names the run's endpoints, the command-line
// overrides, the environment, and the small functions that shape run errors.
//
// Nothing secret reaches the command line (any user of the machine can read it): the model
// shim's and the tool server's URLs carry their route tokens, so they go to the 0600
// "config.toml" of the 0700 run folder, which the run removes once Codex's session has opened
// (Codex's commands see the run folder); every other setting stays a "-c" override.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/codex/client.hpp"
#include "agent_sandbox/service_process.hpp"
#include "agent_sandbox/spill_file.hpp"
#include "agent_types/errors.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_core::codex {

// The MCP server name of the program's own tool server (as the mapper knows it).
inline constexpr std::string_view kToolServerName = "mivo";
inline constexpr std::uint32_t kDefaultContextWindow = 200000;
// The key Codex sends to the shim; no credential (the shim adds the real authorisation).
inline constexpr std::string_view kPlaceholderKey = "mivo-shim";
inline constexpr std::string_view kApplyPatchHint =
    "\n\nMake focused edits with the apply_patch tool rather than rewriting whole files.";

// The private folder of one run: "<runs>/<run id>" (0700) with "catalog.json", "config.toml"
// (0600, created new) and "workspace". Dropping it removes the folder.
class RunHome {
public:
    static mivo::Result<RunHome, agent_types::AgentError> create(const std::filesystem::path& runs_root,
                                                                 const platform::crypto::Uuid& run_id,
                                                                 std::string_view model,
                                                                 std::optional<std::uint32_t> context_window);
    // Writes "config.toml" with the endpoints of the run (once, after they have started).
    mivo::Result<void, agent_types::AgentError> write_config(std::string_view shim_url,
                                                             std::optional<std::string_view> tool_server_url) const;

    // Codex's rules for its own commands: "rules/mivo.rules" (see exec_rules).
    mivo::Result<void, agent_types::AgentError> write_rules() const;
    // "bin/codex-linux-sandbox", a link to Codex's multi-command program: Codex starts its
    // sandbox helper by that name from the search path for some commands (those on a terminal).
    // Nothing is made when the program is not known (see multi_command_program); false then.
    bool link_sandbox_helper(const std::filesystem::path& program) const;

    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path catalog() const { return folder() / "catalog.json"; }
    std::filesystem::path config() const { return folder() / "config.toml"; }
    std::filesystem::path workspace() const { return folder() / "workspace"; }
    std::filesystem::path helpers() const { return folder() / "bin"; }

private:
    explicit RunHome(std::filesystem::path folder) : folder_(std::move(folder)) {}
    agent_sandbox::PrivateDir folder_;
};

// {"models":[one entry]} for the run's model.
nlohmann::json catalog_json(std::string_view model, std::string_view base_instructions,
                            std::optional<std::uint32_t> context_window);
// The text in double quotes with JSON-style escapes; every control character (U+007F too) escaped.
std::string toml_string(std::string_view text);
// The overrides that hold no secret, each after its own "-c".
std::vector<std::string> config_args(const std::filesystem::path& catalog, std::string_view model,
                                     bool with_tool_server);
// The lines of "config.toml": the model provider with the shim's URL and, when given, the tool server.
std::string config_toml(std::string_view shim_url, std::optional<std::string_view> tool_server_url);
// The child's environment: the run folder as CODEX_HOME and, when given, `helpers` first on
// the search path.
agent_sandbox::EnvPairs child_env(const std::filesystem::path& run_folder,
                                  const std::optional<std::filesystem::path>& helpers = std::nullopt);
// Codex's multi-command program behind `program`: the program itself when it is an executable
// (not a script), else "codex" beside it when that one is (the launcher the install lays out).
std::optional<std::filesystem::path> multi_command_program(const std::filesystem::path& program);
// Rules that make Codex ask before the commands it would otherwise run unasked as known to be
// safe (ls, cat, git status, ...), so every command of its own is put to the run's hooks,
// policy and user, as the other engines' commands are.
std::string exec_rules();
// "accept" for the tool-call elicitation of the program's own tool server, else "decline".
std::string_view elicitation_action(const nlohmann::json& params);
// Internal "Codex could not {step}: {error}" and, when the child said anything on its standard
// error, " ({that, trimmed and clipped to 400 characters})".
agent_types::AgentError rpc_error(std::string_view step, const RpcError& error, std::string_view stderr_tail);

// The 36 feature switches turned off for every run.
extern const std::vector<std::string_view> kDisabledFeatures;

}  // namespace agent_core::codex

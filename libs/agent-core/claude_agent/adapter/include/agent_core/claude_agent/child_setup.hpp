#pragma once
// What is fixed before a Claude Agent child starts: its private run folder, command line,
// environment, system prompt, user turn and the one stream-json line it reads. Pure functions
// apart from RunHome, which owns the run folder.
//
// Nothing private reaches the command line (any user of the machine can read it): the turn
// goes on standard input as one stream-json line, the system prompt in a 0600 file, and the
// tool server's URL (with its route token) in the 0600 "mcp.json" of the 0700 run folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_sandbox/service_process.hpp"
#include "agent_sandbox/spill_file.hpp"
#include "agent_types/errors.hpp"
#include "agent_types/requests.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_core::claude_agent {

// The private folder of one run: "<runs>/<run id>" (0700) with "claude-home" (0700), "mcp.json"
// and "system-prompt.md" (0600, created new). Dropping it removes the folder.
class RunHome {
public:
    static mivo::Result<RunHome, agent_types::AgentError> create(const std::filesystem::path& runs_root,
                                                                 const platform::crypto::Uuid& run_id,
                                                                 std::string_view tool_server_url,
                                                                 std::string_view system_prompt);

    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path mcp_config() const { return folder() / "mcp.json"; }
    std::filesystem::path system_prompt_file() const { return folder() / "system-prompt.md"; }
    std::filesystem::path claude_home() const { return folder() / "claude-home"; }
    // "workspace" inside the folder: the working folder of a run without a project.
    mivo::Result<std::filesystem::path, agent_types::AgentError> scratch() const;

private:
    explicit RunHome(std::filesystem::path folder) : folder_(std::move(folder)) {}
    agent_sandbox::PrivateDir folder_;
};

// {"mcpServers":{"mivo":{"type":"http","url":URL}}}
std::string mcp_config_text(std::string_view tool_server_url);

std::vector<std::string> cli_args(std::string_view model, const std::filesystem::path& mcp_config,
                                  const std::filesystem::path& system_prompt_file);

// The placeholder the child sends as its credential; the relay drops it.
inline constexpr std::string_view kPlaceholderToken = "mivo-relay";

agent_sandbox::EnvPairs child_env(const std::filesystem::path& claude_home, std::string_view relay_url,
                                  std::optional<std::string_view> model);
std::optional<std::pair<std::string, std::string>> effort_env(const agent_types::RunRequest& request);

std::string system_prompt_for(const agent_types::RunRequest& request, bool process_tools, bool remember, bool ask_user);
std::string turn_prompt(std::string_view prompt, const std::vector<agent_types::HistoryMessage>& history,
                        const std::vector<agent_types::Attachment>& attachments);
// The user turn as one stream-json line: the text block, then each image attachment.
std::string user_message_line(std::string_view turn_text, const std::vector<agent_types::Attachment>& attachments);

// The first `count` characters and "…" when the text is longer; else the text.
std::string clip(std::string_view text, std::size_t count);

// Every occurrence of each token replaced with "…": the child's text may quote a URL it was given.
std::string redacted(std::string text, const std::vector<std::string>& tokens);

}  // namespace agent_core::claude_agent

#pragma once
// What Codex is told in a run: the thread's base and developer instructions (by mode and by
// which of the program's tools are offered) and the turn, with the earlier conversation folded
// into its text (every run starts a new thread). Pure functions of the request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/requests.hpp"

namespace agent_core::codex {

struct DeveloperNotes {
    bool process = false;   // the terminal tools are offered
    bool remember = false;  // the remember tool is offered
    bool ask_user = false;  // the ask_user tool is offered
    bool images = false;    // the generate_image tool is offered
};

// The shared base text and the apply_patch hint, then the accepted plan when the request has one.
std::string base_instructions(const agent_types::RunRequest& request);
std::string developer_instructions(const agent_types::RunRequest& request, DeveloperNotes notes);
// The earlier conversation, the prompt and the text attachments (as the Claude Agent turn is made).
std::string turn_text(std::string_view prompt, const std::vector<agent_types::HistoryMessage>& history,
                      const std::vector<agent_types::Attachment>& attachments);
// [{"text","type":"text"}, then {"type":"image","url":"data:..."} per image attachment with data].
nlohmann::json turn_input(std::string_view prompt, const std::vector<agent_types::HistoryMessage>& history,
                          const std::vector<agent_types::Attachment>& attachments);
std::optional<std::string> turn_effort(const agent_types::RunRequest& request);
nlohmann::json turn_start_params(std::string_view thread_id, nlohmann::json input, std::optional<std::string> effort);

}  // namespace agent_core::codex

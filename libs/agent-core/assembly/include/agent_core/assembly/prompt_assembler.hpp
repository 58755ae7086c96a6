#pragma once
// PromptAssembler: the built-in engine's system prompt for one run, built fresh from the run
// request, the run's workspace, the exact tool list offered to the model and the compact
// local-model flag; and the filter that takes the write and command tools away from an
// untrusted workspace. Sections depend on the mode, the trust, the tools (whole, case-
// sensitive names) and the request's plan, live plan and notes. Never fails.
//
// The project overview is the one input read from outside: the assembler asks the overview
// source given at construction (the code index's summary of the root); none means no overview.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_policy/engine.hpp"
#include "agent_types/requests.hpp"
#include "agent_types/tool_definition.hpp"

namespace agent_core::assembly {

using OverviewSource = std::function<std::string(const std::filesystem::path& root)>;

class PromptAssembler {
public:
    explicit PromptAssembler(OverviewSource overview = {}) : overview_(std::move(overview)) {}

    std::string system_prompt_for(const agent_types::RunRequest& request, const std::optional<agent_policy::WorkspaceContext>& workspace,
                                  const std::vector<agent_types::ToolDefinition>& tools, bool compact_local) const;

    // Removes, in place and in order, the tools that write, run commands or make images.
    static void tools_for_run(std::vector<agent_types::ToolDefinition>& tools);

private:
    OverviewSource overview_;
};

// "chat (conversation only)", ...
std::string_view mode_description(agent_types::RunMode mode);
// "Chat", "Ask", "Plan", "Agent", "Build".
std::string_view mode_display_name(agent_types::RunMode mode);

}  // namespace agent_core::assembly

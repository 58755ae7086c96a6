#pragma once
// The sections carried into every run's instructions so that they survive compaction: the
// live plan, the saved progress notes and the convention for ending an answer; and the
// instructions for the model that writes a compaction summary. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/requests.hpp"

namespace agent_core::assembly {

inline constexpr std::size_t kLivePlanBudget = 3615;
inline constexpr std::size_t kNotesBudget = 8000;

// Live plan, progress notes, then (except in plan mode) "## Ending your answer".
std::string carry_sections(const agent_types::RunRequest& request);
std::string live_plan_section(const std::optional<std::vector<agent_types::LivePlanStep>>& steps);
std::string progress_notes_section(const std::vector<std::string>& notes);
// White space collapsed to single spaces, cut to `limit` characters with a final "…".
std::string clip(std::string_view text, std::size_t limit);
std::string compaction_instructions(const std::optional<std::vector<agent_types::LivePlanStep>>& steps,
                                    const std::vector<std::string>& notes);

}  // namespace agent_core::assembly

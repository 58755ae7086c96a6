#pragma once
// The fixed texts of the system prompt that several engines share: the opening base text of
// the built-in and Claude Agent system prompts and the Codex base instructions, and the mode
// and tool notes each engine adds.

#include <string_view>

namespace agent_core::assembly {

// Nine paragraphs joined by blank lines, no trailing newline.
extern const std::string_view kBaseText;
// Plan mode's text, no trailing newline.
extern const std::string_view kPlanningText;
extern const std::string_view kPlanQuestionText;
extern const std::string_view kProcessToolsText;
extern const std::string_view kRememberText;
extern const std::string_view kAskUserText;
extern const std::string_view kImagesText;
extern const std::string_view kHelpersText;
// The accepted-plan paragraph (after the "Current step" line), ending with a blank line.
extern const std::string_view kAcceptedPlanText;
// The "## Ending your answer" section, ending with a blank line.
extern const std::string_view kEndingYourAnswer;
// The compaction instructions before the carried plan and notes, no trailing newline.
extern const std::string_view kCompactionText;

}  // namespace agent_core::assembly

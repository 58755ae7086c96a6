#pragma once
// progress_note: a short note the engine keeps with the conversation and shows the agent
// again in later runs. The tool only checks the note and answers a fresh id; the engines'
// bridges read the same input with parse_note when they report the note.

#include <string>

#include <nlohmann/json.hpp>

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools {

namespace notes {

inline constexpr std::size_t kMaxNoteChars = 600;

struct Note {
    std::string kind;  // "goal", "decision", "learned" (the default) or "todo"
    std::string text;  // trimmed
    friend bool operator==(const Note&, const Note&) = default;
};

// The note of a progress_note input, or the message that refuses it.
mivo::Result<Note, std::string> parse_note(const nlohmann::json& input);

}  // namespace notes

class ProgressNoteTool final : public BuiltinTool {
public:
    ProgressNoteTool() : BuiltinTool("progress_note") {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;
};

// update_plan: checks the plan it is given and echoes it with counts; the user interface
// builds its checklist from these calls. Keeps no state.
class UpdatePlanTool final : public BuiltinTool {
public:
    UpdatePlanTool() : BuiltinTool("update_plan") {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;
};

}  // namespace agent_tools

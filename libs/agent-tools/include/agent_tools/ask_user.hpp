#pragma once
// ask_user: up to four short multiple-choice questions for the user. Asking needs the run's
// question session, which only an engine has; the engines read the input with
// parse_questions, announce the questions and wait. The tool's own execute runs only where
// no engine handles the call: it checks the input the same way and then refuses.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/builtin_metadata.hpp"
#include "agent_types/questions.hpp"

namespace agent_tools {

namespace ask_user {

inline constexpr std::size_t kMaxQuestions = 4;
inline constexpr std::size_t kMaxOptions = 4;
inline constexpr std::size_t kMinOptions = 2;

// The questions of an ask_user input, texts trimmed and cut to their limits, or the message
// of the first thing refused.
mivo::Result<std::vector<agent_types::UserQuestion>, std::string> parse_questions(const nlohmann::json& input);

}  // namespace ask_user

class AskUserTool final : public BuiltinTool {
public:
    AskUserTool() : BuiltinTool("ask_user") {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;
};

}  // namespace agent_tools

#pragma once
// Structured questions an agent puts to the user, the user's answers, how such a request
// ends, and validate_answers, the one check every answer set passes before it is handed
// back to the waiting agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/record.hpp"
#include "platform/json/json.hpp"

namespace agent_types {

struct UserQuestionOption {
    std::string label;  // also the value answers carry
    std::optional<std::string> description;
    bool recommended = false;

    bool operator==(const UserQuestionOption&) const = default;
};

struct UserQuestion {
    std::string header;  // short title; answers are matched to questions by it
    std::string question;
    std::vector<UserQuestionOption> options;
    bool multiSelect = false;

    bool operator==(const UserQuestion&) const = default;
};

struct AnswerPayload {
    std::string header;
    std::vector<std::string> selected;  // chosen labels, in the order given
    std::optional<std::string> other;   // free text

    bool operator==(const AnswerPayload&) const = default;
};

enum class UserInputStatus : std::uint8_t { Answered, Skipped, TimedOut, Cancelled };

// "answered", "skipped", "timed_out", "cancelled".
std::string_view to_string(UserInputStatus status);

// {"header","question","options","multiSelect"}; options {"label","description"?,"recommended"}.
void write_json(platform::json::JsonWriter& w, const UserQuestion& question);
void write_json(platform::json::JsonWriter& w, const UserQuestionOption& option);

// The answer reader: an object ("header" required; "selected" an array of strings, empty
// when missing; "other" a string or null) or an array of one to three of those values.
const record::Schema<AnswerPayload>& record_schema(record::Tag<AnswerPayload>);
// From an already parsed value (a repeated key has kept its last value).
mivo::Result<AnswerPayload, record::ReadError> read_answer(const nlohmann::json& value);
mivo::Result<std::vector<AnswerPayload>, record::ReadError> read_answers(const nlohmann::json& value);
// From JSON text: a list of answers (a JSON array of answer values); a key repeated within an
// answer is refused.
mivo::Result<std::vector<AnswerPayload>, record::ReadError> read_answers_text(std::string_view text);

inline constexpr std::size_t kMaxFreeTextChars = 2000;

// Checks `answers` against `questions`: one answer per question in question order, known
// labels only (an unknown one is dropped when free text is given), no label twice, not more
// than the options, one choice unless multi-select, and some answer. Returns the cleaned
// answers (free text trimmed, absent when empty) or the first failure's message.
mivo::Result<std::vector<AnswerPayload>, std::string> validate_answers(const std::vector<UserQuestion>& questions,
                                                                       const std::vector<AnswerPayload>& answers);

}  // namespace agent_types

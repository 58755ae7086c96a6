/*
 * Reads answers to user questions from JSON and checks them against the questions asked. The read
 * functions go through the AnswerPayload schema and settle only the shape of the data;
 * validate_answers then compares the answers with their questions by position and returns a
 * cleaned copy. Call it after reading, since reading knows nothing of the options offered. The
 * write_json overloads send questions and options the other way, through the templates in
 * json_out.hpp.
 */
#include "agent_types/questions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json_out.hpp"
#include "platform/text/utf8.hpp"

namespace agent_types {

std::string_view to_string(UserInputStatus status) {
    switch (status) {
        case UserInputStatus::Answered: return "answered";
        case UserInputStatus::Skipped: return "skipped";
        case UserInputStatus::TimedOut: return "timed_out";
        case UserInputStatus::Cancelled: return "cancelled";
    }
    return "answered";
}

void write_json(platform::json::JsonWriter& w, const UserQuestion& question) { out::value(w, question); }
void write_json(platform::json::JsonWriter& w, const UserQuestionOption& option) { out::value(w, option); }

const record::Schema<AnswerPayload>& record_schema(record::Tag<AnswerPayload>) {
    static const auto schema = record::Schema<AnswerPayload>("AnswerPayload", 1)
                                   .required("header", &AnswerPayload::header)
                                   .field("selected", &AnswerPayload::selected)
                                   .field("other", &AnswerPayload::other);
    return schema;
}

mivo::Result<AnswerPayload, record::ReadError> read_answer(const nlohmann::json& value) {
    return record::read_json<AnswerPayload>(value);
}

mivo::Result<std::vector<AnswerPayload>, record::ReadError> read_answers(const nlohmann::json& value) {
    return record::read_json<std::vector<AnswerPayload>>(value);
}

mivo::Result<std::vector<AnswerPayload>, record::ReadError> read_answers_text(std::string_view text) {
    return record::read_json_text<std::vector<AnswerPayload>>(text);
}

// Pairs answers[i] with questions[i], stops at the first failure and leaves both inputs unchanged.
// The result has one entry per question in the same order; two empty lists give an empty result.
mivo::Result<std::vector<AnswerPayload>, std::string> validate_answers(const std::vector<UserQuestion>& questions,
                                                                       const std::vector<AnswerPayload>& answers) {
    if (answers.size() != questions.size())
        return mivo::fail(fmt::format("expected {} answers, got {}", questions.size(), answers.size()));
    std::vector<AnswerPayload> cleaned;
    cleaned.reserve(answers.size());
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const UserQuestion& q = questions[i];
        const AnswerPayload& a = answers[i];
        if (a.header != q.header)
            return mivo::fail(fmt::format("answer for \"{}\" is out of order or unknown; expected \"{}\"", a.header,
                                          q.header));

        // Worked out before the selections, because free text decides below whether an unknown
        // label is dropped or refused. Text that is blank after trimming counts as absent.
        std::optional<std::string> free_text;
        if (a.other) {
            const std::string_view trimmed = platform::text::trim(*a.other);
            if (!trimmed.empty()) {
                // The limit applies to the trimmed text, so outer whitespace doesn't count against
                // it.
                if (platform::text::char_count(trimmed) > kMaxFreeTextChars)
                    return mivo::fail(
                        fmt::format("free text for \"{}\" is over {} characters", q.header, kMaxFreeTextChars));
                free_text = std::string(trimmed);
            }
        }

        std::vector<std::string> accepted;
        for (const std::string& label : a.selected) {
            if (std::find(accepted.begin(), accepted.end(), label) != accepted.end())
                return mivo::fail(fmt::format("\"{}\" is selected twice for \"{}\"", label, q.header));
            const bool known = std::any_of(q.options.begin(), q.options.end(),
                                           [&](const UserQuestionOption& o) { return o.label == label; });
            // With options A and B, selected A and Z and other " hi ", accepted becomes A, free
            // text becomes "hi", and Z is dropped. Without free text the same Z fails the whole
            // call.
            if (known)
                accepted.push_back(label);
            else if (!free_text)
                return mivo::fail(fmt::format("\"{}\" is not an option of \"{}\"", label, q.header));
        }
        if (accepted.size() > q.options.size())
            return mivo::fail(fmt::format("too many selections for \"{}\"", q.header));
        // Free text isn't counted here, so a single-choice question may carry one option plus free
        // text.
        if (accepted.size() >= 2 && !q.multiSelect)
            return mivo::fail(fmt::format("\"{}\" takes a single choice", q.header));
        if (accepted.empty() && !free_text) return mivo::fail(fmt::format("no answer for \"{}\"", q.header));

        cleaned.push_back(AnswerPayload{a.header, std::move(accepted), std::move(free_text)});
    }
    return cleaned;
}

}  // namespace agent_types

/*
 * Turns the JSON a model sends into checked multiple-choice questions, and answers a direct call
 * of the tool with an error. parse_questions walks the list, parse_question reads each entry and
 * parse_option each choice; the first failure ends the parse, its text naming the question or
 * option by its number from 1. Texts and lists that are too long are cut, while missing or blank
 * required ones are refused. No state outlives a call, and execute() uses the parser just to tell
 * bad input from a call it cannot answer.
 */
#include "agent_tools/ask_user.hpp"

#include <glib.h>

#include "platform/text/utf8.hpp"

namespace agent_tools {

namespace ask_user {
namespace {

using agent_types::UserQuestion;
using agent_types::UserQuestionOption;

// Trimmed, cut to `max` characters, trimmed at the end again.
std::string clamp(std::string_view text, std::size_t max) {
    // The cut can land right after a blank, hence the second trim: "abcd efg" cut to 5 is "abcd ",
    // which becomes "abcd". Blank text comes out empty, which the callers treat as missing.
    return std::string(platform::text::trim_end(platform::text::take_chars(platform::text::trim(text), max)));
}

// An array, or a string whose trimmed text is a JSON array (some models send the list as text).
std::optional<nlohmann::json> list_of(const nlohmann::json* value) {
    // Null is what member() gives for an absent key, so an absent list and one of the wrong type
    // end the same way.
    if (value == nullptr)
        return std::nullopt;
    if (value->is_array())
        return *value;
    if (value->is_string()) {
        // The last argument turns exceptions off: malformed text yields a discarded value and
        // falls through to "no list".
        auto parsed = nlohmann::json::parse(platform::text::trim(value->get_ref<const std::string&>()), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_array())
            return parsed;
    }
    return std::nullopt;
}

// Null when `object` is no object or lacks the key; a key holding JSON null still gives a pointer.
// The pointer reaches into `object`, so it must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent or null: unset; a boolean; anything else refused with "{label} {key} must be true or false".
mivo::Result<std::optional<bool>, std::string> optional_bool(const nlohmann::json& object, std::string_view label,
                                                             const char* key) {
    // Unset stays distinct from false, which lets parse_question try a second spelling of a key.
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || value->is_null())
        return std::optional<bool>();
    if (!value->is_boolean())
        return mivo::fail(std::string(label) + " " + key + " must be true or false");
    return std::optional<bool>(value->get<bool>());
}

std::string lower(std::string_view text) {
    // The length is passed because a string_view need not end in a NUL. GLib allocates the result,
    // so it is copied and then released with g_free.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

// Accepts an object with a label or a bare string, which is then the label itself.
mivo::Result<UserQuestionOption, std::string> parse_option(const nlohmann::json& value, const std::string& label) {
    UserQuestionOption option;
    const nlohmann::json* text = nullptr;
    if (value.is_object())
        text = member(value, "label");
    else if (value.is_string())
        text = &value;
    else
        return mivo::fail(label + " must be an object with a label");
    if (text != nullptr && text->is_string())
        option.label = clamp(text->get_ref<const std::string&>(), 60);
    // One check covers a label that is absent, not a string or blank, since each leaves it empty.
    if (option.label.empty())
        return mivo::fail(label + " label must be a non-empty string");
    if (!value.is_object())
        return option;
    if (const nlohmann::json* description = member(value, "description"); description && !description->is_null()) {
        if (!description->is_string())
            return mivo::fail(label + " description must be a string");
        // A blank description is left unset, just like null.
        std::string clamped = clamp(description->get_ref<const std::string&>(), 200);
        if (!clamped.empty())
            option.description = std::move(clamped);
    }
    MIVO_TRY(const std::optional<bool> recommended, optional_bool(value, label, "recommended"));
    option.recommended = recommended.value_or(false);
    return option;
}

mivo::Result<UserQuestion, std::string> parse_question(const nlohmann::json& value, std::size_t number) {
    const std::string label = "question " + std::to_string(number);
    if (!value.is_object())
        return mivo::fail(label + " must be an object");
    UserQuestion question;
    const nlohmann::json* header = member(value, "header");
    if (header != nullptr && header->is_string())
        question.header = clamp(header->get_ref<const std::string&>(), 12);
    // As with labels, an empty header stands for absent, not a string or blank. Too long is no
    // error: "Authentication" is kept as "Authenticati".
    if (question.header.empty())
        return mivo::fail(label + " header must be a non-empty string");
    const nlohmann::json* text = member(value, "question");
    if (text != nullptr && text->is_string())
        question.question = clamp(text->get_ref<const std::string&>(), 300);
    if (question.question.empty())
        return mivo::fail(label + " question must be a non-empty string");
    const auto options = list_of(member(value, "options"));
    if (!options)
        return mivo::fail(label + " options must be a list of " + std::to_string(kMinOptions) + "-" +
                          std::to_string(kMaxOptions) + " choices");
    // The count is taken before the cut, so too few options are refused, while those past
    // kMaxOptions are dropped unparsed and cannot fail the question.
    if (options->size() < kMinOptions)
        return mivo::fail(label + " needs at least " + std::to_string(kMinOptions) +
                          " options; a question with one answer is not a question");
    std::vector<std::string> seen;
    for (std::size_t k = 0; k < options->size() && k < kMaxOptions; ++k) {
        MIVO_TRY(UserQuestionOption option, parse_option((*options)[k], label + " option " + std::to_string(k + 1)));
        // Compares labels after clamping and without case: "Yes" and "yes " clash, and so do two
        // labels that differ only past character 60.
        std::string folded = lower(option.label);
        for (const std::string& earlier : seen)
            if (earlier == folded)
                return mivo::fail(label + " lists the option \"" + option.label + "\" twice");
        seen.push_back(std::move(folded));
        question.options.push_back(std::move(option));
    }
    MIVO_TRY(std::optional<bool> multi, optional_bool(value, label, "multiSelect"));
    // The second spelling is read only when the first is absent or null, so multiSelect false
    // beats multi_select true.
    if (!multi) {
        MIVO_TRY(std::optional<bool> alternative, optional_bool(value, label, "multi_select"));
        multi = alternative;
    }
    question.multiSelect = multi.value_or(false);
    // A single-choice question keeps just its first recommendation: true, false, true becomes
    // true, false, false. With multiple choice all of them stay.
    if (!question.multiSelect) {
        bool kept = false;
        for (UserQuestionOption& option : question.options) {
            if (option.recommended && kept)
                option.recommended = false;
            kept = kept || option.recommended;
        }
    }
    return question;
}

}  // namespace

// One bad question fails the whole list, but entries past kMaxQuestions are ignored unparsed.
mivo::Result<std::vector<UserQuestion>, std::string> parse_questions(const nlohmann::json& input) {
    const auto list = list_of(member(input, "questions"));
    if (!list || list->empty())
        return mivo::fail(std::string("questions must be a list of 1-4 questions"));
    std::vector<UserQuestion> questions;
    for (std::size_t i = 0; i < list->size() && i < kMaxQuestions; ++i) {
        MIVO_TRY(UserQuestion question, parse_question((*list)[i], i + 1));
        questions.push_back(std::move(question));
    }
    return questions;
}

}  // namespace ask_user

std::string_view AskUserTool::description() const {
    return "Asks the user 1-4 short multiple-choice questions and waits for the answers. Use it only when a real "
           "ambiguity or a choice between viable approaches blocks good work and the answer cannot be found in the "
           "code or context. Each question has a short header (at most 12 characters), the question, and 2-4 "
           "concrete options; put your recommended option first with recommended:true. The user can always type "
           "their own answer or skip. The result lists the chosen labels (and any typed answer) per question, or "
           "says the user skipped or did not answer; then continue with your best assumption. At most 3 calls per "
           "run.";
}

// The maxLength values repeat the clamp() limits of the parser (60, 200, 12, 300) and must change
// with them. The parser is more lenient than this schema: it also takes lists sent as text,
// bare-string options and multi_select.
nlohmann::json AskUserTool::input_schema() const {
    // nlohmann::json makes a braced list an object when each element is a pair led by a string,
    // otherwise an array; so {"label"} becomes a one-element array.
    const nlohmann::json option = {
        {"type", "object"},
        {"required", {"label"}},
        {"properties",
         {{"label", {{"type", "string"}, {"maxLength", 60}}},
          {"description", {{"type", "string"}, {"maxLength", 200}}},
          {"recommended", {{"type", "boolean"}}}}}};
    const nlohmann::json question = {
        {"type", "object"},
        {"required", {"header", "question", "options"}},
        {"properties",
         {{"header",
           {{"type", "string"},
            {"maxLength", 12},
            {"description", "Very short label for the question (at most 12 characters)."}}},
          {"question", {{"type", "string"}, {"maxLength", 300}}},
          {"options", {{"type", "array"}, {"minItems", 2}, {"maxItems", 4}, {"items", option}}},
          {"multiSelect", {{"type", "boolean"}, {"description", "Allow choosing more than one option."}}}}}};
    return {{"type", "object"},
            {"required", {"questions"}},
            {"properties", {{"questions", {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", question}}}}}};
}

boost::asio::awaitable<ToolOutput> AskUserTool::execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard>,
                                                        ToolCallContext) const {
    // Parsing comes first so that malformed input gets a validation error saying what to correct;
    // well-formed questions get the execution error below.
    auto questions = ask_user::parse_questions(input);
    if (!questions.has_value())
        co_return mivo::fail(ToolError::validation(std::move(questions).error()));
    co_return mivo::fail(ToolError::execution("ask_user can only be answered inside a run that can show the question"));
}

}  // namespace agent_tools

#include "agent_types/questions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace agent_types {
namespace {

UserQuestion question(std::string header, std::vector<std::string> labels, bool multi = false) {
    UserQuestion q{header, header + "?", {}, multi};
    for (auto& l : labels) q.options.push_back(UserQuestionOption{std::move(l), std::nullopt, false});
    return q;
}

AnswerPayload answer(std::string header, std::vector<std::string> selected, std::optional<std::string> other = {}) {
    return AnswerPayload{std::move(header), std::move(selected), std::move(other)};
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ValidateAnswers, RulesInOrder) {
    const auto color = question("Color", {"red", "blue"});
    const auto sizes = question("Sizes", {"S", "M", "L"}, true);
    struct Case {
        const char* name;
        std::vector<UserQuestion> questions;
        std::vector<AnswerPayload> answers;
        std::string error;                   // "" when accepted
        std::vector<AnswerPayload> want{};   // cleaned answers
    };
    const Case cases[] = {
        {"both empty", {}, {}, "", {}},
        {"count", {color}, {}, "expected 1 answers, got 0"},
        {"out of order", {color, sizes}, {answer("Sizes", {"S"}), answer("Color", {"red"})},
         "answer for \"Sizes\" is out of order or unknown; expected \"Color\""},
        {"single choice", {color}, {answer("Color", {"red", "blue"})}, "\"Color\" takes a single choice"},
        {"multi keeps order", {sizes}, {answer("Sizes", {"L", "S"})}, "", {answer("Sizes", {"L", "S"})}},
        {"twice", {sizes}, {answer("Sizes", {"S", "S"})}, "\"S\" is selected twice for \"Sizes\""},
        {"unknown label", {color}, {answer("Color", {"green"})}, "\"green\" is not an option of \"Color\""},
        {"unknown label dropped with free text", {color}, {answer("Color", {"green", "red"}, "teal")}, "",
         {answer("Color", {"red"}, "teal")}},
        {"dropped label may repeat", {color}, {answer("Color", {"green", "green"}, "x")}, "", {answer("Color", {}, "x")}},
        {"blank free text is no answer", {color}, {answer("Color", {}, " \t\n ")}, "no answer for \"Color\""},
        {"free text trimmed", {color}, {answer("Color", {}, "\u3000 word  ")}, "", {answer("Color", {}, "word")}},
        {"blank free text dropped beside a choice", {color}, {answer("Color", {"red"}, "  ")}, "",
         {answer("Color", {"red"})}},
        {"nothing", {color}, {answer("Color", {})}, "no answer for \"Color\""},
        {"2000 multibyte chars", {color}, {answer("Color", {}, repeat("é", 2000))}, "",
         {answer("Color", {}, repeat("é", 2000))}},
        {"2001 chars", {color}, {answer("Color", {}, repeat("é", 2001))}, "free text for \"Color\" is over 2000 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_answers(c.questions, c.answers);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(AnswerReader, ObjectArrayAndRepeatedKeys) {
    struct Case {
        const char* text;
        std::string error;
        std::optional<AnswerPayload> want{};
    };
    const Case cases[] = {
        {R"([{"header":"H"}])", "", answer("H", {})},
        {R"([{"header":"H","selected":["a"],"other":null,"extra":5}])", "", answer("H", {"a"})},
        {R"([["H",["a","b"],"t"]])", "", answer("H", {"a", "b"}, "t")},
        {R"([["H"]])", "", answer("H", {})},
        {R"([[]])", "invalid length 0, expected struct AnswerPayload with 3 elements"},
        {R"([["H",[],null,1]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"selected":[]}])", "missing field `header`"},
        {R"([{"header":1}])", "invalid type: integer `1`, expected a string"},
        {R"([{"header":"H","selected":null}])", "invalid type: null, expected a sequence"},
        {R"([{"header":"H","selected":[1]}])", "invalid type: integer `1`, expected a string"},
        {R"([{"header":"H","other":false}])", "invalid type: boolean `false`, expected a string"},
        {R"([{"header":"H","header":"H"}])", "duplicate field `header`"},
        {R"([{"header":"H","x":1,"x":2}])", ""},
        {R"({"header":"H"})", "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_answers_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            if (c.want) {
                EXPECT_EQ(r->at(0), *c.want);
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // From a parsed value the last of a repeated key has already won.
    auto v = read_answer(nlohmann::json::parse(R"({"header":"A","header":"B"})"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->header, "B");
}

TEST(QuestionWriter, KeysAndAbsenceRules) {
    UserQuestion q{"H", "Which?", {{"a", std::nullopt, true}, {"b", "desc", false}}, false};
    platform::json::JsonWriter w;
    write_json(w, q);
    EXPECT_EQ(w.str(), R"({"header":"H","question":"Which?","options":[{"label":"a","recommended":true},)"
                       R"({"label":"b","description":"desc","recommended":false}],"multiSelect":false})");
    EXPECT_EQ(to_string(UserInputStatus::TimedOut), "timed_out");
}

}  // namespace
}  // namespace agent_types

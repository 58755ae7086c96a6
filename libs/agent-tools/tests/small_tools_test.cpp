// progress_note, update_plan, ask_user and remember: the input checks the engines share with
// the tools, and the tools' answers.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agent_tools/ask_user.hpp"
#include "agent_tools/notes.hpp"
#include "agent_tools/remember.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::outcome;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

TEST(ParseNote, ChecksTextThenKind) {
    struct Case {
        const char* name;
        json input;
        std::string want;  // "kind|text" or the message
    };
    const Case cases[] = {
        {"default kind, trimmed", {{"text", "  use pnpm  "}}, "learned|use pnpm"},
        {"null kind", {{"text", "x"}, {"kind", nullptr}}, "learned|x"},
        {"given kind", {{"text", "x"}, {"kind", "todo"}}, "todo|x"},
        {"600 characters", {{"text", " " + repeat("a", 600) + " "}}, "learned|" + repeat("a", 600)},
        {"600 multi-byte characters", {{"text", repeat("\xC3\xA9", 600)}}, "learned|" + repeat("\xC3\xA9", 600)},
        {"601 characters", {{"text", repeat("a", 601)}}, "text is over 600 characters; keep a note short"},
        {"blank text, bad kind", {{"text", "   "}, {"kind", 1}}, "text must be a non-empty string"},
        {"missing text", {{"kind", "goal"}}, "text must be a non-empty string"},
        {"not an object", json::array(), "text must be a non-empty string"},
        {"capitalised kind", {{"text", "x"}, {"kind", "Goal"}}, "kind must be goal, decision, learned or todo"},
        {"numeric kind", {{"text", "x"}, {"kind", 1}}, "kind must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto note = notes::parse_note(c.input);
        EXPECT_EQ(note.has_value() ? note->kind + "|" + note->text : note.error(), c.want);
    }
}

TEST(ProgressNoteTool, AnswersAFreshIdPerNote) {
    testing::TestRuntime rt;
    ProgressNoteTool tool;
    auto first = rt.call(tool, {{"text", "x"}});
    auto second = rt.call(tool, {{"text", "x"}});
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ((*first)["ok"], true);
    EXPECT_EQ((*first)["note_id"].get<std::string>().size(), 36u);
    EXPECT_NE((*first)["note_id"], (*second)["note_id"]);
    EXPECT_EQ(outcome(rt.call(tool, {{"text", ""}})), "Validation failed: text must be a non-empty string");
}

TEST(UpdatePlanTool, ChecksEachStepAndCounts) {
    testing::TestRuntime rt;
    UpdatePlanTool tool;
    struct Case {
        const char* name;
        json input;
        const char* want;
    };
    const Case cases[] = {
        {"empty list", {{"steps", json::array()}}, "Validation failed: steps must be a non-empty array"},
        {"not a list", {{"steps", "a"}}, "Validation failed: steps must be a non-empty array"},
        {"step not an object", {{"steps", {"a"}}}, "Validation failed: each step needs non-empty text"},
        {"blank text and bad status", {{"steps", {{{"step", "  "}, {"status", "x"}}}}},
         "Validation failed: each step needs non-empty text"},
        {"capitalised status", {{"steps", {{{"step", "Build"}, {"status", "Done"}}}}},
         "Validation failed: status must be pending, active, or done"},
        {"missing status", {{"steps", {{{"step", "Build"}}}}}, "Validation failed: status must be pending, active, or done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(rt.call(tool, c.input)), c.want);
    }
    const json steps = {{{"step", " a "}, {"status", "done"}, {"extra", 1}},
                        {{"step", "b"}, {"status", "active"}},
                        {{"step", "c"}, {"status", "pending"}}};
    auto result = rt.call(tool, {{"steps", steps}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (json{{"active", 1}, {"done", 1}, {"steps", steps}, {"total", 3}}));
}

json option(std::string label) { return {{"label", std::move(label)}}; }
json question(json options) { return {{"header", "Pick"}, {"question", "Which?"}, {"options", std::move(options)}}; }

TEST(ParseQuestions, RefusesWithTheFirstProblemsMessage) {
    struct Case {
        const char* name;
        json input;
        const char* want;
    };
    const Case cases[] = {
        {"no questions", json::object(), "questions must be a list of 1-4 questions"},
        {"empty list", {{"questions", json::array()}}, "questions must be a list of 1-4 questions"},
        {"not an object", {{"questions", {1}}}, "question 1 must be an object"},
        {"blank header", {{"questions", {{{"header", " "}, {"question", "q"}, {"options", {"a", "b"}}}}}},
         "question 1 header must be a non-empty string"},
        {"no question text", {{"questions", {{{"header", "h"}, {"options", {"a", "b"}}}}}},
         "question 1 question must be a non-empty string"},
        {"options a number", {{"questions", {question(3)}}}, "question 1 options must be a list of 2-4 choices"},
        {"one option", {{"questions", {question({"a"})}}},
         "question 1 needs at least 2 options; a question with one answer is not a question"},
        {"option without label", {{"questions", {question({"a", json{{"description", "d"}}})}}},
         "question 1 option 2 label must be a non-empty string"},
        {"option of another type", {{"questions", {question({"a", 5})}}}, "question 1 option 2 must be an object with a label"},
        {"bad description", {{"questions", {question({"a", json{{"label", "b"}, {"description", 1}}})}}},
         "question 1 option 2 description must be a string"},
        {"bad recommended", {{"questions", {question({"a", json{{"label", "b"}, {"recommended", "yes"}}})}}},
         "question 1 option 2 recommended must be true or false"},
        {"duplicate label", {{"questions", {question({"Yes", " yes "})}}}, "question 1 lists the option \"yes\" twice"},
        {"bad multiSelect", {{"questions", {[] { json q = question({"a", "b"}); q["multiSelect"] = "yes"; q["multi_select"] = true; return q; }()}}},
         "question 1 multiSelect must be true or false"},
        {"second question bad", {{"questions", {question({"a", "b"}), question({"a"})}}},
         "question 2 needs at least 2 options; a question with one answer is not a question"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ask_user::parse_questions(c.input);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.want);
    }
}

TEST(ParseQuestions, ClampsDropsExtrasAndKeepsOneRecommendation) {
    json q1 = question({json{{"label", "A"}, {"recommended", true}, {"description", "  "}},
                        json{{"label", "B"}, {"recommended", true}}, "C", "D", "E"});
    q1["header"] = "  A header of twenty ";
    q1["multiSelect"] = nullptr;
    json q2 = question({option(repeat("x", 70)), json{{"label", "y"}, {"recommended", true}}});
    q2["multi_select"] = true;
    const json five = json::array({q1, q2, question({"a", "b"}), question({"a", "b"}), question({"a", "b"})});
    // The list may arrive as the text of a JSON array.
    for (const json& questions : {five, json(five.dump())}) {
        auto parsed = ask_user::parse_questions({{"questions", questions}});
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        ASSERT_EQ(parsed->size(), 4u);
        const auto& first = (*parsed)[0];
        EXPECT_EQ(first.header, "A header of");  // 12 characters, then trimmed
        EXPECT_FALSE(first.multiSelect);
        ASSERT_EQ(first.options.size(), 4u);
        EXPECT_TRUE(first.options[0].recommended);
        EXPECT_FALSE(first.options[1].recommended);
        EXPECT_FALSE(first.options[0].description.has_value());
        const auto& second = (*parsed)[1];
        EXPECT_TRUE(second.multiSelect);
        EXPECT_EQ(second.options[0].label, repeat("x", 60));
        EXPECT_TRUE(second.options[1].recommended);
    }
}

TEST(AskUserTool, RefusesEvenAWellFormedCall) {
    testing::TestRuntime rt;
    AskUserTool tool;
    EXPECT_EQ(outcome(rt.call(tool, json::object())), "Validation failed: questions must be a list of 1-4 questions");
    EXPECT_EQ(outcome(rt.call(tool, {{"questions", {question({"a", "b"})}}})),
              "Execution failed: ask_user can only be answered inside a run that can show the question");
}

TEST(Remember, LooksLikeSecret) {
    struct Case {
        std::string text;
        bool want;
    };
    const Case cases[] = {
        {"use key sk-abcdefgh12", true},
        {"token ghp_" + repeat("a", 16), true},
        {"AKIA" + repeat("A", 12) + " is the id", true},
        {"xoxb-12345678", true},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
        {"-----BEGIN PRIVATE KEY-----", true},
        {"set Password = hunter2", true},
        {"api_key: x", true},
        {repeat("ab12", 8), true},  // 32 hex digits
        {"Zz1" + repeat("q", 37), true},
        {repeat("q", 40), false},
        {"Zz1" + repeat("q", 36), false},
        {"Zz1" + repeat("q", 20) + "/" + repeat("r", 17), false},
        {"Run pnpm test before committing.", false},
        {"task-runner uses sk-short", false},
        {"the password field is validated on the server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(remember::looks_like_secret(c.text), c.want);
    }
}

TEST(Remember, NormalisesAndFindsDuplicates) {
    EXPECT_EQ(remember::normalise("  Run `PNPM test` -- BEFORE Ünïcode!! "), "run pnpm test before ünïcode");
    EXPECT_EQ(remember::normalise("--"), "");
    struct Case {
        const char* proposal;
        const char* rule;
        bool want;
    };
    const Case cases[] = {
        {"run pnpm test", "Always RUN pnpm test before a commit.", true},
        {"use tabs for indentation in go files", "Some header\r\nuse tabs for indentation in all go files\n", true},
        {"use tabs for indentation", "prefer spaces", false},
        {"!!!", "anything", false},
        {"a b c d e f g", "a b c d e f x", false},  // 6 of 8 words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposal);
        EXPECT_EQ(remember::is_duplicate_of(c.proposal, c.rule), c.want);
    }
}

TEST(Remember, ParseProposalChecksInOrder) {
    struct Case {
        const char* name;
        json input;
        std::string want;
    };
    const Case cases[] = {
        {"ok", {{"text", " Run make check. "}, {"scope", nullptr}, {"path", nullptr}}, "ok:Run make check."},
        {"blank", {{"text", " "}}, "text must be a non-empty string"},
        {"too long", {{"text", repeat("a ", 200) + "b"}}, "text is over 400 characters; state the rule as one short sentence"},
        {"secret", {{"text", "the token: abc"}}, "text looks like it contains a secret (key, token or password); never remember those"},
        {"folder scope", {{"text", "x"}, {"scope", "folder"}}, "folder-scoped rules are not supported yet; use scope \"project\""},
        {"other scope", {{"text", "x"}, {"scope", 3}}, "scope must be \"project\""},
        {"path", {{"text", "x"}, {"path", "src"}}, "path is only for folder scope, which is not supported yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proposal = remember::parse_proposal(c.input);
        EXPECT_EQ(proposal.has_value() ? "ok:" + proposal->text : proposal.error(), c.want);
        if (proposal.has_value()) {
            EXPECT_EQ(proposal->scope, "project");
            EXPECT_EQ(proposal->target, ".mivo/rules/learned.md");
        }
    }
}

TEST(RememberTool, RefusesKnownRulesRepeatsAndAFourthProposal) {
    testing::TestRuntime rt;
    RememberTool tool({"# Rules\nAlways run pnpm lint before pushing."}, std::make_shared<remember::ProposalList>());
    EXPECT_EQ(outcome(rt.call(tool, {{"text", "Run pnpm lint before pushing"}})),
              "Validation failed: this is already in the project's rules");
    auto first = rt.call(tool, {{"text", "Use tabs in Go files."}});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["status"], "proposed");
    EXPECT_EQ((*first)["target"], ".mivo/rules/learned.md");
    EXPECT_EQ(outcome(rt.call(tool, {{"text", "use TABS in go files"}})),
              "Validation failed: this was already proposed in this run");
    EXPECT_EQ(outcome(rt.call(tool, {{"text", "Keep commits small."}})), "ok");
    EXPECT_EQ(outcome(rt.call(tool, {{"text", "Document every flag."}})), "ok");
    EXPECT_EQ(outcome(rt.call(tool, {{"text", "Quote shell variables."}})), "Validation failed: proposal limit reached");

    // Another registry's tool has a list of its own.
    RememberTool other({}, std::make_shared<remember::ProposalList>());
    EXPECT_EQ(outcome(rt.call(other, {{"text", "Quote shell variables."}})), "ok");
}

}  // namespace
}  // namespace agent_tools

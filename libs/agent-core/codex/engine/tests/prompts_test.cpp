/*
 * Checks the text and JSON that a run request is turned into for Codex: developer and base
 * instructions, the turn's input items, its start parameters and its effort. The tests share no
 * state; those that need a request get a fresh one from a small helper and change only the fields
 * under test. Exact comparisons pin whole values, while prefix, suffix and substring checks pin
 * only which parts appear and where.
 */
#include "agent_core/codex/prompts.hpp"

#include <gtest/gtest.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_texts.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::codex {
namespace {

using agent_types::RunMode;
using nlohmann::json;

agent_types::RunRequest request_in(RunMode mode) {
    agent_types::RunRequest r;
    r.mode = mode;
    r.prompt = "do it";
    return r;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(DeveloperInstructions, PartsByModeAndNotes) {
    // No rules and no notes: the carried sections, then the navigation note.
    const auto agent_request = request_in(RunMode::Agent);
    // Empty braces leave the notes at their defaults. The expected text trims the end of the
    // carried sections before adding a blank line, so trailing whitespace there must not widen the
    // gap before the navigation note.
    const std::string agent = developer_instructions(agent_request, {});
    EXPECT_EQ(agent, std::string(platform::text::trim_end(assembly::carry_sections(agent_request))) +
                         "\n\nThe repo_map and symbol_search tools are available for navigating large repositories: "
                         "repo_map gives a ranked overview of the files and symbols, symbol_search finds where a "
                         "function, type or constant is defined.");

    const std::string ask = developer_instructions(request_in(RunMode::Ask), {});
    EXPECT_TRUE(ask.starts_with("The user is asking a question. Answer it. Do not change any file")) << ask;

    const std::string plan = developer_instructions(request_in(RunMode::Plan), {});
    EXPECT_TRUE(plan.starts_with(assembly::kPlanningText));
    // Plan mode alone brings in neither question text; both depend on ask_user, as the next case
    // shows.
    EXPECT_FALSE(has(plan, assembly::kAskUserText));
    EXPECT_FALSE(has(plan, assembly::kPlanQuestionText));
    const std::string plan_asking = developer_instructions(request_in(RunMode::Plan), {.ask_user = true});
    EXPECT_TRUE(plan_asking.ends_with(std::string(assembly::kAskUserText) + "\n\n" + std::string(assembly::kPlanQuestionText)));

    const std::string all = developer_instructions(request_in(RunMode::Build), {true, true, true, true});
    EXPECT_TRUE(has(all, "instead of the built-in shell"));
    // Matching the whole tail fixes the order remember, ask, images. It also shows that a Build
    // run gets no plan question text between the last two, although asking is on.
    EXPECT_TRUE(all.ends_with(std::string(assembly::kRememberText) + "\n\n" + std::string(assembly::kAskUserText) +
                              "\n\n" + std::string(assembly::kImagesText)));
}

TEST(BaseInstructions, AddTheAcceptedPlanOnlyWithASummary) {
    auto r = request_in(RunMode::Build);
    EXPECT_TRUE(base_instructions(r).ends_with("rather than rewriting whole files."));
    // The optional must hold a value before the writes through -> below.
    r.plan_context = agent_types::PlanContext{};
    r.plan_context->plan_id = "p1";
    r.plan_context->step_id = "s2";
    // A summary of spaces counts as none, so the ids already set add nothing to the text.
    r.plan_context->summary = "  ";
    EXPECT_TRUE(base_instructions(r).ends_with("rather than rewriting whole files."));
    // The outer spaces are trimmed: the instructions must end in "ship it", with no trailing
    // space.
    r.plan_context->summary = " ship it ";
    const std::string with_plan = base_instructions(r);
    EXPECT_TRUE(has(with_plan, "Plan id: p1.\nCurrent step: s2.\n"));
    EXPECT_TRUE(with_plan.ends_with("ship it"));
}

TEST(TurnInput, TextFirstThenImagesWithData) {
    std::vector<agent_types::HistoryMessage> history(2);
    history[0].role = "user";
    history[0].content = "a";
    history[1].role = "assistant";
    history[1].content = "b";
    // One attachment for each outcome: an image with data becomes an image item, a document with
    // extracted text joins the message, an image with neither is dropped, and the bare type
    // "image" is not taken as a picture, so its text is used and its data "BBBB" is not sent.
    std::vector<agent_types::Attachment> attachments(4);
    attachments[0] = {"1", "shot.png", "image/png", "AAAA", std::nullopt};
    attachments[1] = {"2", "doc.pdf", "application/pdf", "", std::string("pdf text")};
    attachments[2] = {"3", "empty.png", "image/png", "", std::nullopt};
    attachments[3] = {"4", "odd", "image", "BBBB", std::string("not an image")};
    EXPECT_EQ(turn_text("hi", {}, {}), "hi");
    const json input = turn_input("hi", history, attachments);
    // Four attachments give two items: a single text item holding history, message and document
    // texts, then shot.png.
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(input[0]["type"], "text");
    EXPECT_EQ(input[0]["text"],
              "Earlier in this conversation:\n\nUser: a\n\nAssistant: b\n\n---\n\nNew message from the user:\nhi"
              "\n\n``` doc.pdf\npdf text\n```\n\n``` odd\nnot an image\n```");
    EXPECT_EQ(input[1], json({{"type", "image"}, {"url", "data:image/png;base64,AAAA"}}));
}

TEST(TurnStartParams, EffortOnlyWhenThereIsOne) {
    // Comparing the whole object proves that the effort key is absent, not merely null.
    EXPECT_EQ(turn_start_params("t1", json::array(), std::nullopt), json({{"input", json::array()}, {"threadId", "t1"}}));
    EXPECT_EQ(turn_start_params("t1", json::array(), "high")["effort"], "high");
}

// "Think harder" raises the effort chosen beside it (or the default) to high; without it the
// choice goes as it is, and the default sends none.
TEST(TurnEffort, ThinkHarderRaisesTheChosenLevel) {
    struct Case {
        std::optional<std::string> chosen;
        bool thorough;
        std::optional<std::string> sent;
    };
    // High is a floor, not a fixed value: low with thorough becomes high, but xhigh stays xhigh.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt}, {std::nullopt, true, "high"}, {"low", false, "low"},
        {"low", true, "high"},               {"xhigh", true, "xhigh"},    {"medium", false, "medium"},
    };
    for (const Case& c : cases) {
        auto r = request_in(RunMode::Agent);
        r.model.provider = "openai";
        r.model.model = "gpt-6";
        r.reasoning_effort = c.chosen;
        r.thorough_reasoning = c.thorough;
        EXPECT_EQ(turn_effort(r), c.sent) << c.chosen.value_or("(default)") << c.thorough;
    }
}

}  // namespace
}  // namespace agent_core::codex

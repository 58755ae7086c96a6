// Capping, the compaction texts and the child prompt: pure text in, text out.
#include <string>

#include <gtest/gtest.h>

#include "quarle_agent/compact.hpp"
#include "quarle_agent/delegate.hpp"
#include "quarle_agent/tool_result_budget.hpp"

namespace quarle_agent {
namespace {

// Each line is its own number padded with x to the given width, so lines differ and a cut in the
// wrong place shows up. The size is count times width plus ending: 10 lines of 2499 and a newline
// make 25000 bytes. A width below the number's digits would cut the number.
std::string lines_of(std::size_t count, std::size_t width, const char* ending = "\n") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = std::to_string(i);
        line.resize(width, 'x');
        out += line + ending;
    }
    return out;
}

TEST(CapToolResult, CharacterModeKeepsSeventyAndTwentyPercent) {
    std::string text = lines_of(10, 2499);  // 25000 bytes, 10 lines
    ASSERT_EQ(text.size(), 25000u);
    std::string got = cap_tool_result(text, 20000);
    // Of the 20000 allowed, 70% gives a head of 14000 and 20% a tail of 4000, which starts at
    // 25000 - 4000 = 21000. The 7000 between them are reported as omitted.
    EXPECT_EQ(got, text.substr(0, 14000) + "\n\n[... 7000 chars omitted ...]\n\n" + text.substr(21000));
}

TEST(CapToolResult, CutsMoveToCharacterBoundaries) {
    // "é" is two bytes; with max 10 the head ends at byte 7 and the tail starts at 100 - 2.
    std::string text;
    while (text.size() < 100) text += "\xC3\xA9";
    // The omitted number is the distance in bytes between the adjusted cuts, 98 - 6 = 92, not the
    // one between the cuts first computed.
    std::string got = cap_tool_result(text, 10);
    // 7 falls inside a character: head 6 bytes; tail start 98 is a boundary.
    EXPECT_EQ(got, text.substr(0, 6) + "\n\n[... 92 chars omitted ...]\n\n" + text.substr(98));
    // With max 15 the tail would start at 97, inside a character: it moves up to 98.
    EXPECT_EQ(cap_tool_result(text, 15), text.substr(0, 10) + "\n\n[... 88 chars omitted ...]\n\n" + text.substr(98));
}

TEST(CapToolResult, LineModeFromOneHundredSixtySixLines) {
    // One line short of the threshold, and over the cap at 165 * 182 bytes, so the text is still
    // cut by characters.
    std::string chars_165 = lines_of(165, 181);  // 30030 bytes
    EXPECT_NE(cap_tool_result(chars_165, 20000).find("chars omitted"), std::string::npos);

    // Carriage returns go in, but the expected text is built with plain newlines: line mode joins
    // the kept lines with a newline alone.
    std::string text = lines_of(166, 180, "\r\n");
    std::string got = cap_tool_result(text, 20000);
    std::string first = lines_of(80, 180);
    // The newline after the last kept line goes, because the marker brings its own blank line.
    first.pop_back();
    std::string last = lines_of(166, 180).substr(86 * 181);
    last.pop_back();
    EXPECT_EQ(got, first +
                       "\n\n[... 6 lines omitted (166 total). Pipe through `head` or `tail` for specific sections "
                       "...]\n\n" +
                       last);
}

TEST(CapToolResult, FittingOrUncappedTextIsUnchanged) {
    // Text of exactly the cap is not cut, and a cap of 0 means no cap, so 20001 bytes come back
    // whole.
    std::string exact(20000, 'a');
    EXPECT_EQ(cap_tool_result(exact, 20000), exact);
    EXPECT_EQ(cap_tool_result(exact + "b", 0), exact + "b");
}

TEST(ContextWindowForModel, FirstMatchingRule) {
    struct Case {
        const char* model;
        std::uint64_t want;
    };
    // Order matters among names that share a beginning: gpt-4o-mini and gpt-4-turbo get 128'000
    // while gpt-4.1 gets 8'192. The unknown name also yields 200'000, so the rows with that value
    // cannot tell a matching rule from the default.
    const Case cases[] = {
        {"gpt-5-mini", 1'000'000}, {"gemini-3.1-pro-preview", 1'000'000}, {"o3-mini", 200'000},
        {"o1", 200'000},           {"claude-haiku", 200'000},             {"Opus", 200'000},
        {"gpt-4o-mini", 128'000},  {"gpt-4-turbo", 128'000},              {"gpt-4.1", 8'192},
        {"gpt-3.5-turbo", 16'385}, {"llama3", 8'192},                     {"mystery", 200'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(compact::context_window_for_model(c.model), c.want);
    }
}

TEST(CompactTexts, PromptAndSummaryWrapper) {
    std::string plain = compact::get_compact_prompt(std::nullopt);
    // The length stands in for the full wording, so any edit to the prompt has to change this
    // number too.
    EXPECT_EQ(plain.size(), 374u);
    EXPECT_TRUE(plain.starts_with("Summarize the conversation so far."));
    EXPECT_EQ(compact::get_compact_prompt(std::string("keep API notes")), plain + "\n\nAdditional context: keep API notes");
    EXPECT_EQ(compact::format_compact_summary("\n\n  - did X\n\n"),
              "<context_summary>\nThe following is a summary of the conversation so far:\n\n- did X\n</context_summary>");
}

TEST(ChildSystemPrompt, PartsInOrderBlankOnesLeftOut) {
    using delegate::build_child_system_prompt;
    // A context of only white space counts as missing: the task is followed directly by the
    // closing text, with no heading between.
    std::string bare = build_child_system_prompt({"fix the bug", std::string("   \n"), std::nullopt});
    ASSERT_TRUE(bare.starts_with(
        "You are a focused subagent working on a specific delegated task.\n\nYOUR TASK:\nfix the bug\n\nComplete"));
    EXPECT_TRUE(bare.ends_with("your response is returned to the parent agent as a summary."));
    std::string closing = bare.substr(bare.find("\nComplete"));
    // The count includes the newline that the search string starts with.
    EXPECT_EQ(closing.size(), 566u);

    // A context that is not blank keeps its outer spaces; blankness decides only whether the part
    // appears.
    std::string full = build_child_system_prompt({"t", std::string(" ctx "), std::filesystem::path("/src/app")});
    EXPECT_EQ(full.substr(0, full.find("\nComplete")),
              "You are a focused subagent working on a specific delegated task.\n\nYOUR TASK:\nt\n\nCONTEXT:\n ctx "
              "\n\nWORKSPACE PATH:\n/src/app\nUse this exact path for local repository/workdir operations unless the "
              "task explicitly says otherwise.\n");
    // A path of one space is blank as well and gives the same prompt as no path.
    EXPECT_EQ(build_child_system_prompt({"t", std::nullopt, std::filesystem::path(" ")}), build_child_system_prompt({"t", {}, {}}));
}

}  // namespace
}  // namespace quarle_agent

/*
 * Pins the exact wording, order and size limits of the text that prompt assembly produces, mostly
 * by looking for literal fragments in the returned strings. Small builders make tool lists,
 * workspaces and run requests, and the system prompt tests feed these to system_prompt_for, after
 * tools_for_run where a project is untrusted. The later tests call the section builders directly:
 * clipping, the live plan, progress notes, carried sections and compaction instructions. Expected
 * strings are partly built from the shared prompt constants, so rewording a constant can pass here
 * while changing a heading or joining newline fails.
 */
#include "agent_core/assembly/prompt_assembler.hpp"

#include <gtest/gtest.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_texts.hpp"

namespace agent_core::assembly {
namespace {

using agent_types::RunMode;
using agent_types::ToolDefinition;

// Only the names differ between entries; the description is a dummy and the schema an empty
// object, so a prompt difference between two lists comes from the names.
std::vector<ToolDefinition> tools(std::initializer_list<const char*> names) {
    std::vector<ToolDefinition> out;
    for (const char* n : names) out.push_back({n, "d", nlohmann::json::object()});
    return out;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Takes a fresh random id on each call, so expectations can rest on the root and trust level but
// not on the id.
agent_policy::WorkspaceContext workspace(std::string root, bool trusted) {
    return {std::move(root), platform::crypto::Uuid::v4(),
            trusted ? agent_sandbox::WorkspaceTrust::Trusted : agent_sandbox::WorkspaceTrust::Untrusted};
}

agent_types::RunRequest request(RunMode mode) {
    agent_types::RunRequest r;
    r.mode = mode;
    return r;
}

const std::vector<ToolDefinition> kAgentTools = tools({"read_file", "list_dir", "write_file", "edit_file",
                                                       "run_command", "process_start", "remember", "ask_user"});

// Checks both ends of the prompt: the mode line and workspace section follow the base text
// directly, and "How to work" comes last, closing with a single newline.
TEST(SystemPrompt, NoToolsAndNoWorkspace) {
    const std::string p = PromptAssembler().system_prompt_for(request(RunMode::Chat), std::nullopt, {}, false);
    EXPECT_TRUE(p.starts_with(std::string(kBaseText) + "\n\nCurrent mode: chat (conversation only).\n\n## Workspace\n\n"
                                                        "No project folder is open"));
    EXPECT_TRUE(has(p, "## Ending your answer"));
    EXPECT_TRUE(has(p, "## Tools\n\nYou have no workspace tools in this mode"));
    EXPECT_FALSE(has(p, "## What this mode cannot do"));
    EXPECT_TRUE(p.ends_with("## How to work\n\n- Answer from the conversation. Be explicit that you cannot see the "
                            "user's files right now.\n- Be concise and concrete. Report what you did and what happened, "
                            "including failures.\n"));
}

TEST(SystemPrompt, SectionsFollowModeTrustAndTools) {
    const agent_policy::WorkspaceContext trusted = workspace("/home/u/p", true);
    const agent_policy::WorkspaceContext untrusted = workspace("/home/u/p", false);
    // tools_for_run edits its argument in place, so it gets a copy and the shared constant stays
    // whole for the trusted rows.
    auto untrusted_tools = kAgentTools;
    PromptAssembler::tools_for_run(untrusted_tools);
    auto helpers = request(RunMode::Agent);
    helpers.enable_subagents = true;
    // Differs from helpers only in having a local runtime, so the missing Helpers section in that
    // row can be put down to the runtime alone.
    auto local = helpers;
    local.local_runtime = agent_types::LocalRuntime{};

    // Each row is one prompt with fragments that must and must not appear. The row with
    // run_command_x shows that tool names are matched whole: it does not count as run_command, so
    // the prompt still says shell commands are unavailable.
    const struct {
        const char* name;
        agent_types::RunRequest req;
        std::optional<agent_policy::WorkspaceContext> workspace;
        std::vector<ToolDefinition> tools;
        std::vector<std::string_view> present, absent;
    } cases[] = {
        {"ask mode without tools in a workspace", request(RunMode::Ask), trusted, {},
         {"You cannot create, edit or delete files in Ask mode", "You cannot run shell commands in Ask mode",
          "Trust: trusted"},
         {"## What this project cannot do yet"}},
        {"agent mode, untrusted", helpers, untrusted, untrusted_tools,
         {"You cannot create, edit or delete files in Agent mode", "## What this project cannot do yet",
          "Trust: UNTRUSTED"},
         {"## Helpers", "You cannot run shell commands", "`write_file`"}},
        {"agent mode, trusted, helpers", helpers, trusted, kAgentTools,
         {"## Helpers\n\n", "## Remembering\n\n", "## Asking the user\n\n", "To see what is in a folder call "
          "`list_dir`.", "`edit_file` only replaces text", "- For long-running processes"},
         {"## What this mode cannot do", "## Images", "## Critical (local model)"}},
        {"local runtime: no helpers", local, trusted, kAgentTools, {}, {"## Helpers"}},
        {"plan mode", request(RunMode::Plan), trusted, tools({"read_file", "ask_user"}),
         {"This is planning mode.", std::string_view(kPlanQuestionText)}, {"## Ending your answer"}},
        {"prefix of a name does not count", request(RunMode::Agent), trusted, tools({"run_command_x"}),
         {"You cannot run shell commands in Agent mode"}, {"call `run_command`"}},
        {"images and compact local", request(RunMode::Agent), trusted, tools({"generate_image"}),
         {"## Images\n\nYou CAN make pictures"}, {"You cannot create"}},
    };
    for (const auto& c : cases) {
        // Adds the row name to failure output, since the loop's assertions otherwise share the
        // same source lines.
        SCOPED_TRACE(c.name);
        const std::string p = PromptAssembler().system_prompt_for(c.req, c.workspace, c.tools, false);
        for (auto s : c.present) EXPECT_TRUE(has(p, s)) << s;
        for (auto s : c.absent) EXPECT_FALSE(has(p, s)) << s;
    }
    // The last argument alone brings in the local model section; the rows above pass false, and
    // the trusted helpers row checks that it is absent.
    const std::string compact =
        PromptAssembler().system_prompt_for(request(RunMode::Agent), trusted, tools({"list_dir"}), true);
    EXPECT_TRUE(has(compact, "## Critical (local model)"));
}

TEST(SystemPrompt, AcceptedPlanAndOverview) {
    auto r = request(RunMode::Build);
    r.plan_context = agent_types::PlanContext{"p1", "s2", "  1. **Do it**\n"};
    // The callback receives the workspace root, and its text lands under "Project overview:"
    // followed by a blank line.
    PromptAssembler with_overview([](const std::filesystem::path& root) { return "overview of " + root.string() + "\n"; });
    const std::string p = with_overview.system_prompt_for(r, workspace("/w", true), tools({"read_file"}), false);
    EXPECT_TRUE(has(p, "\n\n## Accepted plan\nPlan id: p1.\nCurrent step: s2.\nExecute these steps."));
    // The summary's two leading spaces are gone, so the list starts right after the blank line
    // that ends the fixed plan text.
    EXPECT_TRUE(has(p, "Do not add, merge, or rename steps.\n\n1. **Do it**\n## Workspace"));
    EXPECT_TRUE(has(p, "rejected.\n\nProject overview:\noverview of /w\n\n"));

    // A summary of only white space counts as no accepted plan, so the heading goes too, even
    // though the plan id and step are still set.
    r.plan_context->summary = " \n ";
    const std::string blank = PromptAssembler().system_prompt_for(r, std::nullopt, {}, false);
    EXPECT_TRUE(has(blank, "before any edit)\n\n\n## Workspace") || has(blank, "(execute an approved plan).\n\n\n## Workspace"));
    EXPECT_FALSE(has(blank, "## Accepted plan"));
}

// Comparing whole vectors also proves that the surviving tools keep their original order. Here
// process_list and run_tests go along with the edit and image tools.
TEST(ToolsForRun, RemovesWritesCommandsAndImages) {
    auto list = tools({"read_file", "edit_file", "process_list", "grep", "generate_image", "run_tests", "list_dir"});
    PromptAssembler::tools_for_run(list);
    std::vector<std::string> names;
    for (const auto& t : list) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"read_file", "grep", "list_dir"}));
}

TEST(Clip, CollapsesWhiteSpaceAndCutsCharacters) {
    EXPECT_EQ(clip("  a \t b\n\nc  ", 200), "a b c");
    const std::string long_title(300, 'x');
    // The ellipsis counts towards the limit: 300 characters cut to 200 give 199 plus the ellipsis.
    EXPECT_EQ(clip(long_title, 200), std::string(199, 'x') + "\xE2\x80\xA6");
    // The limit counts characters, not bytes. Three two-byte letters cut to 2 leave one whole
    // letter and the ellipsis, never half a letter.
    EXPECT_EQ(clip("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xE2\x80\xA6");
    // A limit of 0 still yields the ellipsis, so the result can be one character longer than
    // asked.
    EXPECT_EQ(clip("abc", 0), "\xE2\x80\xA6");
}

TEST(LivePlan, DropsFinishedStepsFirstThenFromTheEnd) {
    // Forty titles of 150 characters make 6000, too much to show in full. Steps 0 to 4 are done, 5
    // is active and the rest are to do, so the finished ones are dropped first and then the tail,
    // each with a count line.
    std::vector<agent_types::LivePlanStep> steps;
    for (int i = 0; i < 40; ++i)
        steps.push_back({std::to_string(i), std::string(150, 'a' + i % 26), i < 5 ? "done" : i == 5 ? "active" : "todo"});
    const std::string s = live_plan_section(steps);
    EXPECT_TRUE(s.starts_with("## Live plan\n\n"));
    EXPECT_TRUE(has(s, "- (5 earlier finished steps not shown)\n- [~] "));
    EXPECT_TRUE(has(s, " later steps not shown)\n\n"));
    EXPECT_FALSE(has(s, "- [x]"));

    // The unknown status "x" is shown with an empty box, like a step still to do.
    const std::vector<agent_types::LivePlanStep> short_plan{{"1", "Read", "done"}, {"2", "Edit", "active"}, {"3", "Test", "x"}};
    EXPECT_TRUE(live_plan_section(short_plan).ends_with("- [x] Read\n- [~] Edit\n- [ ] Test\n\n"));

    std::vector<agent_types::LivePlanStep> one_huge{{"1", std::string(5000, 'z'), "todo"}};
    one_huge[0].title = std::string(180, 'z');
    EXPECT_TRUE(has(live_plan_section(one_huge), "- [ ] zzz"));
    EXPECT_EQ(live_plan_section(std::nullopt), "");
}

TEST(ProgressNotes, NewestAlwaysKeptAndBlankNotesDropped) {
    EXPECT_EQ(progress_notes_section({"  ", "\n"}), "");
    // Blank notes vanish without being counted as "not shown", and the others are trimmed.
    const std::string s = progress_notes_section({"old", "  ", " mid ", "new"});
    EXPECT_TRUE(s.ends_with("- old\n- mid\n- new\n\n"));
    EXPECT_FALSE(has(s, "not shown"));

    // The newest note is kept whole even when it is over the limit by itself; the older one gives
    // way.
    const std::string huge(9000, 'n');
    const std::string kept = progress_notes_section({"older", huge});
    EXPECT_TRUE(has(kept, "- (1 older notes not shown)\n- " + huge + "\n"));
    // "older" takes 8 characters as a line: dash, space, five letters, newline. With 7689 for the
    // newest note, 7689 + 307 + 8 is 8004 and the older note is dropped.
    const std::string near(8000 - 307 - 4, 'n');  // "older" would need 5 + 3 more
    EXPECT_TRUE(has(progress_notes_section({"older", near}), "(1 older notes not shown)"));
    // Four characters fewer bring the sum to exactly 8000, which still fits, so the limit is
    // inclusive.
    const std::string fits(8000 - 307 - 8, 'n');
    EXPECT_FALSE(has(progress_notes_section({"older", fits}), "not shown"));
}

TEST(CarryAndCompaction, EmptyInputsGiveOnlyTheFixedTexts) {
    EXPECT_EQ(carry_sections(request(RunMode::Plan)), "");
    EXPECT_EQ(carry_sections(request(RunMode::Agent)), kEndingYourAnswer);
    EXPECT_EQ(compaction_instructions(std::nullopt, {}), kCompactionText);
    // Pins the length in bytes, so an edit to the compaction text that changes its length must
    // update this number as well.
    EXPECT_EQ(kCompactionText.size(), 616u);
    const std::string with = compaction_instructions(std::vector<agent_types::LivePlanStep>{{"1", "Read", "done"}}, {"n1"});
    EXPECT_TRUE(has(with, "\n\nThe current plan, to be reproduced in the Live plan section with its statuses:\n## Live plan"));
    // substr skips the 19 characters of heading and blank line and takes the introduction up to
    // the first note. The text ends at "- n1", so the newlines that normally close the notes
    // section are trimmed here.
    EXPECT_TRUE(with.ends_with("\n\nNotes the agent saved earlier, to be reflected in the sections above:\n## Progress "
                               "notes\n\n" + std::string(progress_notes_section({"n1"})).substr(19, 225) + "- n1"));
}

}  // namespace
}  // namespace agent_core::assembly

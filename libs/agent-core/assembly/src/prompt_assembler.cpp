/*
 * Builds the system prompt by appending sections to one string in a fixed order: base text and
 * mode, plan, workspace, instructions and carried sections, limits, tool notes, and last the
 * working rules. What the model is told it can do follows from the tool list passed in, so that
 * list must be the one really offered. A caller that strips tools with tools_for_run has to do so
 * before asking for the prompt. The text constants end with their own blank line, except the
 * shared ones, where the code adds it.
 */
#include "agent_core/assembly/prompt_assembler.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_texts.hpp"
#include "agent_instructions/render.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::assembly {
namespace {

using agent_types::RunMode;
using agent_types::ToolDefinition;

// The hex escapes spell an em dash in UTF-8. A hex escape swallows any hex digits that follow it,
// so keep the space after it when editing these texts.
constexpr std::string_view kUntrustedLine =
    "Trust: UNTRUSTED \xE2\x80\x94 read-only. Reads are allowed; writes and commands are blocked until the user "
    "trusts this project. Do not promise to change files.\n";
constexpr std::string_view kTrustedLine =
    "Trust: trusted \xE2\x80\x94 you may read files, write files and run commands. Writes and commands may still "
    "pause for the user's approval.\n";
constexpr std::string_view kNoFolder =
    "## Workspace\n\nNo project folder is open, so you cannot read, write or run anything on this machine. If the user "
    "asks about their files, say that no project is open and ask them to open a project folder in the app.\n\n";
// Used when the tool list is empty, whether or not a project is open.
constexpr std::string_view kNoTools =
    "## Tools\n\nYou have no workspace tools in this mode: you cannot read, write or run anything in the user's "
    "project, and must not claim to have inspected a file.\n\n";
// Takes the place of shell_limit in an untrusted project. Trust is what blocks commands there, so
// advice to switch modes would not help the user.
constexpr std::string_view kProjectLimit =
    "## What this project cannot do yet\n\nThis project is not trusted, so shell commands and file writes are "
    "blocked. If the user asks you to run a command or change a file, tell them to click **Trust project** in the "
    "app \xE2\x80\x94 do not paste shell commands for them to run manually.\n\n";
constexpr std::string_view kCriticalLocal =
    "## Critical (local model)\n- Never invent file or folder names. Only mention paths that appear in tool "
    "results.\n- If the user asks what is in a folder, call `list_dir` \xE2\x80\x94 do not guess or make up example "
    "names.\n\n";

// Answers questions about the offered tools by name. It keeps a reference, not a copy, so the list
// must outlive it; system_prompt_for builds one on its own parameter.
class ToolSet {
public:
    explicit ToolSet(const std::vector<ToolDefinition>& tools) : tools_(tools) {}
    bool has(std::string_view name) const {
        return std::ranges::any_of(tools_, [&](const ToolDefinition& t) { return t.name == name; });
    }
    bool empty() const { return tools_.empty(); }
    // Image generation counts as writing, so a list with only generate_image gets the
    // read-before-edit rule and no write_limit section.
    bool writes() const { return has("write_file") || has("edit_file") || has("generate_image"); }

private:
    const std::vector<ToolDefinition>& tools_;
};

// The display name goes into the sentence, as in "in Ask mode"; the mode itself is not checked, so
// the caller decides from the tools whether the section applies.
std::string write_limit(RunMode mode) {
    return fmt::format(
        "## What this mode cannot do\n\nYou cannot create, edit or delete files in {} mode. If the user asks for a "
        "file change, say plainly that this mode is read-only for writes and that switching the composer to Agent "
        "mode will let you make the change \xE2\x80\x94 then stop. Do not print the file you would have written as a "
        "substitute for writing it.\n\n",
        mode_display_name(mode));
}

std::string shell_limit(RunMode mode) {
    return fmt::format(
        "## What this mode cannot do\n\nYou cannot run shell commands in {} mode. If the user asks to check a "
        "version, environment variable, or other machine state, say that switching the composer to Agent mode will "
        "let you run the command \xE2\x80\x94 then stop.\n\n",
        mode_display_name(mode));
}

// Appends a bullet list whose rules depend on the tools present, so that the model is not told to
// call a tool it lacks. Without a workspace or tools, a single line saying that files cannot be
// seen replaces all of them. The closing bullet is common to both cases.
void how_to_work(std::string& out, const ToolSet& tools, bool has_workspace) {
    out += "## How to work\n\n";
    if (!has_workspace || tools.empty()) {
        out += "- Answer from the conversation. Be explicit that you cannot see the user's files right now.\n";
    } else {
        // This bullet stays open while the optional sentences are added; the newline comes with
        // the last piece below.
        out += "- Find things out yourself with the tools you have.";
        if (tools.has("list_dir")) out += " To see what is in a folder call `list_dir`.";
        if (tools.has("run_command"))
            out += " To answer a question about the environment call `run_command` (for example `node --version`).";
        out += " Never ask the user to paste a path, upload files, or run a command themselves while a tool can do "
               "it.\n";
        out += "- Call tools through the tool-calling interface only. Never write a tool call out as text or a code "
               "fence \xE2\x80\x94 that runs nothing.\n";
        if (tools.writes()) out += "- Read before you edit, and re-read after editing if the result matters.\n";
        if (tools.has("write_file")) {
            // Also built in pieces: the edit_file sentence joins the same bullet only if both
            // tools are offered, and the newline is added after it.
            out += "- To create a new file call `write_file`; it creates the file if it does not exist.";
            if (tools.has("edit_file")) out += " `edit_file` only replaces text inside a file that already exists.";
            out += '\n';
        }
        out += "- Never say you created, changed or ran something before the tool result comes back. Wait for the "
               "result, then report what it actually says \xE2\x80\x94 including a refusal.\n";
        if (tools.has("process_start")) {
            out += "- ";
            out += kProcessToolsText;
            out += '\n';
        }
        if (tools.has("run_command"))
            out += "- When a command fails, read its output, diagnose it, and try again with a fix rather than telling "
                   "the user to do it manually. Before starting a dev server, install dependencies if `node_modules` "
                   "is missing.\n";
        // Either ability is enough here: a run that can only edit files still has to finish the
        // job and report.
        if (tools.writes() || tools.has("run_command"))
            out += "- For action requests (run, start, create, install, build), keep going until the task is actually "
                   "done, and verify with a command when one is available (tests, build, linter). Then summarize what "
                   "you did and what happened.\n";
        out += "- Only describe file contents you actually read this run.\n- The latest user message is always the "
               "active task. Earlier turns are background only.\n";
    }
    out += "- Be concise and concrete. Report what you did and what happened, including failures.\n";
}

}  // namespace

// Indexes by the enumerator's value, so the texts must stay in the order of RunMode: chat, ask,
// plan, agent, build. There is no range check; a new mode needs an entry here and in
// mode_display_name.
std::string_view mode_description(RunMode mode) {
    static constexpr std::array<std::string_view, 5> kText{
        "chat (conversation only)", "ask (answer questions about the code, do not modify it)",
        "plan (produce a step-by-step plan before any edit)",
        "agent (inspect and change the workspace to complete the task)", "build (execute an approved plan)"};
    return kText[static_cast<std::size_t>(mode)];
}

std::string_view mode_display_name(RunMode mode) {
    static constexpr std::array<std::string_view, 5> kNames{"Chat", "Ask", "Plan", "Agent", "Build"};
    return kNames[static_cast<std::size_t>(mode)];
}

// Filters by name only and looks at neither trust nor mode, so the caller decides when it applies.
// A tool missing from the list stays: a new one that writes or runs something must be added here
// to be removed. The process tools go as a group, including those that only list or read output.
void PromptAssembler::tools_for_run(std::vector<ToolDefinition>& tools) {
    static constexpr std::array<std::string_view, 11> kRemoved{
        "edit_file",     "write_file",    "run_command",    "run_tests",    "generate_image", "process_start",
        "process_write", "process_close", "process_output", "process_list", "process_stop"};
    std::erase_if(tools, [](const ToolDefinition& t) { return std::ranges::find(kRemoved, t.name) != kRemoved.end(); });
}

std::string PromptAssembler::system_prompt_for(const agent_types::RunRequest& request,
                                               const std::optional<agent_policy::WorkspaceContext>& workspace,
                                               const std::vector<ToolDefinition>& tool_list, bool compact_local) const {
    const ToolSet tools(tool_list);
    const RunMode mode = request.mode;
    const bool untrusted = workspace && !workspace->trusted();
    std::string out;
    // Avoids repeated growth while the sections are appended; it is not a limit on the length.
    out.reserve(16384);

    out += kBaseText;
    out += "\n\n";
    out += fmt::format("Current mode: {}.\n\n", mode_description(mode));

    if (mode == RunMode::Plan) {
        out += kPlanningText;
        out += "\n\n";
        // Plan mode gets the question text only if the model can really ask, on top of the general
        // note about ask_user further down.
        if (tools.has("ask_user")) {
            out += kPlanQuestionText;
            out += "\n\n";
        }
    }

    // The heading, the ids and the fixed paragraph appear only when the summary has some text
    // after trimming. A blank summary adds just the newline.
    if (request.plan_context) {
        const std::string_view summary = platform::text::trim(request.plan_context->summary);
        if (!summary.empty()) {
            out += fmt::format("\n\n## Accepted plan\nPlan id: {}.\nCurrent step: {}.\n", request.plan_context->plan_id,
                               request.plan_context->step_id);
            out += kAcceptedPlanText;
            out += summary;
        }
        out += '\n';
    }

    if (workspace) {
        out += "## Workspace\n\n";
        out += fmt::format("Root: {}\n", workspace->root);
        out += workspace->trusted() ? kTrustedLine : kUntrustedLine;
        out += "All tool paths are relative to this root. Paths outside it are rejected.\n";
        // Calling an empty std::function throws, so a missing source is skipped. An empty overview
        // also leaves out its heading.
        if (overview_) {
            const std::string overview = overview_(std::filesystem::path(workspace->root));
            if (!overview.empty()) {
                out += "\nProject overview:\n";
                out += overview;
            }
        }
        out += '\n';
    } else {
        out += kNoFolder;
    }

    // Turned into a pointer so that absence can be passed on as null. render is called in both
    // cases, while the skills section below needs a real object.
    const auto* instructions = request.instructions ? &*request.instructions : nullptr;
    out += agent_instructions::render::render(instructions);
    out += carry_sections(request);

    bool project_limit = false;
    if (tools.empty()) {
        out += kNoTools;
        // With no folder open, kNoFolder has already said that nothing can be read, written or
        // run, so the two limits would only repeat it.
        if (workspace) {
            out += write_limit(mode);
            out += shell_limit(mode);
        }
    } else {
        // Writing and running are judged separately. An untrusted project in Agent mode with only
        // list_dir gets write_limit and then kProjectLimit; a trusted one in Ask mode with the
        // same tool gets write_limit and shell_limit.
        if (!tools.writes()) out += write_limit(mode);
        // Either tool is enough to drop the limit, although the command advice in how_to_work
        // looks for run_command alone.
        if (!tools.has("run_command") && !tools.has("run_tests")) {
            if (untrusted) {
                out += kProjectLimit;
                project_limit = true;
            } else {
                out += shell_limit(mode);
            }
        }
    }

    // All of these must hold before helpers are mentioned: a trusted workspace, Agent or Build
    // mode, the request's own switch, this engine, and a model that is not run locally.
    const bool helpers = workspace && workspace->trusted() && (mode == RunMode::Agent || mode == RunMode::Build) &&
                         request.enable_subagents && request.engine == agent_types::EngineId::Quarle &&
                         !request.local_runtime && !project_limit;
    if (helpers) out += fmt::format("## Helpers\n\n{}\n\n", kHelpersText);
    if (tools.has("remember")) out += fmt::format("## Remembering\n\n{}\n\n", kRememberText);
    if (tools.has("ask_user")) out += fmt::format("## Asking the user\n\n{}\n\n", kAskUserText);
    if (tools.has("generate_image")) out += fmt::format("## Images\n\n{}\n\n", kImagesText);
    // Needs tools as well as the flag, since the text talks about tool results and a call to
    // list_dir.
    if (!tools.empty() && compact_local) out += kCriticalLocal;
    // The pointer test guards the dereference: the tool can be offered when the request has no
    // instructions.
    if (tools.has("use_skill") && instructions) out += agent_instructions::render::render_skills(instructions->skills);

    how_to_work(out, tools, workspace.has_value());
    return out;
}

}  // namespace agent_core::assembly

/*
 * Builds a subagent's system prompt by joining fixed text with the task's fields in a set order:
 * introduction, task, context, workspace path, closing instructions. Context and workspace are
 * left out when absent or blank.
 */
#include "quarle_agent/delegate.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quarle_agent::delegate {
namespace {

constexpr std::string_view kIntro = "You are a focused subagent working on a specific delegated task.";

constexpr std::string_view kClosing =
    "\nComplete this task using the tools available to you. When finished, provide a clear, concise summary "
    "of:\n- What you did\n- What you found or accomplished\n- Any files you created or modified\n- Any issues "
    "encountered\n\nImportant workspace rule: Never assume a repository lives at /workspace/... or any other "
    "container-style path unless the task/context explicitly gives that path. If no exact local path is "
    "provided, discover it first before issuing git/workdir-specific commands.\n\nBe thorough but concise — "
    "your response is returned to the parent agent as a summary.";

}  // namespace

std::string build_child_system_prompt(const DelegateTask& task) {
    std::string out;
    out += kIntro;
    out += "\n";  // the empty part: a blank line
    out += "\nYOUR TASK:\n";
    out += task.task;
    // Trimming only decides whether the section appears; context that passes goes in with its
    // outer whitespace intact.
    if (task.context && !platform::text::trim(*task.context).empty()) {
        out += "\n\nCONTEXT:\n";
        out += *task.context;
    }
    if (task.workspace) {
        // A native path need not be valid UTF-8, so it is converted before it joins the prompt
        // text.
        std::string shown = platform::text::lossy_utf8(task.workspace->native());
        if (!platform::text::trim(shown).empty()) {
            out += fmt::format(
                "\n\nWORKSPACE PATH:\n{}\nUse this exact path for local repository/workdir operations unless the "
                "task explicitly says otherwise.",
                shown);
        }
    }
    // Ends the last section's line; kClosing begins with a newline of its own, so the two leave a
    // blank line whichever sections were written.
    out += "\n";
    out += kClosing;
    return out;
}

}  // namespace quarle_agent::delegate

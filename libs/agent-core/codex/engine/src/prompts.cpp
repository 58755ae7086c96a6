/*
 * Builds the texts and JSON a run hands to Codex: base and developer instructions, the input items
 * of a turn, its reasoning effort and the turn/start parameters. The functions share no state and
 * depend on nothing but their arguments and fixed texts, so there is no required order between the
 * instruction builders. For a turn, the results of turn_input and turn_effort are passed on to
 * turn_start_params. Sections that depend on the request appear only when it carries something to
 * say.
 */
#include "agent_core/codex/prompts.hpp"

#include <fmt/format.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_texts.hpp"
#include "agent_core/claude_agent/child_setup.hpp"
#include "agent_core/codex/catalog.hpp"
#include "agent_core/engine/capabilities.hpp"
#include "agent_instructions/render.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::codex {
namespace {

using agent_types::RunMode;
using nlohmann::json;

constexpr std::string_view kQuestionModeText =
    "The user is asking a question. Answer it. Do not change any file or run anything that changes state.";
constexpr std::string_view kNavigationText =
    "The repo_map and symbol_search tools are available for navigating large repositories: repo_map gives a ranked "
    "overview of the files and symbols, symbol_search finds where a function, type or constant is defined.";
constexpr std::string_view kProcessText =
    "For a long-running process (a dev server, a watcher, a build that keeps running), use the process_start, "
    "process_output and process_stop tools instead of the built-in shell, so the app can show and stop it. "
    "process_list shows every terminal tab, the user's too: read one with process_output, type into one with "
    "process_write, remove a tab with process_close (the person approves each write, stop and close). To open a new "
    "tab in the Terminal panel, call process_start with terminal_tab set and a shell as the command (for example "
    "`zsh`).";

// A bare "image/" passes, since the prefix is just the six characters the size check asks for. The
// comparison is case-sensitive, so "Image/png" does not count as an image.
bool is_image(const agent_types::Attachment& a) {
    return a.content_type.size() >= 6 && a.content_type.starts_with("image/");
}

}  // namespace

std::string base_instructions(const agent_types::RunRequest& request) {
    std::string out(assembly::kBaseText);
    // No separator is added here, so any break between the base text and the hint must be in the
    // texts themselves. Without an accepted plan the result ends with the hint.
    out += kApplyPatchHint;
    if (request.plan_context) {
        // A summary of nothing but whitespace drops the whole section, plan id and current step
        // included.
        const std::string_view summary = platform::text::trim(request.plan_context->summary);
        if (!summary.empty()) {
            fmt::format_to(std::back_inserter(out), "\n\n## Accepted plan\nPlan id: {}.\nCurrent step: {}.\n{}{}",
                           request.plan_context->plan_id, request.plan_context->step_id, assembly::kAcceptedPlanText,
                           summary);
        }
    }
    return out;
}

// Collects the parts in a fixed order and joins the non-empty ones with a blank line. For example,
// a Plan run with only ask_user set gets the planning text, the rendered instructions, the carried
// sections, the navigation text, the ask-user text and last the plan question text.
std::string developer_instructions(const agent_types::RunRequest& request, DeveloperNotes notes) {
    std::vector<std::string> parts;
    if (request.mode == RunMode::Chat || request.mode == RunMode::Ask) parts.emplace_back(kQuestionModeText);
    if (request.mode == RunMode::Plan) parts.emplace_back(assembly::kPlanningText);
    // Null stands for a request without instructions; render is called either way and may still
    // contribute text.
    const agent_types::ResolvedInstructions* instructions = request.instructions ? &*request.instructions : nullptr;
    // Trailing whitespace goes so that the blank line put in by the join is the whole gap before
    // the next part.
    parts.emplace_back(platform::text::trim_end(
        agent_instructions::render::render(instructions, agent_instructions::render::CodexNative::LeaveOut)));
    parts.emplace_back(platform::text::trim_end(assembly::carry_sections(request)));
    parts.emplace_back(kNavigationText);
    if (notes.process) parts.emplace_back(kProcessText);
    if (notes.remember) parts.emplace_back(assembly::kRememberText);
    if (notes.ask_user) parts.emplace_back(assembly::kAskUserText);
    if (notes.images) parts.emplace_back(assembly::kImagesText);
    if (notes.ask_user && request.mode == RunMode::Plan) parts.emplace_back(assembly::kPlanQuestionText);
    std::string out;
    for (const std::string& part : parts) {
        // Skipping comes before the separator is added; otherwise an empty render or carry would
        // leave a double gap.
        if (part.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    return out;
}

// The text comes from the builder in claude_agent, so a change to that builder changes Codex turns
// too.
std::string turn_text(std::string_view prompt, const std::vector<agent_types::HistoryMessage>& history,
                      const std::vector<agent_types::Attachment>& attachments) {
    return claude_agent::turn_prompt(prompt, history, attachments);
}

json turn_input(std::string_view prompt, const std::vector<agent_types::HistoryMessage>& history,
                const std::vector<agent_types::Attachment>& attachments) {
    json input = json::array();
    // The text item comes first and is present even without attachments. The builder sees the
    // whole attachment list, images included.
    input.push_back({{"text", turn_text(prompt, history, attachments)}, {"type", "text"}});
    for (const agent_types::Attachment& a : attachments) {
        // An image without data gets no item of its own. With type image/png and data AAAA the URL
        // is data:image/png;base64,AAAA; the data is inserted as it stands, without checking that
        // it is valid base64.
        if (is_image(a) && !a.data_base64.empty())
            input.push_back({{"type", "image"}, {"url", fmt::format("data:{};base64,{}", a.content_type, a.data_base64)}});
    }
    return input;
}

std::optional<std::string> turn_effort(const agent_types::RunRequest& request) {
    // Stays empty when no effort was chosen. An empty optional differs from both "high" and
    // "xhigh", so thorough_reasoning turns unset or "low" into "high" and leaves "xhigh" alone.
    std::optional<std::string_view> requested;
    if (request.reasoning_effort) requested = *request.reasoning_effort;
    // "Think harder" asks for at least high effort, whatever lower level is chosen beside it.
    if (request.thorough_reasoning && requested != "high" && requested != "xhigh") requested = "high";
    // The capabilities lookup has the last word: it may give no effort for this provider and
    // model, even when one was requested.
    auto effort = engine::capabilities::codex_turn_effort(request.model.provider, request.model.model,
                                                          request.local_runtime.has_value(), requested);
    if (!effort) return std::nullopt;
    return std::string(engine::capabilities::to_string(*effort));
}

json turn_start_params(std::string_view thread_id, json input, std::optional<std::string> effort) {
    json params = {{"input", std::move(input)}, {"threadId", thread_id}};
    // Without an effort the key is left out, not sent as null.
    if (effort) params["effort"] = std::move(*effort);
    return params;
}

}  // namespace agent_core::codex

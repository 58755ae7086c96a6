/*
 * Renders the live plan and the progress notes as Markdown sections, each held to a byte budget by
 * leaving out entries and saying how many. The same two sections go into the run's instructions
 * through carry_sections and into the summary request through compaction_instructions. A section
 * with nothing to show is an empty string, so callers can append it unchecked or test it for
 * emptiness.
 */
#include "agent_core/assembly/carry.hpp"

#include <fmt/format.h>

#include "agent_core/assembly/prompt_texts.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::assembly {
namespace {

// The three marks explained here are the ones live_plan_section writes, so change them together.
constexpr std::string_view kLivePlanHeader =
    "## Live plan\n\nThis is the current plan for the task, carried across context compaction. `[ ]` pending, `[~]` "
    "in progress, `[x]` done. Continue from it rather than starting over, and keep it current: when a step's status "
    "changes, call `update_plan` with the full ordered list (if that tool is available).\n\n";
constexpr std::string_view kNotesHeader =
    "## Progress notes\n\nNotes saved earlier in this conversation (goal, decisions, things learned, to-dos). They "
    "survive context compaction; treat them as your own memory of the task. Save new ones with `progress_note` when "
    "that tool is available.\n\n";
// Bytes charged against kNotesBudget before any note is counted.
constexpr std::size_t kNotesOverhead = 307;
// Counted in characters, while the section budgets count bytes.
constexpr std::size_t kTitleChars = 200;

}  // namespace

// Joins the words with single spaces, then cuts. The final mark counts towards the limit: "hello
// world" with limit 5 becomes "hell" and the ellipsis.
std::string clip(std::string_view text, std::size_t limit) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        while (start < text.size()) {
            const auto c = platform::text::decode_char(text, start);
            if (!platform::text::is_white_space(c.code_point)) break;
            start += c.length;
        }
        std::size_t end = start;
        while (end < text.size()) {
            const auto c = platform::text::decode_char(text, end);
            if (platform::text::is_white_space(c.code_point)) break;
            end += c.length;
        }
        // Trailing white space gives an empty word at the end of the text; skipping it keeps a
        // stray space out of the result.
        if (end > start) {
            if (!joined.empty()) joined += ' ';
            joined += text.substr(start, end - start);
        }
        pos = end;
    }
    if (platform::text::char_count(joined) <= limit) return joined;
    // Without this case, limit - 1 below would wrap round to a huge number.
    if (limit == 0) return "\xE2\x80\xA6";
    std::string out(platform::text::take_chars(joined, limit - 1));
    out += "\xE2\x80\xA6";
    return out;
}

// Shortens a long plan in two steps: finished steps go first, from the front, then steps from the
// end. A line is 7 bytes plus the title, so twenty titles of 200 ASCII characters make 4140 bytes.
// With three finished steps, dropping them leaves 3519, under 3615. With only one finished, that
// leaves 3933 and the last two steps go as well. The header and the "not shown" lines are not part
// of this count.
std::string live_plan_section(const std::optional<std::vector<agent_types::LivePlanStep>>& steps) {
    if (!steps || steps->empty()) return {};
    struct Line {
        std::string text;
        bool done;
    };
    std::vector<Line> lines;
    std::size_t total = 0;
    for (const auto& step : *steps) {
        // A status other than done or active is shown as pending.
        const std::string_view mark = step.status == "done" ? "[x]" : step.status == "active" ? "[~]" : "[ ]";
        lines.push_back({fmt::format("- {} {}\n", mark, clip(step.title, kTitleChars)), step.status == "done"});
        total += lines.back().text.size();
    }
    std::size_t earlier = 0;
    // The loop header has no increment because erase already returns the next line.
    for (auto it = lines.begin(); total >= kLivePlanBudget && it != lines.end();) {
        if (it->done) {
            total -= it->text.size();
            it = lines.erase(it);
            ++earlier;
        } else {
            ++it;
        }
    }
    std::size_t later = 0;
    // Keeps at least one line. A clipped title is at most 800 bytes of UTF-8, so a single line
    // fits the budget.
    while (total >= kLivePlanBudget && lines.size() > 1) {
        total -= lines.back().text.size();
        lines.pop_back();
        ++later;
    }
    std::string out(kLivePlanHeader);
    if (earlier > 0) out += fmt::format("- ({} earlier finished steps not shown)\n", earlier);
    for (const auto& line : lines) out += line.text;
    if (later > 0) out += fmt::format("- ({} later steps not shown)\n", later);
    out += '\n';
    return out;
}

// Keeps the newest notes and shows them oldest first. With four notes of 3000 bytes, the count
// goes from 3307 to 6310, and a third would make 9313, over 8000; the section then says that 2
// older notes are not shown.
std::string progress_notes_section(const std::vector<std::string>& notes) {
    std::vector<std::string_view> kept;
    for (const auto& note : notes)
        if (const auto t = platform::text::trim(note); !t.empty()) kept.push_back(t);
    if (kept.empty()) return {};
    // The newest note is taken whatever its size, so a very long one can exceed the budget by
    // itself.
    std::size_t used = kNotesOverhead + kept.back().size();
    std::size_t first = kept.size() - 1;
    // Stops at the first note that does not fit, even if an older one would, so the notes shown
    // have no gaps. The 3 bytes are the dash, space and newline around each note.
    while (first > 0 && used + kept[first - 1].size() + 3 <= kNotesBudget) {
        used += kept[first - 1].size() + 3;
        --first;
    }
    std::string out(kNotesHeader);
    if (first > 0) out += fmt::format("- ({} older notes not shown)\n", first);
    for (std::size_t i = first; i < kept.size(); ++i) out += fmt::format("- {}\n", kept[i]);
    out += '\n';
    return out;
}

// Each section ends with a blank line of its own, so they are joined without separators.
std::string carry_sections(const agent_types::RunRequest& request) {
    std::string out = live_plan_section(request.live_plan);
    out += progress_notes_section(request.progress_notes);
    if (request.mode != agent_types::RunMode::Plan) out += kEndingYourAnswer;
    return out;
}

std::string compaction_instructions(const std::optional<std::vector<agent_types::LivePlanStep>>& steps,
                                    const std::vector<std::string>& notes) {
    std::string out(kCompactionText);
    if (const std::string plan = live_plan_section(steps); !plan.empty()) {
        out += "\n\nThe current plan, to be reproduced in the Live plan section with its statuses:\n";
        // Trimmed because the section ends in a blank line and the next piece brings its own.
        out += platform::text::trim(plan);
    }
    if (const std::string saved = progress_notes_section(notes); !saved.empty()) {
        out += "\n\nNotes the agent saved earlier, to be reflected in the sections above:\n";
        out += platform::text::trim(saved);
    }
    return out;
}

}  // namespace agent_core::assembly

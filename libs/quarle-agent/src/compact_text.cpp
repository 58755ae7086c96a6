/*
 * Supplies the wording and the window size that compaction works with: the request put to the
 * summarizing model, the wrapper around its reply, and the token window that bounds the
 * transcript. The functions share no state.
 */
#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quarle_agent/compact.hpp"

namespace quarle_agent::compact {
namespace {

constexpr std::string_view kCompactPrompt =
    "Summarize the conversation so far. Focus on:\n1. Key decisions made and their rationale\n2. Files that were "
    "read, created, or modified (with paths)\n3. Tool results that are still relevant\n4. Outstanding tasks or "
    "next steps\n5. Any errors encountered and how they were resolved\n\nBe concise but preserve all actionable "
    "information. Use bullet points. Include file paths verbatim.";

bool has(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

}  // namespace

// The first match wins, so a narrower name must be tested above any wider one it contains.
// Matching is case-sensitive.
std::uint64_t context_window_for_model(std::string_view m) noexcept {
    if (has(m, "gpt-5")) return 1'000'000;
    if (has(m, "gemini")) return 1'000'000;
    if (m.starts_with("o1") || m.starts_with("o3")) return 200'000;
    if (has(m, "opus") || has(m, "sonnet") || has(m, "haiku")) return 200'000;
    // Must stay above the plain "gpt-4" test: "gpt-4o-mini" contains that too and would get 8,192
    // instead of 128,000.
    if (has(m, "gpt-4o") || has(m, "gpt-4-turbo")) return 128'000;
    if (has(m, "gpt-4")) return 8'192;
    if (has(m, "gpt-3.5")) return 16'385;
    if (has(m, "llama")) return 8'192;
    // An unknown name still gets a nonzero window, which check_context relies on when it divides
    // by it.
    return 200'000;
}

std::string get_compact_prompt(const std::optional<std::string>& instructions) {
    std::string out(kCompactPrompt);
    // Instructions that are present but empty still add the heading.
    if (instructions) {
        out += "\n\nAdditional context: ";
        out += *instructions;
    }
    return out;
}

std::string format_compact_summary(std::string_view summary) {
    return fmt::format("<context_summary>\nThe following is a summary of the conversation so far:\n\n{}\n</context_summary>",
                       platform::text::trim(summary));
}

}  // namespace quarle_agent::compact

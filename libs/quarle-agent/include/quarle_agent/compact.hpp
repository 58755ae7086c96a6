#pragma once
// Context compaction: the token estimate, the model context windows, the summary prompt and
// the fallback that drops older messages. Also used by the desktop's compaction command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarle_agent::compact {

enum class CompactReason : std::uint8_t { Auto = 0, Manual = 1, Overflow = 2 };

// Context window in tokens by substring rules on the model name (case-sensitive).
std::uint64_t context_window_for_model(std::string_view model) noexcept;

// The summary instructions, with "\n\nAdditional context: {instructions}" when given.
std::string get_compact_prompt(const std::optional<std::string>& instructions);

// The summary, trimmed, inside the <context_summary> wrapper.
std::string format_compact_summary(std::string_view summary);

}  // namespace quarle_agent::compact

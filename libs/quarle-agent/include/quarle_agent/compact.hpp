#pragma once
// Context compaction: the token estimate, the model context windows, the summary prompt and
// the fallback that drops older messages. Also used by the desktop's compaction command.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mivo/result.hpp"
#include "platform/runtime/cancellation.hpp"
#include "quarle_types/error.hpp"
#include "quarle_types/message.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_agent::compact {

enum class CompactReason : std::uint8_t { Auto = 0, Manual = 1, Overflow = 2 };

// Context window in tokens by substring rules on the model name (case-sensitive).
std::uint64_t context_window_for_model(std::string_view model) noexcept;

// The summary instructions, with "\n\nAdditional context: {instructions}" when given.
std::string get_compact_prompt(const std::optional<std::string>& instructions);

// The summary, trimmed, inside the <context_summary> wrapper.
std::string format_compact_summary(std::string_view summary);

// floor(bytes of the message's text / 4); tool and image blocks count nothing.
std::uint64_t estimate_message_tokens(const quarle_types::Message& message);
// The sum of the message estimates.
std::uint64_t estimate_messages_tokens(const std::vector<quarle_types::Message>& messages);

// What a message takes in a request: floor(bytes / 4) of its text, thinking, tool calls (name
// and input) and tool results together; images and documents count nothing. Tool output,
// which the text estimate leaves out, is most of a working run's context.
std::uint64_t estimate_context_tokens(const quarle_types::Message& message);
std::uint64_t estimate_context_tokens(const std::vector<quarle_types::Message>& messages);

// The last `keep` messages and the estimate of those dropped; all of them and 0 when
// `keep` covers the list.
std::pair<std::vector<quarle_types::Message>, std::uint64_t> snip_compact(std::vector<quarle_types::Message> messages,
                                                                          std::size_t keep);

// The smallest count of last messages, at least `keep`, whose every tool result has its tool
// call among them too, so a cut never separates a call from its result.
std::size_t pair_safe_keep(const std::vector<quarle_types::Message>& messages, std::size_t keep);

// How many last messages a compaction keeps: pair_safe_keep(messages, keep), or, where those
// would take `budget` tokens or more (estimate_context_tokens), fewer, down to the last
// exchange (from the last user message that is not tool results), so that a conversation of a
// few long messages can still be compacted. Never parts a call from its result.
std::size_t fitting_keep(const std::vector<quarle_types::Message>& messages, std::size_t keep, std::uint64_t budget);

struct CompactResult {
    std::string summary;  // wrapped; empty when nothing was summarized
    std::size_t messages_before = 0;
    std::size_t messages_after = 0;
    std::uint64_t tokens_freed = 0;
};

// Optional bounds on the summary request. Without them it waits as long as the model takes.
struct CompactLimits {
    std::optional<platform::runtime::CancellationToken> cancel;  // Cancelled when it fires
    // Longest wait for the provider to open the stream or send its next event; past it the
    // request fails with a Provider error.
    std::optional<std::chrono::milliseconds> idle_limit;
    // The model's context window in tokens (context_window_for_model of the model without it):
    // the summary request is held below it, with room for the answer.
    std::optional<std::uint64_t> window;
};

// Asks the model to summarize all but the last `keep` messages: their text, their tool calls
// (name and arguments) and the tools' results, each call and result cut to a bound. The request
// fits the window: where the whole transcript would not, the parts longer than a common bound
// are cut to it (a text in its middle), and where even short parts would not, the oldest
// messages are left out; each cut says so. With `keep` or fewer messages, an empty summary and
// no request.
boost::asio::awaitable<mivo::Result<CompactResult, quarle_types::QuarleError>> compact_conversation(
    quarle_types::Provider& provider, std::vector<quarle_types::Message> messages, std::string model,
    std::size_t keep, std::optional<std::string> instructions, CompactLimits limits = {});

}  // namespace quarle_agent::compact

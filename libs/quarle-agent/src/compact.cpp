#include "quarle_agent/compact.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "waits.hpp"

namespace quarle_agent::compact {
namespace {

using quarle_types::CompletionRequest;
using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::QuarleError;
using quarle_types::Role;
using quarle_types::StreamEvent;
using quarle_types::ToolUseBlock;

constexpr std::size_t kToolTextBytes = 2000;

constexpr std::string_view kSummarizerSystem =
    "You are a conversation summarizer. Be concise and preserve all actionable information.";
constexpr std::uint32_t kSummaryMaxTokens = 4096;

std::string_view role_name(Role role) {
    switch (role) {
        case Role::User: return "User";
        case Role::Assistant: return "Assistant";
        case Role::System: return "System";
    }
    return "User";
}

const std::vector<ContentBlock>* blocks_of(const Message& message) {
    return std::get_if<std::vector<ContentBlock>>(&message.content.value);
}

QuarleError summary_stalled() { return QuarleError::provider("the summary request stopped responding"); }

// `text` cut to `limit` bytes on a character boundary, saying how much was left out.
std::string bounded(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string_view kept = platform::text::take_bytes(text, limit);
    return fmt::format("{}… [{} more bytes]", kept, text.size() - kept.size());
}

std::string result_text(const quarle_types::ToolResultContent& content) {
    if (content.is_text()) return content.text();
    std::string out;
    for (const ContentBlock& inner : content.blocks())
        if (const auto* text = inner.get_if<quarle_types::TextBlock>()) out += text->text;
    return out;
}

// A user message that starts a new exchange: the person's words, not tool results.
bool opens_exchange(const Message& message) {
    if (message.role != Role::User) return false;
    const auto* blocks = blocks_of(message);
    if (!blocks) return true;
    for (const ContentBlock& block : *blocks)
        if (block.get_if<quarle_types::ToolResultBlock>()) return false;
    return true;
}

// A message as the summary request shows it: its text, then each tool call with its arguments
// and each tool result (named by the call it answers), those two cut to kToolTextBytes so that
// one large output cannot crowd out the rest.
std::string transcript_text(const Message& message, std::unordered_map<std::string, std::string>& call_names) {
    const auto* blocks = blocks_of(message);
    if (!blocks) return message.get_all_text();
    std::string out;
    auto line = [&](std::string piece) {
        if (!out.empty()) out += '\n';
        out += piece;
    };
    std::string text;
    for (const ContentBlock& block : *blocks) {
        if (const auto* t = block.get_if<quarle_types::TextBlock>()) text += t->text;
    }
    if (!text.empty()) line(std::move(text));
    for (const ContentBlock& block : *blocks) {
        if (const auto* use = block.get_if<ToolUseBlock>()) {
            call_names[use->id] = use->name;
            line(fmt::format("[called {} with {}]", use->name, bounded(use->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kToolTextBytes)));
        } else if (const auto* result = block.get_if<quarle_types::ToolResultBlock>()) {
            auto name = call_names.find(result->tool_use_id);
            const std::string_view tool = name == call_names.end() ? std::string_view("a tool") : std::string_view(name->second);
            line(fmt::format("[{} {}: {}]", result->is_error.value_or(false) ? "error from" : "result of", tool,
                             bounded(result_text(result->content), kToolTextBytes)));
        }
    }
    return out;
}

}  // namespace

std::uint64_t estimate_message_tokens(const Message& message) { return message.get_all_text().size() / 4; }

std::uint64_t estimate_messages_tokens(const std::vector<Message>& messages) {
    std::uint64_t sum = 0;
    for (const Message& m : messages) sum += estimate_message_tokens(m);
    return sum;
}

namespace {

std::size_t block_bytes(const ContentBlock& block) {
    if (const auto* text = block.get_if<quarle_types::TextBlock>()) return text->text.size();
    if (const auto* thinking = block.get_if<quarle_types::ThinkingBlock>()) return thinking->thinking.size();
    if (const auto* use = block.get_if<quarle_types::ToolUseBlock>()) return use->name.size() + use->input.dump().size();
    if (const auto* result = block.get_if<quarle_types::ToolResultBlock>()) {
        if (result->content.is_text()) return result->content.text().size();
        std::size_t bytes = 0;
        for (const ContentBlock& inner : result->content.blocks()) bytes += block_bytes(inner);
        return bytes;
    }
    return 0;
}

}  // namespace

std::uint64_t estimate_context_tokens(const Message& message) {
    const auto* blocks = blocks_of(message);
    if (!blocks) return estimate_message_tokens(message);
    std::size_t bytes = 0;
    for (const ContentBlock& block : *blocks) bytes += block_bytes(block);
    return bytes / 4;
}

std::uint64_t estimate_context_tokens(const std::vector<Message>& messages) {
    std::uint64_t sum = 0;
    for (const Message& m : messages) sum += estimate_context_tokens(m);
    return sum;
}

std::pair<std::vector<Message>, std::uint64_t> snip_compact(std::vector<Message> messages, std::size_t keep) {
    if (keep >= messages.size()) return {std::move(messages), 0};
    std::size_t cut = messages.size() - keep;
    std::uint64_t freed = 0;
    for (std::size_t i = 0; i < cut; ++i) freed += estimate_message_tokens(messages[i]);
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
    return {std::move(messages), freed};
}

std::size_t pair_safe_keep(const std::vector<Message>& messages, std::size_t keep) {
    const std::size_t n = messages.size();
    if (keep >= n) return n;
    // Walk the cut back (keeping more) until no kept result refers to a call left behind.
    for (std::size_t start = n - keep;; --start) {
        std::unordered_set<std::string_view> calls;
        bool orphan = false;
        for (std::size_t i = start; i < n && !orphan; ++i) {
            const auto* blocks = blocks_of(messages[i]);
            if (!blocks) continue;
            for (const ContentBlock& block : *blocks) {
                if (const auto* use = block.get_if<quarle_types::ToolUseBlock>()) calls.insert(use->id);
                if (const auto* result = block.get_if<quarle_types::ToolResultBlock>();
                    result && !calls.contains(result->tool_use_id)) {
                    orphan = true;
                    break;
                }
            }
        }
        if (!orphan || start == 0) return n - start;
    }
}

std::size_t fitting_keep(const std::vector<Message>& messages, std::size_t keep, std::uint64_t budget) {
    const std::size_t n = messages.size();
    const std::size_t most = pair_safe_keep(messages, keep);
    // The fewest: from the last message that opens an exchange (nothing when none does).
    std::size_t fewest = n;
    for (std::size_t i = n; i-- > 0;) {
        if (opens_exchange(messages[i])) {
            fewest = n - i;
            break;
        }
    }
    if (fewest >= most) return most;
    std::uint64_t tail = 0;
    std::size_t counted = 0;  // last messages whose estimate is in `tail`
    auto measured = [&](std::size_t count) {
        for (; counted < count; ++counted) tail += estimate_context_tokens(messages[n - 1 - counted]);
        return tail;
    };
    // Fewer kept messages only while those kept would not fit the budget; each cut pair-safe.
    for (std::size_t count = fewest;;) {
        const std::size_t next = count + 1 <= most ? pair_safe_keep(messages, count + 1) : count;
        if (next == count || next > most || measured(next) >= budget) return count;
        count = next;
    }
}

boost::asio::awaitable<mivo::Result<CompactResult, QuarleError>> compact_conversation(
    quarle_types::Provider& provider, std::vector<Message> messages, std::string model, std::size_t keep,
    std::optional<std::string> instructions, CompactLimits limits) {
    const std::size_t n = messages.size();
    if (n <= keep) co_return CompactResult{{}, n, n, 0};

    const std::size_t summarized = n - keep;
    std::string transcript;
    std::uint64_t freed = 0;
    std::unordered_map<std::string, std::string> call_names;
    for (std::size_t i = 0; i < summarized; ++i) {
        if (i) transcript += "\n\n";
        transcript += fmt::format("{}: {}", role_name(messages[i].role), transcript_text(messages[i], call_names));
        freed += estimate_message_tokens(messages[i]);
    }

    CompletionRequest request;
    request.model = std::move(model);
    request.messages.push_back(Message::user(fmt::format("Here is the conversation history to summarize:\n\n{}\n\n{}",
                                                         transcript, get_compact_prompt(instructions))));
    request.system = std::string(kSummarizerSystem);
    request.max_tokens = kSummaryMaxTokens;
    request.temperature = 0.0f;

    // Without a token the waits below never see a cancel.
    platform::runtime::CancellationToken cancel = limits.cancel.value_or(platform::runtime::CancellationToken());
    if (cancel.is_cancelled()) co_return mivo::fail(QuarleError::cancelled());

    auto opened = co_await detail::watched(provider.complete(std::move(request)), cancel, limits.idle_limit);
    if (opened.index() == 1) {
        if (std::get<1>(opened) == detail::WaitEnd::Cancelled) co_return mivo::fail(QuarleError::cancelled());
        co_return mivo::fail(summary_stalled());
    }
    auto stream_result = std::move(std::get<0>(opened));
    if (!stream_result.has_value()) co_return mivo::fail(std::move(stream_result).error());
    quarle_types::CompletionStream stream = std::move(stream_result).value();

    quarle_types::StreamAccumulator accumulator;
    for (;;) {
        auto next = co_await detail::watched(stream.next(), cancel, limits.idle_limit);
        if (next.index() == 1) {
            if (std::get<1>(next) == detail::WaitEnd::Cancelled) co_return mivo::fail(QuarleError::cancelled());
            co_return mivo::fail(summary_stalled());
        }
        auto event = std::move(std::get<0>(next));
        if (!event.has_value()) co_return mivo::fail(std::move(event).error());
        if (!event->has_value()) break;
        StreamEvent e = std::move(**event);
        if (const auto* error = std::get_if<quarle_types::event::Error>(&e))
            co_return mivo::fail(QuarleError::provider(error->message));
        accumulator.process_event(std::move(e));
    }
    auto response = std::move(accumulator).into_response();
    co_return CompactResult{format_compact_summary(response.message.get_all_text()), n, keep + 1, freed};
}

}  // namespace quarle_agent::compact

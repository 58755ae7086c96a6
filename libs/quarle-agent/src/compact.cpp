#include "quarle_agent/compact.hpp"

#include <algorithm>
#include <limits>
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
constexpr std::string_view kSummaryHead = "Here is the conversation history to summarize:\n\n";

// The bytes the transcript may take in a summary request to a model of `window` tokens, besides
// `fixed` bytes of its own words: the window less room for the answer, at three quarters of it
// so that text which takes more tokens than the estimate of four bytes a token still fits.
std::size_t transcript_budget(std::uint64_t window, std::size_t fixed) {
    const std::uint64_t answer = std::min<std::uint64_t>(kSummaryMaxTokens, window / 2);
    const std::uint64_t bytes = (window - answer) * 3 / 4 * 4;
    const std::uint64_t own = fixed + kSummarizerSystem.size();
    return bytes > own ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes - own, SIZE_MAX)) : 0;
}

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

// `text` cut to about `limit` bytes by leaving out its middle (a reply's end often says what
// came of it, and the page writes a turn's tool calls after its text), saying how much went.
std::string middle_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string_view head = platform::text::take_bytes(text, limit - limit / 2);
    std::size_t from = text.size() - limit / 2;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    std::string_view tail = text.substr(from);
    return fmt::format("{}\n… [{} bytes left out] …\n{}", head, text.size() - head.size() - tail.size(), tail);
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

// The bytes a cut adds at most: its "… [N more bytes]" or "… [N bytes left out] …" words.
constexpr std::size_t kCutWords = 48;
// No part of a message is cut shorter than this; where even that does not fit, the oldest
// messages are left out.
constexpr std::size_t kShortestPart = 64;

// One part of a message in the summary request: its text, a tool call's arguments or a tool's
// result, between fixed words, each cut to its own bound and to the bound that makes the whole
// request fit.
struct Part {
    std::string before, body, after;
    std::size_t own_limit;  // the part's own bound, SIZE_MAX for none
    bool middle;            // cut in the middle (text) or at the end (tool arguments and results)

    std::size_t limit(std::size_t common) const { return std::min(own_limit, common); }
    std::size_t size(std::size_t common) const {
        const std::size_t cap = limit(common);
        return before.size() + after.size() + (body.size() <= cap ? body.size() : cap + kCutWords);
    }
    std::string render(std::size_t common) const {
        const std::size_t cap = limit(common);
        return before + (middle ? middle_cut(body, cap) : bounded(body, cap)) + after;
    }
};

// A message as the summary request shows it: "Role: " and its parts, one a line: its text,
// then each tool call with its arguments and each tool result (named by the call it answers),
// those two cut to kToolTextBytes so that one large output cannot crowd out the rest.
struct Shown {
    std::string lead;
    std::vector<Part> parts;

    std::size_t size(std::size_t common) const {
        std::size_t bytes = lead.size() + (parts.empty() ? 0 : parts.size() - 1);
        for (const Part& part : parts) bytes += part.size(common);
        return bytes;
    }
    std::string render(std::size_t common) const {
        std::string out = lead;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += '\n';
            out += parts[i].render(common);
        }
        return out;
    }
};

Shown shown(const Message& message, std::unordered_map<std::string, std::string>& call_names) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    Shown out{fmt::format("{}: ", role_name(message.role)), {}};
    const auto* blocks = blocks_of(message);
    if (!blocks) {
        out.parts.push_back({"", message.get_all_text(), "", kNone, true});
        return out;
    }
    std::string text;
    for (const ContentBlock& block : *blocks) {
        if (const auto* t = block.get_if<quarle_types::TextBlock>()) text += t->text;
    }
    if (!text.empty()) out.parts.push_back({"", std::move(text), "", kNone, true});
    for (const ContentBlock& block : *blocks) {
        if (const auto* use = block.get_if<ToolUseBlock>()) {
            call_names[use->id] = use->name;
            out.parts.push_back({fmt::format("[called {} with ", use->name),
                                 use->input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "]",
                                 kToolTextBytes, false});
        } else if (const auto* result = block.get_if<quarle_types::ToolResultBlock>()) {
            auto name = call_names.find(result->tool_use_id);
            const std::string_view tool = name == call_names.end() ? std::string_view("a tool") : std::string_view(name->second);
            out.parts.push_back({fmt::format("[{} {}: ", result->is_error.value_or(false) ? "error from" : "result of", tool),
                                 result_text(result->content), "]", kToolTextBytes, false});
        }
    }
    return out;
}

// The transcript of `messages` in at most `budget` bytes: whole where it fits; else every part
// longer than a common bound is cut to it (the largest bound that fits), and where even the
// shortest parts do not fit, the oldest messages are left out. Each cut says what it left out.
std::string fitted_transcript(const std::vector<Shown>& messages, std::size_t budget) {
    constexpr std::size_t kJoin = 2;  // "\n\n" between messages
    auto total = [&](std::size_t from, std::size_t common) {
        std::size_t bytes = 0;
        for (std::size_t i = from; i < messages.size(); ++i) bytes += messages[i].size(common) + (i > from ? kJoin : 0);
        return bytes;
    };
    auto left_out = [](std::size_t count) {
        return fmt::format("[The {} oldest messages are left out here: the conversation is longer than one summary "
                           "request can hold.]",
                           count);
    };
    std::size_t longest = kShortestPart;
    for (const Shown& m : messages)
        for (const Part& part : m.parts) longest = std::max(longest, part.body.size());

    std::size_t from = 0;
    std::size_t common = longest;
    if (total(0, longest) > budget) {
        // The oldest messages go while even their shortest form does not fit.
        auto room = [&](std::size_t dropped) {
            const std::size_t note = dropped ? left_out(dropped).size() + kJoin : 0;
            return budget > note ? budget - note : 0;
        };
        std::size_t shortest = total(0, kShortestPart);
        while (from < messages.size() && shortest > room(from)) {
            shortest -= messages[from].size(kShortestPart) + (from + 1 < messages.size() ? kJoin : 0);
            ++from;
        }
        // The largest common bound that fits: total() grows with it.
        std::size_t low = kShortestPart, high = longest;
        while (low < high) {
            const std::size_t mid = low + (high - low + 1) / 2;
            if (total(from, mid) <= room(from)) low = mid;
            else high = mid - 1;
        }
        common = low;
    }
    std::string out = from ? left_out(from) : std::string();
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (!out.empty()) out += "\n\n";
        out += messages[i].render(common);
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
    std::vector<Shown> shown_messages;
    shown_messages.reserve(summarized);
    std::uint64_t freed = 0;
    std::unordered_map<std::string, std::string> call_names;
    for (std::size_t i = 0; i < summarized; ++i) {
        shown_messages.push_back(shown(messages[i], call_names));
        freed += estimate_message_tokens(messages[i]);
    }
    const std::string prompt = get_compact_prompt(instructions);
    const std::string transcript =
        fitted_transcript(shown_messages, transcript_budget(limits.window.value_or(context_window_for_model(model)),
                                                            kSummaryHead.size() + 2 + prompt.size()));

    CompletionRequest request;
    request.model = std::move(model);
    request.messages.push_back(Message::user(fmt::format("{}{}\n\n{}", kSummaryHead, transcript, prompt)));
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

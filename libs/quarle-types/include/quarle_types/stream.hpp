#pragma once
// One streamed model reply as events in a fixed vocabulary, whatever the wire format, and the
// accumulator that folds them into one CompletionResponse: blocks rebuilt by index, tool
// arguments repaired, token usage summed. An accumulator serves one reply and is not reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarle_types/message.hpp"

namespace quarle_types {

namespace event {
struct MessageStart {
    std::string id;
    std::string model;
    friend bool operator==(const MessageStart&, const MessageStart&) = default;
};
struct ContentBlockStart {
    std::size_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string block_type;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
};
struct TextDelta {
    std::size_t index = 0;
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct InputJsonDelta {
    std::size_t index = 0;
    std::string partial_json;
    friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
};
struct ThinkingDelta {
    std::size_t index = 0;
    std::string thinking;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct ContentBlockStop {
    std::size_t index = 0;
    friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
};
struct MessageDelta {
    std::optional<StopReason> stop_reason;
    std::optional<Usage> usage;
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};
struct MessageStop {
    friend bool operator==(const MessageStop&, const MessageStop&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace event

// In this declared order: the index is the kind.
using StreamEvent = std::variant<event::MessageStart, event::ContentBlockStart, event::TextDelta, event::InputJsonDelta,
                                 event::ThinkingDelta, event::ContentBlockStop, event::MessageDelta, event::MessageStop,
                                 event::Error, event::Ping>;

struct CompletionResponse {
    Message message;
    Usage usage;
    StopReason stop_reason = StopReason::EndTurn;
};

class StreamAccumulator {
public:
    StreamAccumulator() = default;

    void process_event(StreamEvent event);
    CompletionResponse into_response() &&;

private:
    Usage usage_;
    std::optional<std::string> id_;
    std::optional<std::string> model_;
    std::optional<StopReason> stop_reason_;
    std::vector<ContentBlock> blocks_;
    std::unordered_map<std::size_t, std::string> texts_;
    std::unordered_map<std::size_t, std::string> tool_inputs_;
    std::unordered_map<std::size_t, std::string> thinking_;
    std::unordered_map<std::size_t, std::string> block_types_;
    std::unordered_map<std::size_t, std::string> tool_ids_;
    std::unordered_map<std::size_t, std::string> tool_names_;
};

namespace stream {

// Tool arguments streamed as text, read back as JSON: blank gives {}; one whole value is
// kept; else the first value when it is an object (with a line on stderr); else null (with
// a line on stderr). The lines give the text's length, never the text: it may hold secrets.
nlohmann::json parse_tool_input(std::string_view text);

// (cache-read, cache-creation) counts of a provider usage value; (0, 0) for anything else.
std::pair<std::uint64_t, std::uint64_t> cache_usage(const nlohmann::json& provider_usage);
nlohmann::json cache_provider_usage(std::uint64_t cache_read, std::uint64_t cache_creation);
nlohmann::json provider_usage_with_compression(std::uint64_t cache_read, std::uint64_t cache_creation,
                                               std::uint64_t tokens_before);
// Adds the cache and compression counts of `incoming` to those of `usage.provider_usage`.
void fold_cache_usage(Usage& usage, const nlohmann::json& incoming);

// A non-negative JSON integer as a count, else nullopt.
std::optional<std::uint64_t> read_count(const nlohmann::json& value);

}  // namespace stream

}  // namespace quarle_types

#pragma once
// The built-in engine's conversation model: messages, their typed content blocks, roles, stop
// reasons, token usage and the tool description handed to model providers. Plain values:
// copying a message copies every text and JSON value in it. JSON writers exist for the roles,
// the blocks and their source records (keys left out when absent, never written as null);
// a Message as a whole has no JSON form, each provider builds its own wire form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarle_types {

enum class Role { User, Assistant, System };

std::string_view role_word(Role role);  // "user", "assistant", "system"

enum class StopReason { EndTurn, MaxTokens, ToolUse, StopSequence };

// Also the form of a document's source: the same four fields and JSON.
struct ImageSource {
    std::string type;
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    std::optional<std::string> url;
    friend bool operator==(const ImageSource&, const ImageSource&) = default;
};
using DocumentSource = ImageSource;

struct CitationsConfig {
    bool enabled = false;
    friend bool operator==(const CitationsConfig&, const CitationsConfig&) = default;
};

struct ContentBlock;

// The body of a tool result: one text, or a list of blocks (written untagged).
struct ToolResultContent {
    std::variant<std::string, std::vector<ContentBlock>> value;

    bool is_text() const { return value.index() == 0; }
    const std::string& text() const { return std::get<0>(value); }
    const std::vector<ContentBlock>& blocks() const { return std::get<1>(value); }
    friend bool operator==(const ToolResultContent&, const ToolResultContent&);
};

struct TextBlock {
    std::string text;
    friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ImageBlock {
    ImageSource source;
    friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
struct ToolUseBlock {
    std::string id;
    std::string name;
    nlohmann::json input;
    friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
// A call's arguments as a request sends them back to the model: its input when that is an
// object, else an empty object (every route requires one; such a call ran nothing, and its
// result says why).
const nlohmann::json& call_arguments(const ToolUseBlock& use);
struct ToolResultBlock {
    std::string tool_use_id;
    ToolResultContent content;
    std::optional<bool> is_error;
    friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};
struct ThinkingBlock {
    std::string thinking;
    std::string signature;
    friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};
struct RedactedThinkingBlock {
    std::string data;
    friend bool operator==(const RedactedThinkingBlock&, const RedactedThinkingBlock&) = default;
};
struct DocumentBlock {
    DocumentSource source;
    std::optional<std::string> title;
    std::optional<std::string> context;
    std::optional<CitationsConfig> citations;
    friend bool operator==(const DocumentBlock&, const DocumentBlock&) = default;
};
struct OpaqueBlock {
    friend bool operator==(const OpaqueBlock&, const OpaqueBlock&) = default;
};

struct ContentBlock {
    // In this declared order: the index is the kind.
    using Value = std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock,
                               RedactedThinkingBlock, DocumentBlock, OpaqueBlock>;
    Value value;

    ContentBlock() : value(TextBlock{}) {}
    template <class B>
        requires std::is_constructible_v<Value, B&&>
    ContentBlock(B&& block) : value(std::forward<B>(block)) {}

    static ContentBlock text(std::string text) { return TextBlock{std::move(text)}; }

    template <class B>
    const B* get_if() const { return std::get_if<B>(&value); }
    template <class B>
    B* get_if() { return std::get_if<B>(&value); }
    friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

inline bool operator==(const ToolResultContent& a, const ToolResultContent& b) { return a.value == b.value; }

struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::optional<double> cost;  // US dollars
    nlohmann::json provider_usage;  // null, or an object of cache / compression counts
    friend bool operator==(const Usage&, const Usage&) = default;
};

struct MessageMetadata {
    std::optional<std::string> model;
    std::optional<Usage> usage;
    std::optional<StopReason> stop_reason;
    nlohmann::json extra;
    friend bool operator==(const MessageMetadata&, const MessageMetadata&) = default;
};

// Plain text, or an ordered list of blocks.
struct MessageContent {
    std::variant<std::string, std::vector<ContentBlock>> value;

    bool is_text() const { return value.index() == 0; }
    const std::string& text() const { return std::get<0>(value); }
    const std::vector<ContentBlock>& blocks() const { return std::get<1>(value); }
    friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct Message {
    Role role = Role::User;
    MessageContent content;
    std::optional<std::string> id;
    std::optional<MessageMetadata> metadata;

    static Message user(std::string_view text);
    static Message with_blocks(Role role, std::vector<ContentBlock> blocks);

    // The plain text, or the texts of all Text blocks joined with no separator.
    std::string get_all_text() const;
    // The blocks; plain text becomes one Text block (also when empty).
    std::vector<ContentBlock> content_blocks() const;
    friend bool operator==(const Message&, const Message&) = default;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

nlohmann::json to_json(Role role);
nlohmann::json to_json(const ImageSource& source);
nlohmann::json to_json(const CitationsConfig& citations);
nlohmann::json to_json(const ToolResultContent& content);
nlohmann::json to_json(const ContentBlock& block);

}  // namespace quarle_types

/*
 * Builds messages, reads their text and writes their parts as JSON. Content is either plain text
 * or a list of blocks, and the readers here accept both forms. Writing a block goes through one
 * visitor, which calls back into the block writer for the content nested in a tool result.
 */
#include "quarle_types/message.hpp"

namespace quarle_types {

using nlohmann::json;

// The views point at string literals, so they stay valid for the whole run.
std::string_view role_word(Role role) {
    switch (role) {
        case Role::User:
            return "user";
        case Role::Assistant:
            return "assistant";
        case Role::System:
            return "system";
    }
    return "user";
}

Message Message::user(std::string_view text) {
    Message m;
    m.role = Role::User;
    m.content.value = std::string(text);
    return m;
}

Message Message::with_blocks(Role role, std::vector<ContentBlock> blocks) {
    Message m;
    m.role = role;
    m.content.value = std::move(blocks);
    return m;
}

// Gives callers an object whatever the model sent: the null that parse_tool_input returns for
// unreadable arguments reads as {} here. The result refers either to the block's own input or to a
// shared static, so it must not outlive the block.
const json& call_arguments(const ToolUseBlock& use) {
    static const json kNone = json::object();
    return use.input.is_object() ? use.input : kNone;
}

// Joins text blocks with no separator, so "ab" and "cd" give "abcd". Other kinds of block, tool
// results included, add nothing.
std::string Message::get_all_text() const {
    if (content.is_text())
        return content.text();
    std::string out;
    for (const ContentBlock& block : content.blocks())
        if (const auto* t = block.get_if<TextBlock>())
            out += t->text;
    return out;
}

// Returns a copy in block form. Plain text becomes exactly one text block, even when it is empty.
std::vector<ContentBlock> Message::content_blocks() const {
    if (content.is_text())
        return {ContentBlock::text(content.text())};
    return content.blocks();
}

json to_json(Role role) { return std::string(role_word(role)); }

// Unset fields are left out instead of being written as null.
json to_json(const ImageSource& source) {
    json out = json::object();
    out["type"] = source.type;
    if (source.media_type)
        out["media_type"] = *source.media_type;
    if (source.data)
        out["data"] = *source.data;
    if (source.url)
        out["url"] = *source.url;
    return out;
}

json to_json(const CitationsConfig& citations) { return json{{"enabled", citations.enabled}}; }

json to_json(const ToolResultContent& content) {
    if (content.is_text())
        return content.text();
    json out = json::array();
    // Recursive: a tool result's blocks pass through the same visitor that called this function.
    for (const ContentBlock& block : content.blocks())
        out.push_back(to_json(block));
    return out;
}

namespace {

// Needs an overload for each alternative of the block variant, since std::visit does not compile
// without one.
struct BlockWriter {
    json operator()(const TextBlock& b) const { return json{{"type", "text"}, {"text", b.text}}; }
    json operator()(const ImageBlock& b) const { return json{{"type", "image"}, {"source", to_json(b.source)}}; }
    json operator()(const ToolUseBlock& b) const {
        return json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
    }
    json operator()(const ToolResultBlock& b) const {
        json out{{"type", "tool_result"}, {"tool_use_id", b.tool_use_id}, {"content", to_json(b.content)}};
        // Written only when set, so an explicit false stays distinct from no value.
        if (b.is_error)
            out["is_error"] = *b.is_error;
        return out;
    }
    json operator()(const ThinkingBlock& b) const {
        return json{{"type", "thinking"}, {"thinking", b.thinking}, {"signature", b.signature}};
    }
    json operator()(const RedactedThinkingBlock& b) const {
        return json{{"type", "redacted_thinking"}, {"data", b.data}};
    }
    json operator()(const DocumentBlock& b) const {
        json out{{"type", "document"}, {"source", to_json(b.source)}};
        if (b.title)
            out["title"] = *b.title;
        if (b.context)
            out["context"] = *b.context;
        if (b.citations)
            out["citations"] = to_json(*b.citations);
        return out;
    }
    json operator()(const OpaqueBlock&) const { return json{{"type", "opaque"}}; }
};

}  // namespace

json to_json(const ContentBlock& block) { return std::visit(BlockWriter{}, block.value); }

}  // namespace quarle_types

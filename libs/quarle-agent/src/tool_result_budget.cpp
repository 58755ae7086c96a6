/*
 * Shrinks a conversation by overwriting its oldest large tool results, in place, with short
 * placeholders. One pass adds up the size of the tool results; if that exceeds the budget, a
 * second pass walks from the oldest message and replaces results until the excess is covered. A
 * result that names a saved output file gets a placeholder repeating that path, so the text stays
 * reachable. Messages and blocks are never removed, so a result keeps its place beside its call.
 */
#include "quarle_agent/tool_result_budget.hpp"

#include <fmt/format.h>

namespace quarle_agent {
namespace {

using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::TextBlock;
using quarle_types::ToolResultBlock;

constexpr std::size_t kUntouchedTail = 6;
constexpr std::size_t kReplaceableAbove = 200;
constexpr std::size_t kMaxSpillPath = 1024;
constexpr std::string_view kPathStart = "full output: ";
constexpr std::string_view kPathEnd = "; read it with";

// Counts bytes, not characters or tokens. For a block list only the text blocks add to the size.
std::uint64_t result_size(const ToolResultBlock& block) {
    if (block.content.is_text()) return block.content.text().size();
    std::uint64_t size = 0;
    for (const ContentBlock& inner : block.content.blocks())
        if (const auto* text = inner.get_if<TextBlock>()) size += text->text.size();
    return size;
}

std::vector<ContentBlock>* blocks_of(Message& message) {
    return std::get_if<std::vector<ContentBlock>>(&message.content.value);
}

// The saved-output path a capped result names between its two markers, if any.
std::optional<std::string> spill_path(std::string_view text) {
    auto start = text.find(kPathStart);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(start + kPathStart.size());
    auto end = rest.find(kPathEnd);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view raw = rest.substr(0, end);
    std::string path;
    // Each pair of backslashes collapses into one and a lone one stays, so C:\\tmp\\o.txt is read
    // as C:\tmp\o.txt. The length limit below applies to the collapsed path.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        path += raw[i];
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
    }
    if (path.empty() || path.size() > kMaxSpillPath) return std::nullopt;
    return path;
}

std::string placeholder(std::string_view old_text) {
    if (auto path = spill_path(old_text))
        return fmt::format(
            "[older tool result dropped to save context; the output was saved at {} — read it with read_file path={} "
            "offset=1 limit=500 if needed]",
            *path, *path);
    return "[truncated — re-read file if needed]";
}

}  // namespace

void apply_tool_result_budget(std::vector<Message>& messages, std::uint64_t budget) {
    std::uint64_t total = 0;
    for (Message& message : messages)
        if (auto* blocks = blocks_of(message))
            for (const ContentBlock& block : *blocks)
                if (const auto* result = block.get_if<ToolResultBlock>()) total += result_size(*result);
    if (total <= budget || messages.size() <= kUntouchedTail) return;

    const std::uint64_t excess = total - budget;
    std::uint64_t freed = 0;
    // The newest six messages are never walked: with eight messages only indexes 0 and 1 are
    // candidates.
    for (std::size_t i = 0; i + kUntouchedTail < messages.size(); ++i) {
        auto* blocks = blocks_of(messages[i]);
        if (!blocks) continue;
        for (ContentBlock& block : *blocks) {
            // With 60000 bytes against a budget of 50000 the excess is 10000, so two results of
            // 8000 bytes are replaced and the third stays.
            if (freed >= excess) return;
            auto* result = block.get_if<ToolResultBlock>();
            // Results held as block lists count towards the total but are not replaced.
            if (!result || !result->content.is_text() || result->content.text().size() <= kReplaceableAbove) continue;
            std::string& text = std::get<std::string>(result->content.value);
            // The size and the path must both be taken from the old text before the swap
            // overwrites it.
            freed += text.size();
            std::string replacement = placeholder(text);
            text.swap(replacement);
        }
    }
}

}  // namespace quarle_agent

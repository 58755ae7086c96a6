#include "agent_core/quarle_adapter/conversation.hpp"

#include "platform/text/utf8.hpp"

namespace agent_core::quarle_adapter {

using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::Role;

std::vector<Message> history_messages(const std::vector<agent_types::HistoryMessage>& history) {
    std::vector<Message> out;
    bool started = false;
    for (const auto& entry : history) {
        if (platform::text::trim(entry.content).empty()) continue;
        if (!started && entry.role != "user") continue;
        started = true;
        if (entry.role == "user") {
            out.push_back(Message{Role::User, {entry.content}, std::nullopt, std::nullopt});
        } else if (entry.role == "assistant") {
            out.push_back(Message{Role::Assistant, {entry.content}, std::nullopt, std::nullopt});
        }
    }
    return out;
}

Message user_message(const std::string& prompt, const std::vector<agent_types::Attachment>& attachments) {
    if (attachments.empty()) return Message{Role::User, {prompt}, std::nullopt, std::nullopt};
    std::vector<ContentBlock> blocks{ContentBlock::text(prompt)};
    for (const auto& a : attachments) {
        if (a.content_type.size() >= 6 && a.content_type.starts_with("image/")) {
            if (!a.data_base64.empty())
                blocks.push_back(quarle_types::ImageBlock{{"base64", a.content_type, a.data_base64, std::nullopt}});
            continue;
        }
        if (!a.extracted_text || platform::text::trim(*a.extracted_text).empty()) continue;
        std::string_view text = platform::text::take_chars(*a.extracted_text, kAttachmentTextLimit);
        std::string fenced = "``` " + a.name + "\n" + std::string(text);
        if (text.size() < a.extracted_text->size()) fenced += "\n…[truncated]";
        fenced += "\n```";
        blocks.push_back(ContentBlock::text(std::move(fenced)));
    }
    return Message::with_blocks(Role::User, std::move(blocks));
}

}  // namespace agent_core::quarle_adapter

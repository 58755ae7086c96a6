/*
 * Converts a request's history and attachments into engine messages, and keeps count of which
 * earlier turns survive compaction. CarriedHistory never sees the engine's messages after
 * construction; it works from message counts alone. Each compacting() call must therefore come
 * before its compacted() call, which subtracts the new count from the one stored.
 */
#include "agent_core/quarle_adapter/conversation.hpp"

#include <algorithm>

#include "agent_core/context_snapshot/accounting.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::quarle_adapter {

using quarle_types::ContentBlock;
using quarle_types::Message;
using quarle_types::Role;

std::vector<Message> history_messages(const std::vector<agent_types::HistoryMessage>& history) {
    std::vector<Message> out;
    bool started = false;
    for (const auto& entry : history) {
        // Blank entries are skipped before the role is looked at, so a blank user turn does not
        // start the conversation.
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
            // An image without data is dropped even when it has extracted text, since the continue
            // below skips the text branch.
            if (!a.data_base64.empty())
                blocks.push_back(quarle_types::ImageBlock{{"base64", a.content_type, a.data_base64, std::nullopt}});
            continue;
        }
        if (!a.extracted_text || platform::text::trim(*a.extracted_text).empty()) continue;
        std::string_view text = platform::text::take_chars(*a.extracted_text, kAttachmentTextLimit);
        std::string fenced = "``` " + a.name + "\n" + std::string(text);
        // take_chars counts characters while size() counts bytes; a shorter result still means
        // that text was cut off.
        if (text.size() < a.extracted_text->size()) fenced += "\n…[truncated]";
        fenced += "\n```";
        blocks.push_back(ContentBlock::text(std::move(fenced)));
    }
    return Message::with_blocks(Role::User, std::move(blocks));
}

std::uint32_t context_window(std::optional<std::uint32_t> configured, const std::optional<agent_types::LocalRuntime>& local,
                             std::string_view model) {
    return context_snapshot::context_window(configured, local, model);
}

std::uint8_t compaction_threshold_pct(std::uint8_t asked) { return std::clamp<std::uint8_t>(asked, 50, 95); }

CarriedHistory::CarriedHistory(const std::vector<Message>& carried) : left_(carried.size()) {
    carried_.reserve(carried.size());
    for (const Message& m : carried)
        carried_.push_back({m.role == Role::Assistant ? "assistant" : "user", m.get_all_text()});
}

void CarriedHistory::compacting(std::uint64_t count) { before_ = count; }

std::vector<agent_types::HistoryMessage> CarriedHistory::compacted(const std::optional<std::string>& summary,
                                                                   std::uint64_t count) {
    // The compaction kept the last messages of the history and put any summary before them.
    const std::uint64_t kept = summary && count > 0 ? count - 1 : count;
    // Example: 12 messages end as 5 with a summary, so 4 were kept and 8 dropped.
    dropped_ = before_ > kept ? before_ - kept : 0;
    // Before it, the history was [earlier summary], the carried messages still held, the run's own.
    const std::uint64_t lead = summary_ ? 1 : 0;
    // An earlier summary sits first and is dropped first, so it uses up one of the dropped
    // messages; the min keeps the run's own messages from being counted as carried ones. Example:
    // with a summary and 2 carried left, dropping 2 messages removes the summary and 1 carried.
    const std::uint64_t cut = dropped_ > lead ? std::min<std::uint64_t>(left_, dropped_ - lead) : 0;
    left_ -= static_cast<std::size_t>(cut);
    // Without a new summary, the old one is gone as soon as anything was dropped, and stays when
    // nothing was.
    if (summary)
        summary_ = summary;
    else if (dropped_ > 0)
        summary_.reset();

    std::vector<agent_types::HistoryMessage> out;
    out.reserve(left_ + 1);
    if (summary_) out.push_back({"user", *summary_});
    // left_ starts at the size of carried_ and only shrinks, so this start stays within the
    // vector.
    out.insert(out.end(), carried_.end() - static_cast<std::ptrdiff_t>(left_), carried_.end());
    return out;
}

}  // namespace agent_core::quarle_adapter

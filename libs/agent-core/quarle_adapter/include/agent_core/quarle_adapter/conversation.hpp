#pragma once
// How a run request's conversation enters the built-in engine: the earlier turns (blank ones
// dropped, starting at the first user turn, other roles dropped) and the new user turn (the
// prompt, then the attachments: images with data as image blocks, other files with extracted
// text as a fenced text block of at most 100000 characters).

#include <vector>

#include "agent_types/requests.hpp"
#include "quarle_types/message.hpp"

namespace agent_core::quarle_adapter {

inline constexpr std::size_t kAttachmentTextLimit = 100000;

std::vector<quarle_types::Message> history_messages(const std::vector<agent_types::HistoryMessage>& history);
quarle_types::Message user_message(const std::string& prompt, const std::vector<agent_types::Attachment>& attachments);

}  // namespace agent_core::quarle_adapter

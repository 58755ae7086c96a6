#pragma once
// How a run request's conversation enters the built-in engine: the earlier turns (blank ones
// dropped, starting at the first user turn, other roles dropped) and the new user turn (the
// prompt, then the attachments: images with data as image blocks, other files with extracted
// text as a fenced text block of at most 100000 characters).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/requests.hpp"
#include "quarle_types/message.hpp"

namespace agent_core::quarle_adapter {

inline constexpr std::size_t kAttachmentTextLimit = 100000;

std::vector<quarle_types::Message> history_messages(const std::vector<agent_types::HistoryMessage>& history);
quarle_types::Message user_message(const std::string& prompt, const std::vector<agent_types::Attachment>& attachments);

// The context window the conversation is measured against: the configured one (0 is none),
// else the local server's, else the model's (the meter's lookup).
std::uint32_t context_window(std::optional<std::uint32_t> configured, const std::optional<agent_types::LocalRuntime>& local,
                             std::string_view model);
// The per cent of the window at which the conversation is compacted, kept within 50..95.
std::uint8_t compaction_threshold_pct(std::uint8_t asked);

// The earlier conversation a run was given, followed through the run's compactions: what of it
// the run still carries, as the history to send the next run in its place.
class CarriedHistory {
public:
    explicit CarriedHistory(const std::vector<quarle_types::Message>& carried);

    // A compaction of the run's history of `count` messages begins.
    void compacting(std::uint64_t count);
    // It ended with `count` messages, the first of them `summary` when one came back. Returns
    // the summary (the newest one, as a user message) and the earlier messages still carried.
    std::vector<agent_types::HistoryMessage> compacted(const std::optional<std::string>& summary, std::uint64_t count);
    // How many messages the last compaction dropped.
    std::uint64_t dropped() const { return dropped_; }

private:
    std::vector<agent_types::HistoryMessage> carried_;
    std::size_t left_;  // the last ones of carried_ the run still holds, after any summary
    std::optional<std::string> summary_;  // the run history's first message, when it is one
    std::uint64_t before_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace agent_core::quarle_adapter

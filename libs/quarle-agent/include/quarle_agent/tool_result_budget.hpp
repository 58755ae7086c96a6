#pragma once
// Keeping tool outputs from flooding the model's context: one result is capped before it
// becomes a tool-result block, and older large results in the history give way to short
// placeholders once all results together pass a budget. Sizes are UTF-8 bytes; every cut
// falls on a character boundary.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarle_agent {

// `text` unchanged when `max` is 0 or the text fits. Otherwise, with 166 lines or more, the
// first and last 80 lines around an omission note; else the first 70% and last 20% of `max`
// bytes around a note counting the bytes left out.
std::string cap_tool_result(std::string_view text, std::size_t max);

}  // namespace quarle_agent

#include <cstdint>
#include <vector>

#include "quarle_types/message.hpp"

namespace quarle_agent {

// Once the tool results of `messages` together pass `budget` bytes (and there are more than 6
// messages), replaces text results over 200 bytes, oldest first and never in the last 6
// messages, by a placeholder naming the saved full output when the text names one. The caller
// holds the history's lock.
void apply_tool_result_budget(std::vector<quarle_types::Message>& messages, std::uint64_t budget);

}  // namespace quarle_agent

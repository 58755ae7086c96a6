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

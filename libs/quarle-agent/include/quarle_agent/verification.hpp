#pragma once
// Verification by tests: a classifier that judges the newest recorded test run, and the
// reader of an HTTP status out of a provider's streamed error text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarle_agent/tool_call_record.hpp"

namespace quarle_agent {

struct TestCheck {
    enum class Kind : std::uint8_t { NoTestRun, Failed, Passed };
    Kind kind = Kind::NoTestRun;
    std::string output;  // Failed: the test run's result text
};

// The newest "Bash"/"bash" call among the last 30 whose command runs tests decides: an error
// result, or a fail signal without a pass signal, is Failed; anything else Passed.
TestCheck benchmark_check_tests(std::span<const ToolCallRecord> records);

// "HTTP 529: busy" gives 529. The text must begin "HTTP "; the number runs to the first ':'
// (or the end), may be surrounded by white space and carry one '+', and must fit 16 bits.
std::optional<std::uint16_t> http_status_of(std::string_view text);

}  // namespace quarle_agent

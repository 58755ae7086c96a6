#pragma once
// Lenient readers of a tool call's JSON arguments, shared by the file and search tools. A
// member is looked up only when the input is an object; a missing member or null counts as
// not given. None checks an upper bound: the tools clamp values themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/errors.hpp"
#include "mivo/result.hpp"

namespace agent_tools::fs::search {

// A string gives one text (an empty one too), an array of strings gives them in order;
// anything else: Validation "`{key}` must be a string or array of strings".
mivo::Result<std::vector<std::string>, ToolError> strings_arg(const nlohmann::json& input, std::string_view key);
// A boolean gives its value, not given is false; anything else: Validation "`{key}` must be a boolean".
mivo::Result<bool, ToolError> bool_arg(const nlohmann::json& input, std::string_view key);
// A JSON integer that is not negative (5.0, -1, "5" are refused with
// "`{key}` must be a non-negative integer").
mivo::Result<std::optional<std::uint64_t>, ToolError> uint_arg(const nlohmann::json& input, std::string_view key);

}  // namespace agent_tools::fs::search

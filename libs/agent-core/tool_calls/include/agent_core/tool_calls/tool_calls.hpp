#pragma once
// Tool calls that a model wrote into its answer text instead of using the server's native
// tool calling (small local models do): fenced JSON blocks, "[tool_call name=...]{...}" tags
// and "[tool k=v ...]" tags. Also the repair of one common confusion of small models, a shell
// command sent to read_file. Pure text processing; thread-safe; never fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_core::tool_calls {

struct ParsedToolCall {
    std::string name;
    nlohmann::json arguments;

    bool operator==(const ParsedToolCall&) const = default;
};

// Whether a name is one of the run's tools (exact match).
using ToolNamePredicate = std::function<bool(std::string_view)>;

// The calls written in `text`, in the order found, each already repaired.
std::vector<ParsedToolCall> extract_tool_calls(std::string_view text, const ToolNamePredicate& is_tool);

// read_file calls that carry a shell command become run_command calls; others pass unchanged.
ParsedToolCall repair_tool_call(std::string name, nlohmann::json arguments);

// (name, arguments) of a call object {"name"|"tool"|"tool_name", "arguments"|"args"|...}.
std::optional<ParsedToolCall> named_call_value(const nlohmann::json& value, const ToolNamePredicate& is_tool);
std::optional<ParsedToolCall> call_from_fence(const nlohmann::json& value, std::string_view fence_name,
                                              const ToolNamePredicate& is_tool);

// Whether trimmed text reads as a shell command rather than a path.
bool looks_like_shell_command(std::string_view text);

}  // namespace agent_core::tool_calls

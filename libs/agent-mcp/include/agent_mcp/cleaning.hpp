#pragma once
// Making what an MCP server sends safe to show: text cleaned of control characters and
// capped, unique tool names of safe characters, input schemas checked and capped, and the
// rewrite that keeps server output from passing for the program's own notices.
// Pure functions; safe from any thread.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_mcp {

// One tool as a server lists it.
struct ToolInfo {
    std::string name;         // 1 to 256 bytes, exactly as sent
    std::string description;  // empty when absent or not a string
    nlohmann::json input_schema;  // as sent; null when absent
    friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

namespace tool {

inline constexpr std::size_t kDescriptionLimit = 400;
inline constexpr std::size_t kTitleLimit = 80;
inline constexpr std::size_t kServerNameLimit = 64;
inline constexpr std::size_t kBriefNameLimit = 128;
inline constexpr std::size_t kSchemaLimitBytes = 65536;

// Control characters become spaces, white-space runs one space, no white space at either
// end; over `limit` characters: the first `limit`, trailing white space removed, then "…".
std::string clean_text(std::string_view text, std::size_t limit);
// The first 6 hex digits of the name's SHA-256.
std::string short_hash(std::string_view text);
// Every character but ASCII letters, digits, "_" and "-" as one "_".
std::string clean_segment(std::string_view name);
// One unique "mcp__<server>__<tool>" name per tool, in order; `taken` is updated.
std::vector<std::string> tool_names(std::string_view server, const std::vector<ToolInfo>& tools,
                                    std::set<std::string>& taken);
// An object schema of at most 64 KiB (compact) with its descriptions capped; anything else
// becomes {"type": "object", "additionalProperties": true}.
nlohmann::json clean_schema(const nlohmann::json& schema);
void cap_descriptions(nlohmann::json& value);
// "[…" becomes "[...".
std::string defang_markers(std::string_view text);

}  // namespace tool
}  // namespace agent_mcp

#pragma once
// The raw outcome of one successful "tools/call", before secrets and markers are removed.
// A pure function; safe from any thread.

#include <string>

#include <nlohmann/json.hpp>

namespace agent_mcp {

inline constexpr std::string_view kOmittedBlock = "[image/resource omitted]";

struct ToolOutcome {
    std::string text;       // the content's texts joined by line feeds; may be empty
    bool is_error = false;  // "isError" was exactly true
    friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// Text blocks in order, every other block as "[image/resource omitted]"; with no piece at
// all, "structuredContent" as compact JSON.
ToolOutcome outcome_from(const nlohmann::json& result);

}  // namespace agent_mcp

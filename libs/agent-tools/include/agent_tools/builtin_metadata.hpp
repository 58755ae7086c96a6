#pragma once
// The declared metadata of the program's own tools (name, title, version, class, risk, modes,
// flags, time limit, result cap), kept in one table so that the tools, the permission layer
// and the tests agree. BuiltinTool implements the Tool operations that the table answers; a
// built-in tool adds its description, schema and body.

#include <cstdint>
#include <span>
#include <string_view>

#include "agent_tools/tool.hpp"

namespace agent_tools {

struct ToolMetadata {
    std::string_view name;
    std::string_view title;
    std::uint32_t version = 1;
    agent_policy::ToolClass tool_class = agent_policy::ToolClass::Read;
    agent_policy::RiskClassification risk = agent_policy::RiskClassification::Low;
    std::span<const agent_types::RunMode> modes;  // empty: every mode
    bool idempotent = false;
    bool mutates = false;
    bool checkpointed = false;
    std::uint32_t timeout_ms = 0;
    std::uint32_t result_cap_tokens = 0;
};

// All 27 rows, in the table's order.
std::span<const ToolMetadata> builtin_tool_metadata();
// The row of a built-in tool; null for any other name.
const ToolMetadata* find_builtin_metadata(std::string_view name);

class BuiltinTool : public Tool {
public:
    // `name` must be a row of the table (a programming error otherwise: aborts).
    explicit BuiltinTool(std::string_view name);

    const ToolMetadata& metadata() const { return metadata_; }

    std::string_view name() const override { return metadata_.name; }
    std::uint32_t version() const override { return metadata_.version; }
    std::string_view title() const override { return metadata_.title; }
    agent_policy::ToolClass tool_class() const override { return metadata_.tool_class; }
    agent_policy::RiskClassification risk() const override { return metadata_.risk; }
    std::span<const agent_types::RunMode> modes() const override { return metadata_.modes; }
    bool idempotent() const override { return metadata_.idempotent; }
    bool mutates() const override { return metadata_.mutates; }
    bool checkpointed() const override { return metadata_.checkpointed; }
    std::uint32_t timeout_ms() const override { return metadata_.timeout_ms; }
    std::uint32_t result_cap_tokens() const override { return metadata_.result_cap_tokens; }

private:
    const ToolMetadata& metadata_;
};

}  // namespace agent_tools

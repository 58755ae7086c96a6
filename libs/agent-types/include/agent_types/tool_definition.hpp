#pragma once
// One tool as offered to a model: name, description and the JSON schema of its input.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace agent_types {

struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json parametersSchema;

    // {"name":..,"description":..,"parametersSchema":..}, compact, in that order.
    void write_json(platform::json::JsonWriter& w) const;
    std::string to_json_text() const;

    bool operator==(const ToolDefinition&) const = default;
};

}  // namespace agent_types

/*
 * Reads optional search arguments from JSON, treating a missing key and an explicit null alike and
 * reporting a wrong type as a validation error that names the key.
 */
#include "agent_tools/fs/args.hpp"

#include <fmt/format.h>

#include "tool_support.hpp"

namespace agent_tools::fs::search {

// A single string becomes a list of one, so callers handle one shape.
mivo::Result<std::vector<std::string>, ToolError> strings_arg(const nlohmann::json& input, std::string_view key) {
    const nlohmann::json* value = support::member(input, key);
    std::vector<std::string> out;
    if (value == nullptr || value->is_null()) return out;
    if (value->is_string()) {
        out.push_back(value->get<std::string>());
        return out;
    }
    if (value->is_array()) {
        for (const auto& item : *value) {
            if (!item.is_string()) break;
            out.push_back(item.get<std::string>());
        }
        // The loop stops at the first non-string, so a size difference means a bad item: ["*.rs",
        // 3] gives 1 against 2 and fails. An empty array gives 0 and 0 and passes as an empty
        // list.
        if (out.size() == value->size()) return out;
    }
    return mivo::fail(ToolError::validation(fmt::format("`{}` must be a string or array of strings", key)));
}

mivo::Result<bool, ToolError> bool_arg(const nlohmann::json& input, std::string_view key) {
    const nlohmann::json* value = support::member(input, key);
    if (value == nullptr || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    return mivo::fail(ToolError::validation(fmt::format("`{}` must be a boolean", key)));
}

mivo::Result<std::optional<std::uint64_t>, ToolError> uint_arg(const nlohmann::json& input, std::string_view key) {
    const nlohmann::json* value = support::member(input, key);
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
    // A non-negative number may still be stored as signed when the JSON was built from a C++ int.
    // Negatives fail here, and so does 5.0, which is stored as a float.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
    return mivo::fail(ToolError::validation(fmt::format("`{}` must be a non-negative integer", key)));
}

}  // namespace agent_tools::fs::search

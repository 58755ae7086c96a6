#pragma once
// Lenient readers of a tool call's JSON arguments for the command, terminal, index, note and
// skill tools: a member of the wrong type counts as not given. Private to agent-tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/text/utf8.hpp"

namespace agent_tools::args {

// The member when the input is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& input, const char* key) {
    if (!input.is_object())
        return nullptr;
    const auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
}

inline const std::string* string_member(const nlohmann::json& input, const char* key) {
    const nlohmann::json* value = member(input, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A string member with something besides white space, trimmed.
inline std::optional<std::string_view> trimmed_text(const nlohmann::json& input, const char* key) {
    const std::string* text = string_member(input, key);
    if (text == nullptr || platform::text::trim(*text).empty())
        return std::nullopt;
    return platform::text::trim(*text);
}

// A JSON integer that is not negative (5.0 and -1 count as not given).
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& input, const char* key) {
    const nlohmann::json* value = member(input, key);
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

inline bool boolean_or(const nlohmann::json& input, const char* key, bool fallback) {
    const nlohmann::json* value = member(input, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace agent_tools::args

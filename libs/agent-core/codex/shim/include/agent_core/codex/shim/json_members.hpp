#pragma once
// Reading members of JSON from the outside (Codex's requests and notifications, model chunks)
// without throwing: a member of the wrong type is as good as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent_core::codex {

// The member under `key` when `v` is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it != v.end() ? &*it : nullptr;
}

// The member under `key` when it is a string.
inline const std::string* string_at(const nlohmann::json& v, std::string_view key) {
    const nlohmann::json* m = member(v, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A non-negative integer (written without fraction or exponent) that fits 64 bits.
inline std::optional<std::uint64_t> count_of(const nlohmann::json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace agent_core::codex

/*
 * Turns the body of a refresh answer into a `RefreshResponse`, or into a failure text that says
 * which field or shape was wrong. `read_refresh_response` parses the body and accepts two shapes,
 * an array by position or an object by key; both hand each value to `read_field` under an index
 * into `kKeys`. That index ties the parts together: it picks the output field, the rule for the
 * value's kind and the name used in failure texts. The first failure ends the reading, so a
 * half-filled result is not returned.
 */
#include "refresh_response.hpp"

#include <limits>

#include <fmt/format.h>

#include "agent_types/record.hpp"

namespace agent_host::session {

namespace {

using agent_types::record::Node;
using Failure = mivo::Result<void, std::string>;

// The order is fixed by three users: it is the order of the array form, the case numbers in
// `read_field` and the slots of `seen`. The two required keys must stay first, because the check
// for missing keys looks at indexes 0 and 1.
constexpr std::string_view kKeys[4] = {"accessToken", "refreshToken", "expiresIn", "deviceId"};

std::string_view kind_name(Node::Kind kind) {
    switch (kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return "a boolean";
        case Node::Kind::Int:
        case Node::Kind::UInt:
        case Node::Kind::Float: return "a number";
        case Node::Kind::String: return "a string";
        case Node::Kind::Array: return "an array";
        case Node::Kind::Object: return "an object";
    }
    return "a value";
}

// Null is refused for the two tokens, while for `expiresIn` and `deviceId` it reads like an absent
// field and leaves the optional empty.
Failure read_field(std::size_t index, const Node& value, RefreshResponse& out) {
    const std::string_view key = kKeys[index];
    auto wrong = [&](std::string_view wanted) {
        return mivo::fail(fmt::format("`{}` is {}, not {}", key, kind_name(value.kind), wanted));
    };
    switch (index) {
        case 0:
        case 1:
            if (value.kind != Node::Kind::String) return Failure(wrong("a string"));
            (index == 0 ? out.access_token : out.refresh_token) = value.text;
            return {};
        case 2:
            if (value.kind == Node::Kind::Null) return {};
            if (value.kind == Node::Kind::Int) {
                out.expires_in = value.int_value;
                return {};
            }
            // An unsigned node is cast only when it fits: 9223372036854775807 passes,
            // 9223372036854775808 gets the out-of-range text. A float, even one like 60.0, falls
            // through to "is a number, not a whole number".
            if (value.kind == Node::Kind::UInt &&
                value.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.expires_in = static_cast<std::int64_t>(value.uint_value);
                return {};
            }
            if (value.kind == Node::Kind::UInt) return mivo::fail(std::string("`expiresIn` is out of range"));
            return Failure(wrong("a whole number"));
        default:
            if (value.kind == Node::Kind::Null) return {};
            if (value.kind != Node::Kind::String) return Failure(wrong("a string"));
            out.device_id = value.text;
            return {};
    }
}

}  // namespace

mivo::Result<RefreshResponse, std::string> read_refresh_response(std::string_view body) {
    auto parsed = agent_types::record::parse_text(body);
    if (!parsed.has_value()) {
        const auto& where = parsed.error().where;
        if (!where.known()) return mivo::fail(std::string("the answer is not JSON"));
        return mivo::fail(fmt::format("the answer is not JSON (line {}, column {})", where.line, where.column));
    }
    const Node& node = *parsed;
    RefreshResponse out;
    if (node.kind == Node::Kind::Array) {
        if (node.items.size() != 4)
            return mivo::fail(fmt::format("the answer is an array of {} values, not 4", node.items.size()));
        for (std::size_t i = 0; i < 4; ++i) {
            MIVO_TRY_OK(read_field(i, node.items[i], out));
        }
        return out;
    }
    if (node.kind != Node::Kind::Object)
        return mivo::fail(fmt::format("the answer is {}, not an object", kind_name(node.kind)));
    bool seen[4] = {};
    for (const auto& [key, value] : node.members) {
        std::size_t i = 0;
        while (i < 4 && kKeys[i] != key) ++i;
        if (i == 4) continue;
        // Marked by key and not by value, so `"expiresIn":null` followed by `"expiresIn":60` is
        // refused too.
        if (seen[i]) return mivo::fail(fmt::format("`{}` is given twice", kKeys[i]));
        seen[i] = true;
        MIVO_TRY_OK(read_field(i, value, out));
    }
    for (std::size_t i = 0; i < 2; ++i)
        if (!seen[i]) return mivo::fail(fmt::format("`{}` is missing", kKeys[i]));
    return out;
}

}  // namespace agent_host::session

#pragma once
// The permission contract the agent loop consults before every tool call, and the policy that
// allows everything. The desktop's real policy (its approval bridge) implements the same
// contract elsewhere.
//
// check() may wait (for a user's approval, say); the loop awaits the checks of one reply's
// calls concurrently, so a policy must be safe to call from several calls at once. The request
// is borrowed for the duration of the call. A policy does not fail: a refusal is a Deny.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quarle_tools {

// A tool's own permission level; copied into the request, never interpreted by the loop.
using PermissionLevel = std::uint8_t;

struct PermissionRequest {
    std::string tool_name;
    std::string description;  // "Execute tool '{name}'"
    std::string tool_use_id;  // the model's id of the call
    nlohmann::json tool_input;
    PermissionLevel permission_level = 0;
};

struct PermissionDecision {
    // In declared order; every outcome but Deny lets the call run.
    enum class Kind : std::uint8_t {
        Allow = 0,               // allowed without asking
        AllowUnattended = 1,     // allowed by a rule that needs no record
        ApprovedOnce = 2,        // the user approved this one call
        ApprovedForSession = 3,  // the user approved such calls for the rest of the session
        Deny = 4,
    };
    Kind kind = Kind::Allow;
    std::string reason;  // Deny only

    static PermissionDecision allow() { return {Kind::Allow, {}}; }
    static PermissionDecision deny(std::string why) { return {Kind::Deny, std::move(why)}; }
    bool is_denied() const noexcept { return kind == Kind::Deny; }
    friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

class PermissionPolicy {
public:
    virtual ~PermissionPolicy() = default;
    virtual boost::asio::awaitable<PermissionDecision> check(const PermissionRequest& request) = 0;
    // What the model is told of a call to a tool the agent was not given, in place of "Unknown
    // tool: {name}" (a tool the run's mode leaves out, say); none: the plain text.
    virtual std::optional<std::string> unknown_tool(std::string_view /*tool_name*/) const { return std::nullopt; }
};

// Allows every request at once. Stateless.
class AllowAll final : public PermissionPolicy {
public:
    boost::asio::awaitable<PermissionDecision> check(const PermissionRequest& request) override;
};

}  // namespace quarle_tools

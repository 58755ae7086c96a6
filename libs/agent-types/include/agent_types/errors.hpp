#pragma once
// AgentError: the error of the agent side (host, engines, relays, background agents, the
// sign-in session, the image backend). Each kind has a fixed code and display text; the
// user interface sees the display text, or the code and text inside a run_error event.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/json.hpp"

namespace agent_types {

class AgentError {
public:
    enum class Kind : std::uint8_t {
        Internal,
        ProviderRateLimit,
        ProviderTimeout,
        ProviderError,
        ContextLimitExceeded,
        RunCancelled,
        InvalidTransition,
        BudgetExceeded,
        SecurityViolation,
        LocalToolsMisused,
        Unauthorized,
    };

    static AgentError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }
    static AgentError provider_rate_limit(std::string detail) { return {Kind::ProviderRateLimit, std::move(detail)}; }
    static AgentError provider_timeout(std::string detail) { return {Kind::ProviderTimeout, std::move(detail)}; }
    static AgentError provider_error(std::string detail) { return {Kind::ProviderError, std::move(detail)}; }
    static AgentError context_limit_exceeded() { return {Kind::ContextLimitExceeded, {}}; }
    static AgentError run_cancelled() { return {Kind::RunCancelled, {}}; }
    static AgentError invalid_transition(std::string detail) { return {Kind::InvalidTransition, std::move(detail)}; }
    static AgentError budget_exceeded() { return {Kind::BudgetExceeded, {}}; }
    static AgentError security_violation(std::string detail) { return {Kind::SecurityViolation, std::move(detail)}; }
    static AgentError local_tools_misused(std::string detail) { return {Kind::LocalToolsMisused, std::move(detail)}; }
    static AgentError unauthorized(std::string detail) { return {Kind::Unauthorized, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The detail text; empty for the three kinds without one.
    const std::string& detail() const { return detail_; }
    // Whether the kind carries a detail text (all but ContextLimitExceeded, RunCancelled,
    // BudgetExceeded).
    static bool has_detail(Kind kind);
    bool has_detail() const { return has_detail(kind_); }

    // "MIVO_AGENT_INTERNAL", ...
    static std::string_view code(Kind kind);
    std::string_view code() const { return code(kind_); }
    // The kind's name as declared ("Internal", "ProviderRateLimit", ...).
    static std::string_view kind_name(Kind kind);

    // "Internal agent error: {detail}", "Run cancelled by user", the detail alone for
    // LocalToolsMisused, ...
    std::string display() const;
    // `Internal("detail")`, or the bare name for kinds without detail.
    std::string debug_string() const;

    // {"code": ..., "message": detail} ("message" only for kinds with a detail).
    void write_json(platform::json::JsonWriter& w) const;
    std::string to_json_text() const;
    nlohmann::json to_json_value() const;

    bool operator==(const AgentError&) const = default;

private:
    AgentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace agent_types

template <>
struct fmt::formatter<agent_types::AgentError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const agent_types::AgentError& e, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};

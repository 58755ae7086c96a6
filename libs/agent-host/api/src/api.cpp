/*
 * Turns agent errors into the host's codes, errors and events, and clock readings into
 * milliseconds held between 0 and the largest int64.
 */
#include "agent_host/api/api.hpp"

#include <chrono>
#include <ctime>
#include <limits>

namespace agent_host {

namespace api {

std::string error_code(const agent_types::AgentError& error) {
    const auto value = error.to_json_value();
    // An error whose JSON has no string under "code" falls back to the general internal code.
    if (const auto it = value.find("code"); it != value.end() && it->is_string()) return it->get<std::string>();
    return "MIVO_AGENT_INTERNAL";
}

HostError host_error(const agent_types::AgentError& error) { return HostError::internal(error.display()); }

agent_types::AgentEvent run_error_event(const agent_types::Uuid& run_id, const agent_types::AgentError& error,
                                        std::source_location where) {
    return agent_types::make_run_error(run_id, error_code(error), error.display(), std::nullopt, std::nullopt, where);
}

}  // namespace api

namespace time {

std::int64_t millis_from(std::int64_t seconds, std::int64_t nanos) {
    if (seconds < 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Each bound is tested before the arithmetic it protects, since signed overflow is undefined.
    // For example, 9223372036854775 s passes and becomes 9223372036854775000 ms, leaving room for
    // 807 more.
    if (seconds > kMax / 1000) return kMax;
    const auto millis = seconds * 1000;
    const auto extra = nanos / 1'000'000;
    if (millis > kMax - extra) return kMax;
    return millis + extra;
}

std::int64_t now_millis() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return millis_from(now.tv_sec, now.tv_nsec);
}

}  // namespace time

}  // namespace agent_host

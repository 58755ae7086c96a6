#pragma once
// Small shared pieces of the host's operations: the "MIVO_..." code of a run error, a run error
// as a host error, the run-error event of a run whose start failed, and the wall clock in
// milliseconds the host stamps records with.

#include <cstdint>
#include <source_location>
#include <string>

#include "agent_host/error/host_error.hpp"
#include "agent_types/errors.hpp"
#include "agent_types/events.hpp"

namespace agent_host {

namespace api {

std::string error_code(const agent_types::AgentError& error);
// Kind Internal with the error's display text.
HostError host_error(const agent_types::AgentError& error);
agent_types::AgentEvent run_error_event(const agent_types::Uuid& run_id, const agent_types::AgentError& error,
                                        std::source_location where = std::source_location::current());

}  // namespace api

namespace time {

// Milliseconds since 1970-01-01T00:00:00Z; 0 before it, saturating at the largest int64.
std::int64_t now_millis();
std::int64_t millis_from(std::int64_t seconds, std::int64_t nanos);

}  // namespace time

}  // namespace agent_host

/*
 * Refuses with nullopt when a command may write and boundaries are unavailable; a read-only
 * command still gets one, with outside sockets barred.
 */
#include "agent_sandbox/command_boundary.hpp"

namespace agent_sandbox {

std::optional<platform::process::Boundary> command_boundary(bool read_only) {
    if (!read_only && platform::process::boundary_unavailable()) return std::nullopt;
    platform::process::Boundary boundary;
    boundary.no_outside_sockets = read_only;
    return boundary;
}

}  // namespace agent_sandbox

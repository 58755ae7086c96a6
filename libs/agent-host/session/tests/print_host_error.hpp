#pragma once
// gtest shows a HostError as its kind and message.

#include <ostream>

#include "agent_host/error/host_error.hpp"

namespace agent_host {
inline void PrintTo(const HostError& e, std::ostream* os) {
    const char* kinds[] = {"Internal", "NotFound", "NotAuthorized"};
    *os << kinds[static_cast<int>(e.kind)] << "(\"" << e.message << "\")";
}
}  // namespace agent_host

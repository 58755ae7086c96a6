#pragma once
// The error of every terminal operation.

#include <cstddef>
#include <string>

namespace agent_sandbox {

struct PtyError {
    enum class Kind { NoShell, NotFound, LimitReached, Ended, InvalidRegex, Io, Backend, InvalidSize };
    Kind kind = Kind::Io;
    std::string detail;     // NoShell, InvalidRegex, Io, Backend: the cause; LimitReached: "user"/"agent"
    std::size_t limit = 0;  // LimitReached
    friend bool operator==(const PtyError&, const PtyError&) = default;
};

// "no shell available: {}", "session not found", "workspace already has the maximum of {}
// running {} terminal sessions", "the process has ended; the session is read-only",
// "invalid regex: {}", "IO error: {}", "PTY backend error: {}",
// "invalid size: cols and rows must both be non-zero".
std::string message(const PtyError& error);

}  // namespace agent_sandbox

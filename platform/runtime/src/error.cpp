/*
 * Turns error kinds into readable text, adding the missed count where there is one.
 */
#include "platform/runtime/error.hpp"

#include <fmt/format.h>

namespace platform::runtime {

std::string_view error_text(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::Closed: return "closed";
        case ErrorKind::Full: return "full";
        case ErrorKind::Empty: return "empty";
        case ErrorKind::Lagged: return "lagged behind";
    }
    // Reached for a value outside the enumerators above.
    return "unknown error";
}

std::string Error::message() const {
    // With missed = 3 this gives "lagged behind: 3 items missed".
    if (kind == ErrorKind::Lagged) return fmt::format("lagged behind: {} items missed", missed);
    return std::string(error_text(kind));
}

}  // namespace platform::runtime

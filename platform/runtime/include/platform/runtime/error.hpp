#pragma once
// The run time's one error type. Every wait that can end without its value reports why:
// cancelled through a token or slot, a time limit passed, the other side closed, a
// non-blocking call found no room or nothing to take, or a broadcast receiver fell behind
// (`missed` says by how many items; its next receive continues with the oldest kept item).

#include <cstdint>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace platform::runtime {

enum class ErrorKind {
    Cancelled,
    TimedOut,
    Closed,
    Full,
    Empty,
    Lagged,
};

struct Error {
    ErrorKind kind = ErrorKind::Cancelled;
    std::uint64_t missed = 0;  // Lagged only

    std::string message() const;
    friend bool operator==(const Error&, const Error&) = default;
};

inline bool is_cancelled_error(const Error& e) noexcept { return e.kind == ErrorKind::Cancelled; }

// The fixed text of each kind ("cancelled", "timed out", ...).
std::string_view error_text(ErrorKind kind) noexcept;

template <class T>
using Result = mivo::Result<T, Error>;

}  // namespace platform::runtime

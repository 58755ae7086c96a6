#pragma once
// Private helpers shared by the fs sources.

#include <cerrno>
#include <string_view>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"

namespace platform::fs::detail {

// Repeats a system call while it fails with EINTR.
template <class F>
auto retry_eintr(F&& call) {
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR)) return r;
    }
}

inline auto last_error(std::string_view op, std::string_view path) {
    return mivo::fail(errno_error(errno, op, path));
}

}  // namespace platform::fs::detail

#pragma once
// What the process tests read of a child: its output to the end, and how it ended.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace platform::process::child_test {

// A safety net so a broken child cannot hang the suite; it is never waited out on success.
inline constexpr int kReadLimitMs = 30000;

// Reads until EOF (a pipe) or EIO (a PTY whose other side has gone).
inline std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadLimitMs) <= 0) {
            ADD_FAILURE() << "no end of output";
            return out;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Ran {
    std::string out;
    ExitStatus status;
};

// Spawns `o` and reads what it wrote (its terminal's output, with a PTY) until it ended.
inline Ran run(const SpawnOptions& o) {
    auto child = spawn(o);
    if (!child.has_value()) {
        ADD_FAILURE() << message(child.error());
        return {};
    }
    Ran ran;
    ran.out = read_to_end(o.pty ? child->pty_master_fd() : child->stdout_fd());
    ran.status = child->wait().value();
    return ran;
}

}  // namespace platform::process::child_test

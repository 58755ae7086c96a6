/*
 * Small helpers for reading JSON members and file descriptors; the descriptor calls hand back the
 * errno value as the error.
 */
#include "tool_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace agent_tools::support {

const nlohmann::json* member(const nlohmann::json& input, std::string_view key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
}

std::string errno_text(int code) { return std::system_category().message(code); }

mivo::Result<struct stat, int> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return mivo::fail(errno);
    return st;
}

mivo::Result<std::string, int> read_up_to(int fd, std::size_t cap) {
    std::string out;
    constexpr std::size_t kChunk = 1 << 16;
    while (out.size() < cap) {
        const std::size_t want = std::min(kChunk, cap - out.size());
        const std::size_t at = out.size();
        // The string grows by the whole request and is cut back to what arrived: a request for
        // 65,536 bytes that yields 100 adds 100. On an error it returns to its earlier size, so a
        // retry after EINTR adds no filler bytes.
        out.resize(at + want);
        const ssize_t n = ::read(fd, out.data() + at, want);
        if (n < 0) {
            out.resize(at);
            if (errno == EINTR) continue;
            return mivo::fail(errno);
        }
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    return out;
}

}  // namespace agent_tools::support

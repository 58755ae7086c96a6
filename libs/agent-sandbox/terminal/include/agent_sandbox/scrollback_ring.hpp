#pragma once
// The most recent output of one terminal session as raw bytes in a fixed circular buffer,
// with every byte the session ever produced numbered by its stream offset (from 0, only
// growing). Allocated once; push never allocates. No lock of its own: its owner guards it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_sandbox {

inline constexpr std::size_t kScrollbackCapacity = 4 * 1024 * 1024;

class ScrollbackRing {
public:
    // A capacity of 0 aborts.
    explicit ScrollbackRing(std::size_t capacity);

    void push(std::string_view data);
    // Every byte held, oldest first.
    std::string snapshot() const;
    // Up to `max` bytes from `from` (clamped to what is held): (start offset, bytes).
    std::pair<std::uint64_t, std::string> read_from(std::uint64_t from, std::size_t max) const;
    // The last `n` lines; a final line feed is kept.
    std::string tail_lines(std::size_t n) const;

    std::uint64_t oldest_offset() const { return evicted_; }
    std::uint64_t end_offset() const { return evicted_ + filled_; }
    std::size_t capacity() const { return buffer_.size(); }

private:
    void copy_out(std::size_t index, std::size_t count, std::string& out) const;

    std::vector<char> buffer_;
    std::size_t head_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t evicted_ = 0;
};

}  // namespace agent_sandbox

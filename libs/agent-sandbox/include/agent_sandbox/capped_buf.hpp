#pragma once
// One output stream kept within a byte cap: its beginning (a quarter of the cap) and its
// most recent part (the other three quarters), with the bytes dropped in between counted.
// Cuts fall on UTF-8 character boundaries. Optionally, once the stream first exceeds the
// cap, everything from the start is also copied to a spill file, so the full output stays
// readable on disk. Not thread-safe: its owners share it under a mutex.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_sandbox/spill_file.hpp"

namespace agent_sandbox {

inline constexpr std::size_t kMinOutputCap = 64;

class CappedBuf {
public:
    // (folder, file-name prefix) of the spill file.
    using SpillTarget = std::pair<std::filesystem::path, std::string>;

    explicit CappedBuf(std::size_t cap, std::optional<SpillTarget> spill = std::nullopt);

    // Appends one chunk of text (already valid UTF-8). Spill file failures are absorbed:
    // the buffer then goes on without a file.
    void append(std::string_view text);

    // The head alone while uncut, else head, the omitted-bytes marker line and the tail.
    std::string rendered() const;
    bool truncated() const { return truncated_; }
    std::size_t omitted() const { return omitted_; }
    std::size_t cap() const { return cap_; }
    // The spill file's path, while it is open.
    std::optional<std::filesystem::path> spill_path() const;

private:
    void trim_tail();
    void spill_write(std::string_view bytes);

    std::string head_;
    std::string tail_;
    std::optional<SpillTarget> spill_;
    std::optional<SpillFile> spill_file_;
    std::size_t cap_;
    std::size_t omitted_ = 0;
    bool truncated_ = false;
};

}  // namespace agent_sandbox

#pragma once
// The file scope of the "asset" scheme and the media server: single absolute files the program
// allowed, served to the main view with their MIME type and byte ranges. A file is opened by its canonical path
// with no symbolic link anywhere in it, so a link swapped in after it was allowed fails closed.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace platform::shell::asset_files {

inline constexpr std::string_view kScheme = "asset";
// The most bytes one ranged answer carries; the player asks again for the rest.
inline constexpr std::uint64_t kMaxRangeBytes = 8u << 20;

class Scope {
public:
    // The file must be absolute, exist and be its own canonical path (no link, no "..").
    mivo::Result<void, std::string> allow(const std::filesystem::path& file);
    bool contains(const std::string& file) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> files_;
};

// The file path of "asset://localhost/<percent-encoded absolute path>"; none for anything else.
std::optional<std::string> file_of_uri(std::string_view uri);
// The same of a URL path alone ("/<percent-encoded absolute path>", no query or fragment).
std::optional<std::string> file_of_path(std::string_view encoded);

struct Range {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
// A "Range" header's one byte range within a file of `size` bytes ("bytes=a-b", "bytes=a-",
// "bytes=-n"), cut to `limit` bytes; none when it cannot be met (answered 416).
std::optional<Range> parse_range(std::string_view header, std::uint64_t size, std::uint64_t limit = kMaxRangeBytes);

// An O_RDONLY|O_NONBLOCK descriptor of a regular file reached without following any link,
// and its size; the error's text otherwise.
struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
};
mivo::Result<OpenFile, std::string> open_regular(const std::string& file);

}  // namespace platform::shell::asset_files

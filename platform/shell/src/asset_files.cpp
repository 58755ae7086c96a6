/*
 * Decides which local files may be served and opens them. Scope holds a mutex-guarded collection
 * of canonical path strings, filled by allow and queried by contains with exact text. The address
 * functions only decode a request into such a path and never consult the scope, so a caller has to
 * ask contains before open_regular. parse_range works on numbers alone and needs the file's size,
 * which open_regular reports.
 */
#include "platform/shell/asset_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <glib.h>

namespace platform::shell::asset_files {

namespace fs = std::filesystem;

// A path holding a link or ".." differs from its canonical form and is refused, which is what lets
// contains compare plain strings.
mivo::Result<void, std::string> Scope::allow(const fs::path& file) {
    if (!file.is_absolute()) return mivo::fail(std::string("not an absolute path"));
    std::error_code ec;
    const fs::path canonical = fs::canonical(file, ec);
    if (ec) return mivo::fail(ec.message());
    if (canonical != file) return mivo::fail(std::string("not a canonical path"));
    if (!fs::is_regular_file(canonical, ec)) return mivo::fail(std::string("not a regular file"));
    std::lock_guard lock(mutex_);
    files_.insert(canonical.native());
    return {};
}

bool Scope::contains(const std::string& file) const {
    std::lock_guard lock(mutex_);
    return files_.contains(file);
}

std::optional<std::string> file_of_uri(std::string_view uri) {
    constexpr std::string_view prefix = "asset://localhost/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    return file_of_path(uri.substr(prefix.size() - 1));
}

std::optional<std::string> file_of_path(std::string_view encoded) {
    if (!encoded.starts_with('/')) return std::nullopt;
    // No query or fragment: a file name with "?" or "#" arrives escaped.
    if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    char* decoded = g_uri_unescape_string(std::string(encoded).c_str(), nullptr);
    if (decoded == nullptr) return std::nullopt;
    std::string path(decoded);
    g_free(decoded);
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "12x" fails on the end pointer, while an
    // overflowing number fails on ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Range> parse_range(std::string_view header, std::uint64_t size, std::uint64_t limit) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    const auto dash = header.find('-');
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view first = header.substr(0, dash);
    const std::string_view last = header.substr(dash + 1);
    Range range;
    if (first.empty()) {  // the last n bytes
        auto n = number(last);
        if (!n || *n == 0 || size == 0) return std::nullopt;
        // With size 1000, "bytes=-200" gives start 800 and length 200; a larger n than the file
        // gives the whole file.
        range.length = std::min(*n, size);
        range.start = size - range.length;
    } else {
        auto start = number(first);
        if (!start || *start >= size) return std::nullopt;
        std::uint64_t end = size - 1;
        if (!last.empty()) {
            auto e = number(last);
            if (!e || *e < *start) return std::nullopt;
            // "bytes=900-5000" of 1000 bytes ends at 999, so the length is 100.
            end = std::min(*e, size - 1);
        }
        range.start = *start;
        range.length = end - *start + 1;
    }
    // Only the length is cut, never the start, so the answer may be shorter than the range asked
    // for.
    range.length = std::min(range.length, limit);
    return range;
}

mivo::Result<OpenFile, std::string> open_regular(const std::string& file) {
    open_how how{};
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then refuses it.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // The kernel refuses a link in any path component, so one put there after allow ran does not
    // lead elsewhere.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));
    if (fd < 0) return mivo::fail(std::string(std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return mivo::fail(std::string("not a regular file"));
    }
    // The caller now owns the descriptor and must close it.
    return OpenFile{fd, static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace platform::shell::asset_files

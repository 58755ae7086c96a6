/*
 * Holds the file system groundwork for instruction discovery: resolving and comparing paths,
 * listing folders, finding the user folder and reading files up to a fixed cap. read_capped ties
 * these together by resolving a path, checking it against the resolved root and then opening it in
 * a way that notices later changes. Failures come back as empty results instead of exceptions, so
 * one bad file need not stop a listing. The compiled glob cache is the only state kept between
 * calls, and a mutex guards it.
 */
#include "agent_instructions/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/fs/beneath.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;

// An exact text comparison: an id spelled differently, for example with an extra "./", does not
// match.
bool InstructionsEnv::is_disabled(std::string_view id) const {
    return std::find(disabled_ids.begin(), disabled_ids.end(), id) != disabled_ids.end();
}

mivo::Result<platform::fs::Glob, platform::fs::GlobError> cached_glob(std::string_view pattern) {
    static std::mutex mutex;
    // std::less<> lets the map be searched with a string_view, without building a string for each
    // lookup.
    static std::map<std::string, platform::fs::Glob, std::less<>> cache;
    // Patterns come from files: bound the cache so a stream of distinct ones cannot grow it.
    constexpr std::size_t kMaxCached = 4096;
    {
        const std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so a later clear by another thread cannot pull it
        // away from the caller.
        if (const auto it = cache.find(pattern); it != cache.end()) return it->second;
    }
    // Compiled outside the lock so that other patterns need not wait. Two threads may compile the
    // same text; emplace then keeps the first. Patterns that fail are not stored and are compiled
    // again on each request.
    auto glob = platform::fs::Glob::compile(pattern);
    if (!glob.has_value()) return std::unexpected(std::move(glob).error());
    const std::lock_guard lock(mutex);
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(std::string(pattern), *glob);
    return std::move(glob).value();
}

// Adding 3 before dividing rounds up: 9 characters give 12 / 4 = 3, 8 give 11 / 4 = 2, and empty
// text gives 0.
std::uint64_t approx_tokens(std::string_view text) {
    return (platform::text::char_count(text) + 3) / 4;
}

namespace paths {

std::optional<fs::path> resolve_fully(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Going by components keeps "/a/project2" out of "/a/project", which a text prefix test would let
// in. Nothing is resolved here, so links and ".." must be gone from both paths beforehand.
bool is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool for_each_entry(const fs::path& folder, const std::function<bool(const fs::directory_entry&)>& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    // An increment that fails sets the iterator to the end, so the loop stops; what was visited up
    // to then counts and the answer is still true.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec || !visit(*it)) break;
    }
    return true;
}

std::string text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

std::optional<std::string> utf8_name(const fs::path& path) {
    const std::string name = path.filename().native();
    if (!platform::text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace paths

namespace rules {

std::optional<fs::path> user_dir_from_env(const EnvLookup& lookup) {
    // This value is the folder itself, whereas ".mivo" is appended to a home folder below.
    if (auto home = lookup("MIVO_HOME"); home && !home->empty()) return fs::path(*home);
    auto base = lookup("HOME");
    if (!base) base = lookup("USERPROFILE");
    if (!base || base->empty()) return std::nullopt;
    return fs::path(*base) / ".mivo";
}

std::optional<fs::path> user_dir_from_env() {
    return user_dir_from_env([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

std::optional<CappedText> read_capped(const fs::path& path, const std::optional<fs::path>& root) {
    const auto resolved = paths::resolve_fully(path);
    if (!resolved) return std::nullopt;

    platform::fs::UniqueFd fd;
    if (root) {
        const auto resolved_root = paths::resolve_fully(*root);
        if (!resolved_root || !paths::is_within(*resolved, *resolved_root)) return std::nullopt;
        // O_PATH gives a descriptor that serves only as the anchor for the lookup, so the root
        // need not be readable. The guard closes it on every way out, and the opened file does not
        // depend on it.
        const int root_fd = ::open(resolved_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0) return std::nullopt;
        const platform::fs::UniqueFd root_guard(root_fd);
        auto opened = platform::fs::open_beneath(root_fd, resolved->lexically_relative(*resolved_root).native(),
                                                 O_RDONLY | O_NONBLOCK);
        if (!opened.has_value()) return std::nullopt;
        fd = std::move(opened).value();
    } else {
        // The resolved path holds no links, so O_NOFOLLOW fails closed on one swapped in since.
        const int raw = ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) return std::nullopt;
        fd = platform::fs::UniqueFd(raw);
    }

    struct stat st {};
    // Checked on the open descriptor, so the answer holds for the very file that is read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    std::string bytes;
    bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxReadBytes));
    std::size_t got = 0;
    while (got < kMaxReadBytes) {
        // The stated size is only a first guess, since a file can grow or report 0. For 100 bytes
        // the buffer grows to 65,636, one read returns 100, the next returns 0 and the text is cut
        // back to 100. Below the cap there is always room left, so a result of 0 means the end of
        // the file.
        if (bytes.size() - got < 4096) bytes.resize(std::min(kMaxReadBytes, bytes.size() + 65536));
        const auto n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // The size comes from fstat, not from the bytes read: a value above kMaxReadBytes tells the
    // caller that the text was cut.
    return CappedText{platform::text::lossy_utf8(bytes), static_cast<std::uint64_t>(st.st_size)};
}

std::vector<fs::path> markdown_files_in(const fs::path& folder) {
    std::vector<fs::path> found;
    paths::for_each_entry(folder, [&](const fs::directory_entry& entry) {
        std::error_code kind_ec;
        // Follows links, so a link to a file is taken; a broken link or a folder is passed over
        // and the listing goes on.
        if (!fs::is_regular_file(entry.path(), kind_ec)) return true;
        const std::string name = entry.path().filename().native();
        const auto dot = name.rfind('.');
        // A leading dot does not start an extension, so a file named just ".md" is left out.
        if (dot == std::string::npos || dot == 0) return true;
        const std::string_view ext = std::string_view(name).substr(dot + 1);
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "MD", "Md" and "mD"
        // pass as well.
        if (ext.size() == 2 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'd') found.push_back(entry.path());
        return true;
    });
    // Directory order is unspecified; sorting gives callers the same order on each run.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace rules

}  // namespace agent_instructions

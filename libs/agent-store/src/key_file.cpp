/*
 * Reads, creates and guards the text file that holds a database key, and gives the database's
 * neighbouring files the same private mode. key_from_file_or_create tries a read first; only when
 * that yields nothing does it generate a key, write it out in full and link it under its final
 * name. Because the link refuses an existing name, two processes racing here end up with one key:
 * the loser wipes its own and reads the winner's. The file system settles that order, and no state
 * is kept in memory.
 */
#include "key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_store::detail {
namespace {

// Unicode White_Space, as UTF-8 byte sequences.
std::size_t white_space_at(std::string_view text, std::size_t i) {
    // Gives the byte length of the white space character starting at i, or 0 if there is none. The
    // caller must keep i below text.size(), since this byte is read unchecked.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    auto starts = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
    for (std::string_view seq : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
        if (starts(seq))
            return seq.size();
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        unsigned char last = static_cast<unsigned char>(text[i + 2]);
        if (last >= 0x80 && last <= 0x8a)  // U+2000 ... U+200A
            return 3;
    }
    return 0;
}

// Expects valid UTF-8, which read_key_file checks first. White space inside the key is kept.
std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = white_space_at(text, begin);
        if (n == 0)
            break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walk back to the start of the last character, then test it.
        std::size_t start = end - 1;
        // Continuation bytes look like 10xxxxxx. For the bytes 6b c2 a0, start goes from a0 back
        // to c2; white_space_at answers 2, which equals end - start, so both bytes are cut and 6b
        // stays.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
            --start;
        if (white_space_at(text, start) != end - start)
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// The whole key, on disk before the file gets its name.
Result<void> write_synced(int fd, std::string_view data) {
    auto written = platform::fs::write_all(fd, data);
    // fsync runs only after a complete write, and errno is read only when fsync fails.
    int error = !written.has_value() ? written.error().code : ::fsync(fd) != 0 ? errno : 0;
    if (error != 0)
        return mivo::fail(StoreError::migration(fmt::format("failed to write dev key file: {}", std::strerror(error))));
    return {};
}

enum class Placed { Linked, Exists };

// Writes the key to an unnamed file in the folder and links it in under `key_path`. Falls
// back to a temporary name where the file system has no unnamed files.
Result<Placed> place_key(const std::string& key_path, const std::string& key) {
    const std::filesystem::path parent = std::filesystem::path(key_path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    // An unnamed file vanishes by itself if the process dies before the link.
    platform::fs::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    std::string temp_name;
    if (!fd) {
        // These three errors mean that O_TMPFILE is not supported here, by the file system or the
        // kernel; anything else, such as a missing folder, would defeat the fallback too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return mivo::fail(
                StoreError::migration(fmt::format("failed to create dev key file: {}", std::strerror(errno))));
        std::uint8_t suffix[8];
        if (!platform::crypto::random_bytes(suffix).has_value())
            return mivo::fail(StoreError::migration("failed to create dev key file: no random source"));
        temp_name = fmt::format("{}.tmp-{:02x}", key_path, fmt::join(suffix, ""));
        fd.reset(::open(temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return mivo::fail(
                StoreError::migration(fmt::format("failed to create dev key file: {}", std::strerror(errno))));
    }
    // The mode asked of open is cut by the umask; the key file is 0600 exactly.
    ::fchmod(fd.get(), 0600);
    auto written = write_synced(fd.get(), key);
    int link_rc = -1;
    int link_errno = 0;
    if (written.has_value()) {
        if (temp_name.empty()) {
            // The /proc entry is a symbolic link to the open file, so linkat needs
            // AT_SYMLINK_FOLLOW to link the file and not the entry.
            std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
            link_rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, key_path.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            link_rc = ::link(temp_name.c_str(), key_path.c_str());
        }
        // Saved at once, because closing and unlinking below may change errno.
        link_errno = errno;
    }
    fd.reset();
    // The temporary name goes whether or not the link worked; after success the file lives on
    // under key_path.
    if (!temp_name.empty())
        ::unlink(temp_name.c_str());
    if (!written.has_value())
        return mivo::fail(std::move(written).error());
    if (link_rc != 0) {
        if (link_errno == EEXIST)
            return Placed::Exists;
        return mivo::fail(
            StoreError::migration(fmt::format("failed to create dev key file: {}", std::strerror(link_errno))));
    }
    // Makes the new name itself durable; the fsync on the file covered only its contents.
    sync_folder_of(key_path);
    return Placed::Linked;
}

}  // namespace

// 32 random bytes become 64 hex digits, plain ASCII that the UTF-8 check and trimming in
// read_key_file leave unchanged.
Result<std::string> new_key() {
    std::uint8_t bytes[32];
    if (!platform::crypto::random_bytes(bytes).has_value())
        return mivo::fail(StoreError::migration("no secure random source for a new database key"));
    std::string key = platform::crypto::to_hex(bytes);
    ::explicit_bzero(bytes, sizeof bytes);
    return key;
}

// Empty for a file that is missing, unreadable, not UTF-8 or blank; callers cannot tell these
// apart.
std::optional<std::string> read_key_file(const std::string& key_path) {
    platform::fs::UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::explicit_bzero(text.data(), text.size());
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    fd.reset();
    ::explicit_bzero(buffer, sizeof buffer);
    std::optional<std::string> key;
    if (platform::text::is_valid_utf8(text)) {
        std::string trimmed = trim_unicode(text);
        if (!trimmed.empty())
            key = std::move(trimmed);
    }
    ::explicit_bzero(text.data(), text.size());
    return key;
}

Result<std::string> key_from_file_or_create(const std::string& key_path) {
    if (auto key = read_key_file(key_path))
        return std::move(*key);
    MIVO_TRY(std::string key, new_key());
    auto placed = place_key(key_path, key);
    if (!placed.has_value()) {
        ::explicit_bzero(key.data(), key.size());
        return mivo::fail(std::move(placed).error());
    }
    if (*placed == Placed::Linked)
        return key;
    ::explicit_bzero(key.data(), key.size());
    if (auto existing = read_key_file(key_path))
        return std::move(*existing);
    // Also reached when the file is blank or not UTF-8: the first read finds no key, the link
    // reports Exists and this read fails again. The existing file is never overwritten.
    return mivo::fail(StoreError::migration("dev key file exists but is unreadable"));
}

namespace {

void tighten_fd(int fd) {
    struct stat st {};
    // Only removes permissions, and only on files this user owns: 0644 becomes 0600, while 0400 is
    // left alone.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 07700);
}

}  // namespace

// The flags must carry the access mode. On failure errno still describes the failed open, and
// lock_data_folder puts it in its message, so add no calls before those returns.
platform::fs::UniqueFd open_private(const std::string& path, int flags) {
    platform::fs::UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        ::fchmod(fd.get(), 0600);  // the mode asked of open is cut by the umask
        return fd;
    }
    // O_EXCL separates a file made here from one that was already there, which is opened as it is
    // and then tightened.
    if (errno != EEXIST)
        return fd;
    fd.reset(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd)
        tighten_fd(fd.get());
    return fd;
}

void tighten(const std::string& path) {
    struct stat st {};
    // A missing file is simply skipped, as with a log that does not exist yet.
    if (::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 07700);
}

// Best effort: callers get no word of a failure. A bare file name has no parent path, so the
// current folder is synced.
void sync_folder_of(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    auto dir = platform::fs::open_dir(folder.empty() ? std::filesystem::path(".") : folder);
    if (dir.has_value())
        ::fsync(dir->get());
}

}  // namespace agent_store::detail

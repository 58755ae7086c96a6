/*
 * Unpacks in a single forward pass: extract_tar_gz creates and opens the target, checks for gzip
 * and gives libarchive's reader to Extraction. Its loop reads a header, judges the entry, then
 * writes or skips the data before going on to the next header. relative_path decides where an
 * entry lands, and the platform::fs calls do the writing relative to the root fd. Each failure
 * becomes an ArchiveError that ends the pass at once.
 */
#include "agent_instructions/marketplace_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"

namespace agent_instructions::archive {

std::string message(const ArchiveError& error) {
    switch (error.kind) {
        case ArchiveError::Kind::Unreadable: return "The download was not a readable archive: " + error.text;
        case ArchiveError::Kind::TooLarge: return "That repository is too large to import.";
        case ArchiveError::Kind::Unpack: return "Could not unpack the download: " + error.text;
    }
    // Reached only if kind holds a value outside the enumerators; every listed case has returned.
    return error.text;
}

namespace {

// Frees the reader on every way out of extract_tar_gz, early errors included.
struct ReaderFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

ArchiveError unreadable(struct archive* a) {
    // The text can be null, which std::string must not be built from. It is copied because it
    // belongs to the reader, which is freed before the caller sees the error.
    const char* text = archive_error_string(a);
    return ArchiveError{ArchiveError::Kind::Unreadable, text ? text : "unknown error"};
}
ArchiveError too_large() { return ArchiveError{ArchiveError::Kind::TooLarge, {}}; }
ArchiveError unpack(const platform::fs::Error& e) {
    return ArchiveError{ArchiveError::Kind::Unpack, platform::fs::message(e)};
}

// The entry's path below the target: the first component dropped, "." and empty components
// ignored; none for the top folder itself or a path with "..".
std::optional<std::string> relative_path(std::string_view raw) {
    // For example, "top/./a.md" gives "a.md", and "/x/a.md" gives "x/a.md" because the empty part
    // before the slash counts as the first component. "top/" leaves nothing and gives none.
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view part = raw.substr(start, end - start);
        start = end + 1;
        // The first component is dropped whatever it is, so "../a" gives "a".
        if (first) {
            first = false;
            continue;
        }
        if (part.empty() || part == ".") continue;
        // Refused, not resolved: "top/a/../b" is left out as well, though it would stay below the
        // target.
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Borrows the reader, the root fd and the limits, which must outlive it. The reader moves forward
// only, so one object serves one run().
class Extraction {
public:
    Extraction(struct archive* a, int root_fd, const ArchiveLimits& limits) : a_(a), root_(root_fd), limits_(limits) {}

    mivo::Result<std::size_t, ArchiveError> run() {
        std::size_t entries = 0;
        std::size_t files = 0;
        std::uint64_t total = 0;
        while (true) {
            struct archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a_, &entry);
            if (r == ARCHIVE_EOF) break;
            // ARCHIVE_WARN means the entry is still usable, so only worse results end the run.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return mivo::fail(unreadable(a_));
            MIVO_TRY_OK(check_inflated());
            // An entry's data is as long as its header says: one that would carry the stream
            // past its bound is refused before a byte of it is inflated.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
                static_cast<std::uint64_t>(archive_filter_bytes(a_, 0)) + static_cast<std::uint64_t>(archive_entry_size(entry)) >
                    limits_.max_inflated_bytes)
                return mivo::fail(too_large());
            // Tested before counting, so exactly max_entries pass and the next one fails. Links
            // and other skipped entries count too.
            if (entries == limits_.max_entries) return mivo::fail(too_large());
            ++entries;

            const mode_t type = archive_entry_filetype(entry);
            // A tar hard link can be reported with a regular file's type, so the type check below
            // would not catch it.
            const bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
            const char* raw = archive_entry_pathname(entry);
            const auto rel = raw && !link ? relative_path(raw) : std::nullopt;
            // Unwanted entries are passed over and do not fail the archive.
            if (!rel || (type != AE_IFREG && type != AE_IFDIR)) {
                MIVO_TRY_OK(skip_data());
                continue;
            }
            if (type == AE_IFDIR) {
                auto made = platform::fs::make_dirs_beneath(root_, *rel);
                if (!made.has_value()) return mivo::fail(unpack(made.error()));
                MIVO_TRY_OK(skip_data());
                continue;
            }
            if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
                return mivo::fail(ArchiveError{ArchiveError::Kind::Unreadable, "an entry has no size"});
            const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
            // A file of exactly max_file_bytes is written. A larger one is skipped and adds
            // nothing to the total.
            if (size > limits_.max_file_bytes) {
                MIVO_TRY_OK(skip_data());
                continue;
            }
            // Counts the size in the header before the content is read: with a limit of 1000, a
            // 401-byte file after a 600-byte one is refused without allocating its buffer.
            total += size;
            if (total > limits_.max_total_bytes) return mivo::fail(too_large());
            MIVO_TRY_OK(write_file(*rel, size));
            ++files;
        }
        return files;
    }

private:
    mivo::Result<void, ArchiveError> check_inflated() const {
        // Filter 0 counts the bytes after decompression, not those of the download.
        if (static_cast<std::uint64_t>(archive_filter_bytes(a_, 0)) > limits_.max_inflated_bytes)
            return mivo::fail(too_large());
        return {};
    }

    // Reads past an entry's data chunk by chunk (libarchive's own skip would inflate all of it
    // at once), holding the decompressed stream to its limit.
    mivo::Result<void, ArchiveError> skip_data() {
        while (true) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(a_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) return {};
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return mivo::fail(unreadable(a_));
            MIVO_TRY_OK(check_inflated());
        }
    }

    mivo::Result<void, ArchiveError> write_file(const std::string& rel, std::uint64_t size) {
        // run() has already held size to max_file_bytes, which bounds this allocation.
        std::string content(size, '\0');
        std::size_t have = 0;
        while (have < content.size()) {
            const la_ssize_t n = archive_read_data(a_, content.data() + have, content.size() - have);
            if (n < 0) return mivo::fail(unreadable(a_));
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        // If the data ended before the announced size, the zero filling is cut off.
        content.resize(have);
        // An archive need not list folders before their files, so "plugins/a/x.md" first makes
        // "plugins/a".
        if (const auto slash = rel.rfind('/'); slash != std::string::npos) {
            auto made = platform::fs::make_dirs_beneath(root_, rel.substr(0, slash));
            if (!made.has_value()) return mivo::fail(unpack(made.error()));
        }
        // A later entry with the same path replaces the earlier content. The mode is fixed, so an
        // executable bit in the archive is not carried over.
        auto fd = platform::fs::open_beneath(root_, rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd.has_value()) return mivo::fail(unpack(fd.error()));
        auto written = platform::fs::write_all(fd->get(), content);
        if (!written.has_value()) return mivo::fail(unpack(written.error()));
        return skip_data();  // the end of the entry (nothing left for a well-formed one)
    }

    struct archive* a_;
    int root_;
    const ArchiveLimits& limits_;
};

}  // namespace

mivo::Result<std::size_t, ArchiveError> extract_tar_gz(std::string_view bytes, const std::filesystem::path& dir,
                                                       const ArchiveLimits& limits) {
    std::error_code ec;
    // This comes before the data is checked, so a refused download still leaves the folder behind.
    // An existing folder is accepted.
    std::filesystem::create_directories(dir, ec);
    if (ec) return mivo::fail(ArchiveError{ArchiveError::Kind::Unpack, dir.string() + ": " + ec.message()});
    auto root = platform::fs::open_dir(dir);
    if (!root.has_value()) return mivo::fail(unpack(root.error()));

    // Only gzip: libarchive would read a plain tar as well.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b)
        return mivo::fail(ArchiveError{ArchiveError::Kind::Unreadable, "not gzip data"});
    Reader reader(archive_read_new());
    if (!reader) return mivo::fail(ArchiveError{ArchiveError::Kind::Unreadable, "out of memory"});
    // Just the gzip filter and the tar formats are enabled, so libarchive does not try its other
    // formats on the data.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    // libarchive reads from this memory without copying it, so bytes must stay valid until run()
    // returns.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return mivo::fail(unreadable(reader.get()));
    Extraction extraction(reader.get(), root->get(), limits);
    return extraction.run();
}

}  // namespace agent_instructions::archive

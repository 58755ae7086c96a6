/*
 * Builds a compressed tar in a string as entries are added. Each builder method gives the tar
 * writer a header, and data where there is some; the output runs through to_gz() into the gzip
 * writer and through to_out() into `out`. Both callbacks receive the Impl's address, which
 * therefore must not change while the writers live. finish() closes the writers and ends the
 * builder's use.
 */
#include "mivo_testing/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>
#include <vector>

namespace mivo_testing {

// Two libarchive writers: the tar writer (no blocking, no filter) hands every byte it makes
// to a raw-format writer with the gzip filter, which appends to `out`. Cutting the feed after
// a header gives an archive that breaks off there.
struct TarGz::Impl {
    std::string out;
    struct archive* gz = nullptr;
    struct archive* tar = nullptr;
    bool feeding = true;
    bool failed = false;  // no exception may cross libarchive's C frames

    static la_ssize_t to_out(struct archive*, void* self, const void* buf, size_t n) {
        static_cast<Impl*>(self)->out.append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    }
    static la_ssize_t to_gz(struct archive*, void* self, const void* buf, size_t n) {
        auto* impl = static_cast<Impl*>(self);
        // With the feed cut, the bytes are dropped but still reported as taken, so the tar writer
        // carries on without an error.
        if (impl->feeding && n > 0 && archive_write_data(impl->gz, buf, n) < 0) {
            impl->failed = true;
            return -1;
        }
        return static_cast<la_ssize_t>(n);
    }

    Impl() {
        gz = archive_write_new();
        archive_write_add_filter_gzip(gz);
        archive_write_set_format_raw(gz);
        // Zero turns blocking off: output is neither held back to fill a block nor padded to one.
        // For the tar writer below, this means a header has reached the gzip writer by the time
        // header() returns, which header_only() relies on.
        archive_write_set_bytes_per_block(gz, 0);
        archive_write_open(gz, this, nullptr, to_out, nullptr);
        // The raw format takes a single regular-file entry and stores only its data, so this name
        // never appears in the output.
        struct archive_entry* raw = archive_entry_new();
        archive_entry_set_pathname(raw, "tar");
        archive_entry_set_filetype(raw, AE_IFREG);
        archive_write_header(gz, raw);
        archive_entry_free(raw);

        tar = archive_write_new();
        archive_write_set_format_pax_restricted(tar);
        archive_write_set_bytes_per_block(tar, 0);
        archive_write_open(tar, this, nullptr, to_gz, nullptr);
    }
    ~Impl() {
        // Freeing a writer that is still open also closes it, which can push final blocks through
        // to_gz(); the tar writer must go while `gz` is still valid. After finish() both pointers
        // are null.
        if (tar) archive_write_free(tar);
        if (gz) archive_write_free(gz);
    }

    void check(int r) {
        // Warnings pass; ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN and throw, as
        // does a failure noted in to_gz().
        if (r < ARCHIVE_WARN || failed) throw std::runtime_error(archive_error_string(tar));
    }

    void header(std::string_view path, mode_t type, std::uint64_t size, std::string_view link = {},
                bool hard = false) {
        struct archive_entry* e = archive_entry_new();
        // The view need not end in a null byte, hence the temporary string; libarchive copies the
        // text before the temporary dies.
        archive_entry_copy_pathname(e, std::string(path).c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        if (!link.empty()) {
            if (hard)
                archive_entry_copy_hardlink(e, std::string(link).c_str());
            else
                archive_entry_copy_symlink(e, std::string(link).c_str());
        }
        if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        const int r = archive_write_header(tar, e);
        // Freed before check(), which may throw.
        archive_entry_free(e);
        check(r);
    }
};

TarGz::TarGz() : impl_(std::make_unique<Impl>()) {}
TarGz::~TarGz() = default;

TarGz& TarGz::file(std::string_view path, std::string_view content) {
    impl_->header(path, AE_IFREG, content.size());
    // ARCHIVE_FATAL makes check() throw unconditionally.
    if (!content.empty() && archive_write_data(impl_->tar, content.data(), content.size()) < 0) impl_->check(ARCHIVE_FATAL);
    return *this;
}

TarGz& TarGz::zeros(std::string_view path, std::uint64_t size) {
    impl_->header(path, AE_IFREG, size);
    const std::vector<char> block(1 << 20, 0);
    for (std::uint64_t left = size; left > 0;) {
        // Compared in 64 bits before narrowing. A size of 2.5 MiB is written as 1 MiB, 1 MiB and
        // 512 KiB, and `out` holds only the compressed result.
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        if (archive_write_data(impl_->tar, block.data(), n) < 0) impl_->check(ARCHIVE_FATAL);
        left -= n;
    }
    return *this;
}

TarGz& TarGz::dir(std::string_view path) {
    impl_->header(path, AE_IFDIR, 0);
    return *this;
}
TarGz& TarGz::symlink(std::string_view path, std::string_view target) {
    impl_->header(path, AE_IFLNK, 0, target);
    return *this;
}
TarGz& TarGz::hardlink(std::string_view path, std::string_view target) {
    impl_->header(path, AE_IFREG, 0, target, true);
    return *this;
}
TarGz& TarGz::char_device(std::string_view path) {
    impl_->header(path, AE_IFCHR, 0);
    return *this;
}
TarGz& TarGz::fifo(std::string_view path) {
    impl_->header(path, AE_IFIFO, 0);
    return *this;
}
TarGz& TarGz::header_only(std::string_view path, std::uint64_t size) {
    impl_->header(path, AE_IFREG, size);
    // Must follow header(), or the header itself would be dropped. Entries added later are dropped
    // as well.
    impl_->feeding = false;
    return *this;
}

std::string TarGz::finish() {
    archive_write_close(impl_->tar);  // end-of-archive blocks (dropped after a header_only)
    archive_write_free(impl_->tar);
    impl_->tar = nullptr;
    // Closed after the tar writer, whose last blocks still have to pass through it. This completes
    // the gzip stream even after header_only(), so decompression succeeds and only the tar inside
    // breaks off.
    archive_write_close(impl_->gz);
    archive_write_free(impl_->gz);
    impl_->gz = nullptr;
    return std::move(impl_->out);
}

}  // namespace mivo_testing

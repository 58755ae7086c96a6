#pragma once
// Builds gzip-compressed tar archives in memory for the archive tests (libarchive's writer,
// pax format): files, folders, links, devices, FIFOs, raw names of any bytes, large runs of
// zeros written piece by piece, and a header that announces a size with no data behind it
// (the archive breaks off there). Not thread-safe; one builder per archive.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mivo_testing {

class TarGz {
public:
    TarGz();
    ~TarGz();
    TarGz(const TarGz&) = delete;
    TarGz& operator=(const TarGz&) = delete;

    TarGz& file(std::string_view path, std::string_view content);
    // `size` zero bytes, written 1 MiB at a time.
    TarGz& zeros(std::string_view path, std::uint64_t size);
    TarGz& dir(std::string_view path);
    TarGz& symlink(std::string_view path, std::string_view target);
    TarGz& hardlink(std::string_view path, std::string_view target);
    TarGz& char_device(std::string_view path);
    TarGz& fifo(std::string_view path);
    // A regular file's header announcing `size` bytes; nothing after it reaches the archive.
    TarGz& header_only(std::string_view path, std::uint64_t size);

    // The compressed archive; the builder is spent.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo_testing

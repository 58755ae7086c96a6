#pragma once
// Unpacking a downloaded repository archive (gzip-compressed tar, held in memory) into a fresh
// folder. The top folder of every entry path is dropped; only regular files and folders are
// written, each opened beneath the target's fd with no link followed or made and no mode,
// owner or time applied. Limits on entries, one file, the files written and the decompressed
// stream stop hostile archives early. On failure, what was written stays: the caller removes
// the folder. Synchronous; one 32 KiB read buffer and at most one file's content in memory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace agent_instructions::archive {

struct ArchiveError {
    enum class Kind : std::uint8_t { Unreadable, TooLarge, Unpack };
    Kind kind = Kind::Unreadable;
    std::string text;  // the reader's (Unreadable) or the operating system's (Unpack) words
};
// "The download was not a readable archive: {}", "That repository is too large to import.",
// "Could not unpack the download: {}".
std::string message(const ArchiveError& error);

struct ArchiveLimits {
    std::size_t max_entries = 20'000;
    std::uint64_t max_file_bytes = 2'097'152;     // larger files are skipped
    std::uint64_t max_total_bytes = 104'857'600;  // of the files written
    // Of the decompressed stream, skipped entries included: a small gzip of zeros would
    // otherwise cost minutes of inflating.
    std::uint64_t max_inflated_bytes = std::uint64_t{1} << 30;
};

// The number of regular files written below `dir` (created with its parents).
mivo::Result<std::size_t, ArchiveError> extract_tar_gz(std::string_view bytes, const std::filesystem::path& dir,
                                                       const ArchiveLimits& limits = {});

}  // namespace agent_instructions::archive

#pragma once
// Small file-system helpers of the sandbox layer: private spill files for outputs too long
// to keep, pruning of aged spill folders, a folder owned for the length of a run, and the
// throw-away root folder of the sandbox self-test.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "mivo/result.hpp"
#include "platform/fs/unique_fd.hpp"

namespace agent_sandbox {

// A fresh 0600 file "<prefix>.txt" (or "<prefix>-2.txt" ... "<prefix>-20.txt") in a 0700
// folder. Dropping it closes the file; the file stays until its folder is pruned.
struct SpillFile {
    std::filesystem::path path;  // canonical folder / file name
    platform::fs::UniqueFd file;  // write-only

    // Fails with the OS error; when all twenty names exist, with EEXIST "no free file name".
    static mivo::Result<SpillFile, std::error_code> create(const std::filesystem::path& folder, std::string_view prefix);
};

// The error text of a failed create when every name was taken.
inline constexpr std::string_view kNoFreeFileName = "no free file name";

// Removes every folder directly in `root` whose modification time is more than `max_age`
// ago (links and files are left alone). Reports nothing.
void prune_old_dirs(const std::filesystem::path& root, std::chrono::seconds max_age);

inline constexpr std::chrono::seconds kSpillMaxAge{86400};

// Owns a folder the caller made and removes it with everything in it when dropped.
class PrivateDir {
public:
    explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
    ~PrivateDir();
    PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateDir& operator=(PrivateDir&&) = delete;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A new folder "mivo-sandbox-probe-root-<uuid v7>" in `parent`, holding the file ".probe".
mivo::Result<std::filesystem::path, std::error_code> tempdir_in(const std::filesystem::path& parent);

}  // namespace agent_sandbox

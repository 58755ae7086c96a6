#pragma once
// Records every live terminal process group in a small text file ("pty-registry" in the
// data folder) so that the next start can end groups a crash left behind, but only groups
// provably ours: the process's start token (from ps) must still match, or, when the process
// is gone but its session lives on, the file must have been written since this boot.
//
// One line per entry: terminal id, workspace id, pid, pgid, created-at ms, token, separated
// by tabs. The registry never reads its file; it rewrites it whole under its mutex on every
// change, and every file error is swallowed (best effort).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/uuid.hpp"

namespace agent_sandbox {

struct RegistryEntry {
    std::string token;  // may be empty when unknown
    platform::crypto::Uuid terminal_id;
    platform::crypto::Uuid workspace_id;
    std::int64_t created_at = 0;
    std::uint32_t pid = 0;
    std::uint32_t pgid = 0;

    static std::optional<RegistryEntry> from_line(std::string_view line);
    std::string to_line() const;
    friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// The start token of a process: `ps -o lstart= -p <pid>` under LC_ALL=C, trimmed.
std::optional<std::string> process_start_token(std::uint32_t pid);

std::vector<RegistryEntry> read_registry(const std::filesystem::path& path);
void write_registry(const std::filesystem::path& path, const std::vector<RegistryEntry>& entries);

class PidRegistry {
public:
    explicit PidRegistry(std::filesystem::path path) : path_(std::move(path)) {}

    // Adds or replaces the entry for `terminal_id` and rewrites the file (the token is
    // computed first, outside the lock).
    void register_terminal(const platform::crypto::Uuid& terminal_id, const platform::crypto::Uuid& workspace_id,
                           std::uint32_t pid, std::uint32_t pgid, std::int64_t created_at);
    void unregister(const platform::crypto::Uuid& terminal_id);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::map<platform::crypto::Uuid, RegistryEntry> entries_;
};

struct ReapReport {
    std::vector<std::uint32_t> ended;
    std::vector<std::uint32_t> nothing_to_do;
    std::vector<std::uint32_t> left_alone;
};

struct ReapSettings {
    std::chrono::milliseconds kill_grace{400};  // SIGTERM, then SIGKILL after this
    // When the system booted; unset: read from /proc/stat.
    std::optional<std::chrono::system_clock::time_point> boot_time;
};

// Ends the recorded sessions still alive and empties the file. Blocking (it sleeps for the
// grace): run it at start-up before terminals are used, or on the blocking pool.
ReapReport reap_orphans(const std::filesystem::path& path, const ReapSettings& settings = {});

}  // namespace agent_sandbox

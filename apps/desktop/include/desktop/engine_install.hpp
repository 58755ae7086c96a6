#pragma once
// engine_install: puts the Codex app server or the Claude Agent program in place for the user.
// For the engine asked, it takes the one archive a built-in table pins for the platform this
// program was built for, downloads it (hashing as it arrives), checks it against the table's
// SHA-256, takes the program out of the gzip tar, sets its mode to exactly 0755, gives it the
// temporary name beside its install path and renames it over the install path, then points
// the host at it. The program is unpacked while the archive arrives, into an unnamed file that
// is named only once the archive matched; where unnamed files cannot be made, the archive is
// held in memory and unpacked after the check into a fresh file (O_EXCL|O_NOFOLLOW). Every
// step is reported as an "engine-install://progress" event. A failed install leaves the
// earlier program in place and nothing of the archive on disk. A program that is the engine
// only under a subcommand (npm's Codex) goes beside the install path, which gets a launcher.
//
// Installs of one engine wait for each other (they share the temporary file); the two engines
// install side by side.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_host/config/config.hpp"
#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/runtime.hpp"

namespace desktop {

class Dispatcher;

namespace engine_install {

// One pinned archive: the platform it serves, its https address, the program's path inside it
// as the tar entry records it, and the SHA-256 of the archive file (64 lower-case hex digits).
// A program that serves the engine only under a subcommand (npm's multi-command Codex, whose
// `app-server` is the engine) names it: the program is then installed beside the install path
// under its own name, and the install path gets a small script that starts it with the
// subcommand, so that whatever starts the engine's program still starts the engine itself.
struct EngineAsset {
    std::string_view target;
    std::string_view url;
    std::string_view member;
    std::string_view sha256;
    std::string_view subcommand = {};
};

extern const std::array<EngineAsset, 6> CODEX_ASSETS;
extern const std::array<EngineAsset, 6> CLAUDE_AGENT_ASSETS;

// The target triple this program was built for.
#if defined(__x86_64__)
inline constexpr std::string_view kBuildTarget = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildTarget = "aarch64-unknown-linux-gnu";
#else
inline constexpr std::string_view kBuildTarget = "unknown";
#endif

// "Codex" or "Claude Agent".
std::string_view display_name(agent_host::EngineKind engine);
// The version the built-in tables install.
std::string_view pinned_version(agent_host::EngineKind engine);
// The version an install from this window put at `install_path` (it notes it beside the
// program, in "<program>.version"); none when nothing was noted or the note is unreadable.
std::optional<std::string> installed_version(const std::filesystem::path& install_path);
// The first row of the engine's table for `target`.
std::optional<EngineAsset> find_asset(agent_host::EngineKind engine, std::string_view target = kBuildTarget);

enum class InstallPhase { Downloading, Verifying, Installing, Done, Failed };

// One step of an install, with the fields of its phase.
struct InstallStep {
    InstallPhase phase = InstallPhase::Downloading;
    std::uint64_t received = 0;          // Downloading
    std::optional<std::uint64_t> total;  // Downloading: the declared length, if any
    std::filesystem::path binary;        // Done
    std::string message;                 // Failed
};

struct EngineInstallEvent {
    agent_host::EngineKind engine = agent_host::EngineKind::Codex;
    InstallStep step;
};

// {"engine":..,"phase":..,<the phase's fields>}; none when the install path is not UTF-8.
std::optional<nlohmann::json> to_json(const EngineInstallEvent& event);

using Progress = std::function<void(const InstallStep&)>;

// What an install needs besides its engine: the HTTP client's settings (tests trust their own
// CA), where the archive comes from (tests serve it from loopback) and the per-engine turn.
struct InstallSettings {
    platform::http::ClientSettings http;
    // The row to install from; empty: the built-in tables for this build's target.
    std::function<std::optional<EngineAsset>(agent_host::EngineKind)> asset_for;
    platform::runtime::AsyncMutex codex_turn;
    platform::runtime::AsyncMutex claude_agent_turn;
};

IpcError disk_error();
IpcError checksum_error();

// The member's bytes: the first entry whose recorded path (long-name and pax records included,
// invalid UTF-8 replaced) equals `member` exactly. "no `{}` in the archive" when none does; an
// error too when that entry is not a regular file (a link, a hard link, a device), and a
// damaged gzip or tar stream gives the reader's error.
mivo::Result<std::string, std::string> extract_member(std::string_view archive, std::string_view member);

// The program's own path for a row with a subcommand: the member's file name beside the
// install path.
std::filesystem::path program_path(const std::filesystem::path& install_path, std::string_view member);
// The script at the install path of such a row: it runs `program` with `subcommand` and the
// arguments it was given, in its place (exec).
std::string launcher_script(const std::filesystem::path& program, std::string_view subcommand);

// Downloads `url`, checks it against `sha256`, and installs `member` at `install_path` (the
// file work on the run time's blocking pool); with a `subcommand`, the member goes to
// program_path and the install path gets its launcher script.
boost::asio::awaitable<mivo::Result<std::filesystem::path, IpcError>> fetch_and_install(
    platform::runtime::Runtime& runtime, const platform::http::ClientSettings& http, std::string url, std::string member, std::string sha256,
    std::filesystem::path install_path, const Progress& progress, std::string subcommand = {});

// The table lookup and fetch_and_install, without the "failed" event.
boost::asio::awaitable<mivo::Result<std::filesystem::path, IpcError>> install_inner(
    platform::runtime::Runtime& runtime, InstallSettings& settings, std::filesystem::path data_dir, agent_host::EngineKind engine, Progress progress);

// install_inner in the engine's turn; a failure is reported as "failed" before it returns.
boost::asio::awaitable<mivo::Result<std::filesystem::path, IpcError>> install(
    platform::runtime::Runtime& runtime, InstallSettings& settings, std::filesystem::path data_dir, agent_host::EngineKind engine, Progress progress);

void add_engine_install_commands(Dispatcher& d);

}  // namespace engine_install
}  // namespace desktop

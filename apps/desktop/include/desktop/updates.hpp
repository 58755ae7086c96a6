#pragma once
// In-app updates: update_check asks the update server behind the agent API for a newer
// release and keeps it as the pending update; update_apply downloads, verifies and installs
// it with "update://progress" events; update_restart starts the program again; update_install
// fetches an installer file, checks its signature and opens it.
//
// Updates are signed with minisign; the public key is a build setting (MIVO_UPDATER_PUBLIC_KEY),
// empty by default, and without one no update is offered.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"
#include "platform/updater/updater.hpp"
#include "platform/url/url.hpp"

namespace desktop {

class Dispatcher;

namespace updates {

// The running version releases are compared with.
inline constexpr std::string_view kCurrentVersion = "5.15.28";
// An installer download's User-Agent, and the time one request of it may take as a whole, from
// connecting to the last byte (a server that trickles a byte now and then is still given up).
inline constexpr std::string_view kInstallerUserAgent = "mivo-desktop/5.15.28";
inline constexpr std::chrono::seconds kInstallerTimeLimit{1800};

// The offered release kept between update_check and update_apply. A handle is shared, never
// changed, so update_apply can tell whether the slot still holds the one it installed.
struct PendingUpdate {
    std::mutex mutex;
    std::shared_ptr<const platform::updater::UpdateHandle> handle;
};

// What the update commands need besides the pending slot; tests set their own.
struct UpdateSettings {
    std::string public_key;                // minisign public key; empty: updates are not set up
    std::optional<std::string> ca_bundle;  // instead of the system store (tests)
    std::filesystem::path install_dir;     // the running programs' folder; empty: beside this program
    std::optional<std::filesystem::path> cache_dir;  // the application cache folder; empty: the user's
    std::chrono::milliseconds installer_time_limit = kInstallerTimeLimit;  // per request of update_install
    // Opens a verified installer with the desktop's default application.
    std::function<mivo::Result<void, std::string>(const std::filesystem::path&)> open_file;
    // Events to every view; empty: through the window shell.
    std::function<void(std::string_view, const nlohmann::json&)> emit;
    // Ends the program and starts it again; empty: through the window shell.
    std::function<void()> restart;
};

// The build's key, the desktop's default application for files, the window shell's events and
// restart.
UpdateSettings default_settings();

struct UpdateState {
    PendingUpdate pending;
    UpdateSettings settings = default_settings();
    std::mutex apply_mutex;  // one installation at a time
};

// "<base>/code/updater/{{target}}/{{arch}}/{{current_version}}", parsed.
mivo::Result<platform::url::Url, IpcError> updater_endpoint(std::string_view base);
// https, or http to exactly localhost or 127.0.0.1.
bool is_allowed(const platform::url::Url& address);
IpcError err(std::string message);
// The last path segment of an address, reduced to [A-Za-z0-9._-], when it ends in an
// installer extension (appimage, dmg, pkg, exe, msi, deb).
std::optional<std::string> installer_name(const platform::url::Url& address);
// "2025-11-20 17:30:15.25 +02:00:00".
std::string date_text(const platform::updater::PublishedDate& date);
// {"version":..,"notes":..,"date":..}
std::string update_info_json(const platform::updater::UpdateHandle& handle);

void add_update_commands(Dispatcher& d);

}  // namespace updates
}  // namespace desktop

#include "desktop/updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <gio/gio.h>

#include "agent_host/capabilities/capabilities.hpp"
#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/race.hpp"
#include "platform/shell/folders.hpp"
#include "platform/shell/shell.hpp"
#include "platform/text/utf8.hpp"

#ifndef MIVO_UPDATER_PUBLIC_KEY
#define MIVO_UPDATER_PUBLIC_KEY ""
#endif

namespace desktop::updates {

namespace {

using boost::asio::awaitable;
using platform::updater::UpdateHandle;

constexpr std::string_view kAppId = "com.mivo.agent";
constexpr std::uint64_t kInstallerLimit = 1'073'741'824;
constexpr std::size_t kSignatureLimit = 4096;
constexpr std::string_view kInstallerExtensions[] = {"appimage", "dmg", "pkg", "exe", "msi", "deb"};

auto fail_with(std::string message) { return mivo::fail(reject(err(std::move(message)))); }

bool loopback_or_https(std::string_view scheme, std::string_view host) {
    return scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"));
}

void emit(AppState& app, const nlohmann::json& payload) {
    if (app.updates->settings.emit) {
        app.updates->settings.emit("update://progress", payload);
    } else if (app.shell) {
        app.shell->emit("update://progress", payload);
    }
}

std::filesystem::path install_dir(const UpdateSettings& settings) {
    if (!settings.install_dir.empty()) return settings.install_dir;
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

platform::updater::UpdaterConfig updater_config(const UpdateSettings& settings, std::string endpoint) {
    platform::updater::UpdaterConfig config;
    config.current_version = std::string(kCurrentVersion);
    config.public_key = settings.public_key;
    config.endpoints = {std::move(endpoint)};
    config.arch = std::string(agent_host::capabilities::build_arch());
    config.package_kind = "dir";
    config.http.ca_bundle = settings.ca_bundle;
    if (settings.cache_dir) {
        config.cache_dir = *settings.cache_dir / "downloads";
    } else if (auto cache = platform::shell::app_cache_dir(kAppId)) {
        config.cache_dir = *cache / "downloads";
    }
    return config;
}

awaitable<Reply> update_check(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto api_url, args.text("apiUrl"));
    auto endpoint = updater_endpoint(api_url);
    if (!endpoint) co_return mivo::fail(reject(endpoint.error()));
    auto updater = platform::updater::Updater::create(updater_config(app.updates->settings, endpoint->href()));
    if (!updater) co_return fail_with(fmt::format("In-app updates are not set up in this build: {}", updater.error()));
    auto found = co_await updater->check();
    if (!found) co_return fail_with(fmt::format("Could not check for updates: {}", found.error()));
    std::shared_ptr<const UpdateHandle> handle;
    if (*found) handle = std::make_shared<const UpdateHandle>(std::move(**found));
    {
        std::lock_guard lock(app.updates->pending.mutex);
        app.updates->pending.handle = handle;
    }
    co_return handle ? Reply(update_info_json(*handle)) : reply_null();
}

awaitable<Reply> update_apply(AppState& app, const Args&) {
    std::shared_ptr<const UpdateHandle> handle;
    {
        std::lock_guard lock(app.updates->pending.mutex);
        handle = app.updates->pending.handle;
    }
    if (!handle) co_return fail_with("There is no update to install. Check for updates first.");
    std::unique_lock apply(app.updates->apply_mutex, std::try_to_lock);
    if (!apply.owns_lock()) co_return fail_with("The update could not be installed: another installation is running");

    auto failed = [&](std::string reason) -> Reply {
        const std::string message = fmt::format("The update could not be installed: {}", reason);
        emit(app, {{"event", "error"}, {"message", message}});
        return fail_with(message);
    };
    const UpdateSettings& settings = app.updates->settings;
    auto updater = platform::updater::Updater::create(updater_config(settings, "https://localhost/"));
    if (!updater) co_return failed(updater.error());
    std::uint64_t downloaded = 0;
    // Named first: g++ 12 may destroy a capturing lambda built inside a co_await twice.
    platform::updater::PieceCallback on_piece = [&](std::size_t piece, std::optional<std::uint64_t> total) {
        downloaded += piece;
        nlohmann::ordered_json event = {{"event", "progress"}, {"downloaded", downloaded}, {"total", nullptr}};
        if (total) event["total"] = *total;
        emit(app, nlohmann::json::parse(event.dump()));
    };
    std::function<void()> on_installing = [&] { emit(app, {{"event", "installing"}}); };
    auto file = co_await updater->download(*handle, on_piece, on_installing);
    if (!file) co_return failed(file.error());
    // Named before the co_await: g++ 12 mishandles temporaries in a co_await's full expression.
    const std::filesystem::path verified = *file;
    const std::filesystem::path target = install_dir(settings);
    auto install = [&verified, &target] { return platform::updater::install_dir_release(verified, target); };
    auto installed = co_await app.runtime.run_blocking(std::move(install));
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    if (!installed) co_return failed(installed.error());
    {
        // A check that ran meanwhile may have put a newer release there: keep that one.
        std::lock_guard lock(app.updates->pending.mutex);
        if (app.updates->pending.handle == handle) app.updates->pending.handle.reset();
    }
    emit(app, {{"event", "done"}});
    co_return reply_null();
}

Reply update_restart(AppState& app, const Args&) {
    if (app.updates->settings.restart) {
        app.updates->settings.restart();
    } else if (app.shell && app.shell->shell() != nullptr) {
        app.shell->shell()->restart();
    } else {
        return fail_with("The application cannot restart now.");
    }
    return reply_null();
}

// The address of an installer's signature: its path with ".sig" added.
std::string signature_address(platform::url::Url address) {
    address.path += ".sig";
    address.fragment.reset();
    return address.href(false);
}

std::vector<platform::http::Header> installer_headers() { return {{"User-Agent", std::string(kInstallerUserAgent)}}; }

struct InstallerDownload {
    bool head_seen = false;  // the response head has arrived
};

// Downloads `url` into `file` (created or truncated); the error is the message for the user.
awaitable<mivo::Result<void, std::string>> download_installer(platform::http::Client client, std::string url,
                                                             std::filesystem::path file, InstallerDownload& state) {
    auto opened = co_await platform::updater::open_https(client, std::move(url), "*/*", loopback_or_https,
                                                         installer_headers());
    if (!opened) co_return mivo::fail(std::string("Could not reach the update server. Check your connection."));
    state.head_seen = true;
    if (opened->head.status < 200 || opened->head.status >= 300)
        co_return mivo::fail(std::string("The update server did not have that file."));
    if (auto length = opened->head.header("Content-Length")) {
        std::uint64_t value = 0;
        auto [end, parse_ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (parse_ec == std::errc{} && end == length->data() + length->size() && value > kInstallerLimit)
            co_return mivo::fail(std::string("That update is larger than expected."));
    }
    const int raw_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (raw_fd < 0) co_return mivo::fail(std::string("Could not save the update to disk."));
    platform::fs::UniqueFd fd(raw_fd);
    std::uint64_t received = 0;
    while (true) {
        auto chunk = co_await opened->transfer.next_chunk();
        if (!chunk) co_return mivo::fail(std::string("The download was interrupted."));
        if (!*chunk) break;
        received += (*chunk)->size();
        if (received > kInstallerLimit) co_return mivo::fail(std::string("That update is larger than expected."));
        if (!platform::fs::write_all(fd.get(), **chunk)) co_return mivo::fail(std::string("Could not save the update to disk."));
    }
    if (::fsync(fd.get()) != 0) co_return mivo::fail(std::string("Could not save the update to disk."));
    co_return mivo::Result<void, std::string>{};
}

// The signature file's text; none when it cannot be had.
awaitable<std::optional<std::string>> fetch_signature(platform::http::Client client, std::string url) {
    auto sig = co_await platform::updater::open_https(client, std::move(url), "*/*", loopback_or_https,
                                                      installer_headers());
    if (!sig || sig->head.status < 200 || sig->head.status >= 300) co_return std::nullopt;
    auto text = co_await sig->transfer.read_all(kSignatureLimit);
    if (!text) co_return std::nullopt;
    co_return std::move(*text);
}

awaitable<Reply> update_install(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto url_text, args.text("url"));
    auto address = platform::url::parse(url_text);
    if (!address) co_return fail_with("That update link is not valid.");
    if (!is_allowed(*address)) co_return fail_with("Updates must be downloaded over https.");
    const auto name = installer_name(*address);
    if (!name) co_return fail_with("That update is not an installer Mivo recognizes.");
    const UpdateSettings& settings = app.updates->settings;
    const auto cache = settings.cache_dir ? settings.cache_dir : platform::shell::app_cache_dir(kAppId);
    if (!cache) co_return fail_with("Could not find a place to save the update.");
    const std::filesystem::path folder = *cache / "updates";
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    if (ec) co_return fail_with("Could not save the update to disk.");
    const std::filesystem::path file = folder / *name;

    platform::http::ClientSettings http;
    http.ca_bundle = settings.ca_bundle;
    auto client = platform::http::Client::create(http);
    if (!client) co_return fail_with("Could not start the download.");
    InstallerDownload download;
    // Named before the co_await: g++ 12 mishandles temporaries in a co_await's full expression.
    auto download_op = download_installer(*client, address->href(false), file, download);
    auto downloaded = co_await platform::runtime::with_timeout(std::move(download_op), settings.installer_time_limit);
    if (!downloaded) {
        // Out of time: before the head nothing was reached, after it the body broke off.
        co_return fail_with(download.head_seen ? "The download was interrupted."
                                               : "Could not reach the update server. Check your connection.");
    }
    if (!*downloaded) co_return fail_with(std::move(*downloaded).error());

    // Nothing downloaded from an address the page gave is opened unless the update key signed it.
    auto unverified = [&]() -> Reply {
        std::filesystem::remove(file, ec);
        return fail_with("That update could not be verified.");
    };
    auto signature_op = fetch_signature(*client, signature_address(*address));
    auto signature = co_await platform::runtime::with_timeout(std::move(signature_op), settings.installer_time_limit);
    if (!signature || !*signature || settings.public_key.empty() ||
        !platform::updater::verify_file(settings.public_key, file, **signature))
        co_return unverified();

    const std::string path_text = platform::text::lossy_utf8(file.string());
    if (!settings.open_file || !settings.open_file(file)) co_return fail_with("The update downloaded but could not be opened.");
    co_return reply_json(path_text);
}

}  // namespace

UpdateSettings default_settings() {
    UpdateSettings settings;
    settings.public_key = MIVO_UPDATER_PUBLIC_KEY;
    settings.open_file = [](const std::filesystem::path& file) -> mivo::Result<void, std::string> {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
        const bool ok = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        std::string reason = error != nullptr ? error->message : "";
        if (error != nullptr) g_error_free(error);
        if (!ok) return mivo::fail(std::move(reason));
        return {};
    };
    return settings;
}

IpcError err(std::string message) { return IpcError::internal(std::move(message)); }

bool is_allowed(const platform::url::Url& address) {
    return loopback_or_https(address.scheme, address.host) &&
           (address.scheme == "https" || address.host_kind != platform::url::HostKind::None);
}

mivo::Result<platform::url::Url, IpcError> updater_endpoint(std::string_view base) {
    std::string text(platform::text::trim(base));
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += "/code/updater/{{target}}/{{arch}}/{{current_version}}";
    auto parsed = platform::url::parse(text);
    if (!parsed) return mivo::fail(err("The update server address is not valid."));
    if (!is_allowed(*parsed)) return mivo::fail(err("Updates must be checked over https."));
    return std::move(*parsed);
}

std::optional<std::string> installer_name(const platform::url::Url& address) {
    if (!address.path.starts_with("/")) return std::nullopt;
    const std::string_view last = std::string_view(address.path).substr(address.path.rfind('/') + 1);
    std::string kept;
    for (char c : last) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (ok) kept += c;
    }
    const std::size_t dot = kept.rfind('.');
    if (kept.empty() || kept == "." || kept == ".." || dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = kept.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::string_view known : kInstallerExtensions)
        if (extension == known) return kept;
    return std::nullopt;
}

std::string date_text(const platform::updater::PublishedDate& d) {
    std::string fraction = fmt::format("{:09}", d.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                       d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+', offset / 3600,
                       offset % 3600 / 60, offset % 60);
}

std::string update_info_json(const UpdateHandle& handle) {
    nlohmann::ordered_json out;
    out["version"] = handle.version;
    out["notes"] = handle.notes.value_or("");
    out["date"] = handle.date ? nlohmann::ordered_json(date_text(*handle.date)) : nlohmann::ordered_json(nullptr);
    return out.dump();
}

void add_update_commands(Dispatcher& d) {
    d.add("update_check", update_check);
    d.add("update_apply", update_apply);
    d.add_sync("update_restart", update_restart);
    d.add("update_install", update_install);
}

}  // namespace desktop::updates

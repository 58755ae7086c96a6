#include "desktop/engine_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/utf8.hpp"
#include "platform/updater/updater.hpp"

namespace desktop::engine_install {

using agent_host::EngineKind;
using boost::asio::awaitable;

#define CODEX_RELEASE "https://github.com/openai/codex/releases/download/rust-v0.158.0/"
// The package registry's address comes from the build (the registry npm itself uses).
#ifndef MIVO_ENGINE_PACKAGE_REGISTRY
#define MIVO_ENGINE_PACKAGE_REGISTRY ""
#endif
#define CLAUDE_AGENT_PACKAGE(name) MIVO_ENGINE_PACKAGE_REGISTRY "/@anthropic-ai/" name "/-/" name "-2.1.277.tgz"

// The Codex release files cannot be fetched from here to pin them: those digests are empty and
// never match, so a Codex install ends with the checksum message until they are filled in.
const std::array<EngineAsset, 6> CODEX_ASSETS = {{
    {"aarch64-apple-darwin", CODEX_RELEASE "codex-app-server-aarch64-apple-darwin.tar.gz",
     "codex-app-server-aarch64-apple-darwin", ""},
    {"x86_64-apple-darwin", CODEX_RELEASE "codex-app-server-x86_64-apple-darwin.tar.gz",
     "codex-app-server-x86_64-apple-darwin", ""},
    {"x86_64-pc-windows-msvc", CODEX_RELEASE "codex-app-server-x86_64-pc-windows-msvc.exe.tar.gz",
     "codex-app-server-x86_64-pc-windows-msvc.exe", ""},
    {"aarch64-pc-windows-msvc", CODEX_RELEASE "codex-app-server-aarch64-pc-windows-msvc.exe.tar.gz",
     "codex-app-server-aarch64-pc-windows-msvc.exe", ""},
    {"x86_64-unknown-linux-gnu", CODEX_RELEASE "codex-app-server-x86_64-unknown-linux-musl.tar.gz",
     "codex-app-server-x86_64-unknown-linux-musl", ""},
    {"aarch64-unknown-linux-gnu", CODEX_RELEASE "codex-app-server-aarch64-unknown-linux-musl.tar.gz",
     "codex-app-server-aarch64-unknown-linux-musl", ""},
}};

// The Linux rows take the glibc builds: the musl ones need the musl loader, which a glibc
// system does not have, and would install a program that cannot start.
const std::array<EngineAsset, 6> CLAUDE_AGENT_ASSETS = {{
    {"aarch64-apple-darwin", CLAUDE_AGENT_PACKAGE("claude-code-darwin-arm64"), "package/claude",
     "1975d918669869480b19d7753f92a94c84165a2347ba74bab6b7801472bfc26d"},
    {"x86_64-apple-darwin", CLAUDE_AGENT_PACKAGE("claude-code-darwin-x64"), "package/claude",
     "3a751c57177d58d68a905aa07a979c9eaa8a69b39f07b6fd0dee8fd32635328b"},
    {"x86_64-pc-windows-msvc", CLAUDE_AGENT_PACKAGE("claude-code-win32-x64"), "package/claude.exe",
     "b844ad9729aa27f7b455db9b318dd453abbd4529ce137ca263f6cd5a97567b7d"},
    {"aarch64-pc-windows-msvc", CLAUDE_AGENT_PACKAGE("claude-code-win32-arm64"), "package/claude.exe",
     "59f3e0a7ba12ea70325c0775b1fae10dbc1fd7e10c0342fa577b58ae032d1161"},
    {"x86_64-unknown-linux-gnu", CLAUDE_AGENT_PACKAGE("claude-code-linux-x64"), "package/claude",
     "0ac0d7e24e12fedd6de2507dd5ed8b1d16b686ef8e58839d976e72a09b380b2e"},
    {"aarch64-unknown-linux-gnu", CLAUDE_AGENT_PACKAGE("claude-code-linux-arm64"), "package/claude",
     "cf2e7a4a7ca861c5a84f0a5ebd5c64aa6255896bc25408f7fb1d04855f69e30b"},
}};

#undef CODEX_RELEASE
#undef CLAUDE_AGENT_PACKAGE

namespace {

constexpr std::string_view kEvent = "engine-install://progress";
// A declared length is trusted this far when reserving the buffer; beyond it the buffer grows.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

IpcError connect_error() { return IpcError::internal("Couldn't connect. Check your internet connection and try again."); }

std::string_view phase_name(InstallPhase phase) {
    switch (phase) {
        case InstallPhase::Downloading: return "downloading";
        case InstallPhase::Verifying: return "verifying";
        case InstallPhase::Installing: return "installing";
        case InstallPhase::Done: return "done";
        case InstallPhase::Failed: return "failed";
    }
    return "failed";
}

void report(const Progress& progress, const InstallStep& step) {
    if (progress) progress(step);
}

InstallStep step_of(InstallPhase phase) {
    InstallStep step;
    step.phase = phase;
    return step;
}

std::optional<std::uint64_t> content_length(const platform::http::ResponseHead& head) {
    auto text = head.header("Content-Length");
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Writes the program beside its install path and renames it into place. The temporary name is
// made fresh (a leftover from a failed install, or a link planted there, is removed first, then
// the file is created O_EXCL|O_NOFOLLOW) and its mode set to exactly 0755 whatever the umask.
mivo::Result<void, IpcError> write_program(const std::filesystem::path& install_path, std::string_view bytes) {
    const std::filesystem::path folder = install_path.parent_path();
    if (folder.empty()) return mivo::fail(disk_error());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return mivo::fail(disk_error());
    std::filesystem::path temp = install_path;
    temp.replace_extension("tmp");
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return mivo::fail(disk_error());
    auto fd = platform::fs::create_new(temp, 0700);
    if (!fd) return mivo::fail(disk_error());
    // Not fsync'ed: the program can always be downloaded again, and syncing 100 MB would cost
    // more than the download itself.
    if (!platform::fs::write_all(fd->get(), bytes) || ::fchmod(fd->get(), 0755) != 0) return mivo::fail(disk_error());
    if (::close(fd->release()) != 0) return mivo::fail(disk_error());
    if (::rename(temp.c_str(), install_path.c_str()) != 0) return mivo::fail(disk_error());
    return {};
}

}  // namespace

std::string_view display_name(EngineKind engine) { return engine == EngineKind::Codex ? "Codex" : "Claude Agent"; }

std::optional<EngineAsset> find_asset(EngineKind engine, std::string_view target) {
    const auto& table = engine == EngineKind::Codex ? CODEX_ASSETS : CLAUDE_AGENT_ASSETS;
    for (const EngineAsset& row : table)
        if (row.target == target) return row;
    return std::nullopt;
}

std::optional<nlohmann::json> to_json(const EngineInstallEvent& event) {
    nlohmann::json out;
    out["engine"] = agent_types::record::enum_name(event.engine);
    out["phase"] = phase_name(event.step.phase);
    switch (event.step.phase) {
        case InstallPhase::Downloading:
            out["received"] = event.step.received;
            out["total"] = event.step.total ? nlohmann::json(*event.step.total) : nlohmann::json(nullptr);
            break;
        case InstallPhase::Done:
            if (!platform::text::is_valid_utf8(event.step.binary.native())) return std::nullopt;
            out["binary"] = event.step.binary.native();
            break;
        case InstallPhase::Failed: out["message"] = event.step.message; break;
        case InstallPhase::Verifying:
        case InstallPhase::Installing: break;
    }
    return out;
}

IpcError disk_error() {
    return IpcError::internal("Couldn't finish setting up. Check your available storage and try again.");
}

IpcError checksum_error() { return IpcError::internal("Something went wrong. Try again."); }

mivo::Result<std::string, std::string> extract_member(std::string_view bytes, std::string_view member) {
    struct Reader {
        archive* a = archive_read_new();
        ~Reader() { archive_read_free(a); }
    } reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return mivo::fail(std::string(archive_error_string(reader.a) ? archive_error_string(reader.a) : "unreadable"));
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr || platform::text::lossy_utf8(raw) != member) continue;
        std::string out;
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            out.reserve(static_cast<std::size_t>(std::min<la_int64_t>(archive_entry_size(entry), kMaxReserve)));
        char buffer[1 << 16];
        la_ssize_t n;
        while ((n = archive_read_data(reader.a, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) return mivo::fail(std::string(archive_error_string(reader.a)));
        return out;
    }
    if (status != ARCHIVE_EOF) {
        const char* why = archive_error_string(reader.a);
        return mivo::fail(std::string(why ? why : "the archive is damaged"));
    }
    return mivo::fail(fmt::format("no `{}` in the archive", member));
}

awaitable<mivo::Result<std::filesystem::path, IpcError>> fetch_and_install(platform::runtime::Runtime& runtime,
                                                                          const platform::http::ClientSettings& http,
                                                                          std::string url, std::string member,
                                                                          std::string sha256,
                                                                          std::filesystem::path install_path,
                                                                          const Progress& progress) {
    auto client = platform::http::Client::create(http);
    if (!client) co_return mivo::fail(connect_error());
    // Redirects are followed by hand and must stay on https: the digest is what is trusted.
    auto opened = co_await platform::updater::open_https(*client, std::move(url), "");
    if (!opened || (opened->head.status >= 400 && opened->head.status <= 599)) co_return mivo::fail(connect_error());

    InstallStep step;
    step.total = content_length(opened->head);
    std::string archive;
    if (step.total) archive.reserve(static_cast<std::size_t>(std::min(*step.total, kMaxReserve)));
    platform::crypto::Sha256Hasher hasher;
    while (true) {
        auto chunk = co_await opened->transfer.next_chunk();
        if (!chunk) co_return mivo::fail(connect_error());
        if (!*chunk) break;
        hasher.update(**chunk);
        archive += **chunk;
        step.received += (*chunk)->size();
        report(progress, step);
    }
    report(progress, step_of(InstallPhase::Verifying));
    if (hasher.finish_hex() != sha256) co_return mivo::fail(checksum_error());

    report(progress, step_of(InstallPhase::Installing));
    auto program = extract_member(archive, member);
    if (!program) co_return mivo::fail(disk_error());
    std::string().swap(archive);
    auto write = [&install_path, &program] { return write_program(install_path, *program); };
    auto written = co_await runtime.run_blocking(std::move(write));
    if (!written) co_return mivo::fail(std::move(written).error());
    InstallStep done = step_of(InstallPhase::Done);
    done.binary = install_path;
    report(progress, done);
    co_return install_path;
}

awaitable<mivo::Result<std::filesystem::path, IpcError>> install_inner(platform::runtime::Runtime& runtime,
                                                                      InstallSettings& settings,
                                                                      std::filesystem::path data_dir, EngineKind engine,
                                                                      Progress progress) {
    const auto asset = settings.asset_for ? settings.asset_for(engine) : find_asset(engine);
    if (!asset) co_return mivo::fail(IpcError::not_found(fmt::format("{} isn't available for this computer yet.", display_name(engine))));
    co_return co_await fetch_and_install(runtime, settings.http, std::string(asset->url), std::string(asset->member),
                                         std::string(asset->sha256), agent_host::engines::install_path(data_dir, engine),
                                         progress);
}

awaitable<mivo::Result<std::filesystem::path, IpcError>> install(platform::runtime::Runtime& runtime,
                                                                InstallSettings& settings,
                                                                std::filesystem::path data_dir, EngineKind engine,
                                                                Progress progress) {
    // One install of an engine at a time: they share its temporary file.
    auto& turn = engine == EngineKind::Codex ? settings.codex_turn : settings.claude_agent_turn;
    auto guard = co_await turn.lock();
    mivo::Result<std::filesystem::path, IpcError> installed = mivo::fail(disk_error());
    if (guard) installed = co_await install_inner(runtime, settings, std::move(data_dir), engine, progress);
    if (!installed) {
        InstallStep failed = step_of(InstallPhase::Failed);
        failed.message = installed.error().message;
        report(progress, failed);
    }
    co_return installed;
}

namespace {

awaitable<Reply> engine_install_command(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto engine, args.record<EngineKind>("engine", agent_host::read_engine_kind));
    std::shared_ptr<agent_host::HostState> host = app.host;
    const std::filesystem::path data_dir = host->data_dir();
    Progress progress = [host, engine](const InstallStep& step) {
        if (auto payload = to_json(EngineInstallEvent{engine, step}); payload && host->events())
            host->events()->emit(kEvent, *payload);
    };
    auto installed = co_await install(app.runtime, *app.engines, data_dir, engine, std::move(progress));
    if (!installed) co_return mivo::fail(reject(installed.error()));
    host->set_engine_binary(engine, *installed);
    co_return reply_null();
}

}  // namespace

void add_engine_install_commands(Dispatcher& d) { d.add("engine_install", engine_install_command); }

}  // namespace desktop::engine_install

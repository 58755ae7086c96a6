#include "desktop/engine_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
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
#define CODEX_VERSION "0.158.0"
#define CLAUDE_AGENT_VERSION "2.1.277"
#define CLAUDE_AGENT_PACKAGE(name) MIVO_ENGINE_PACKAGE_REGISTRY "/@anthropic-ai/" name "/-/" name "-" CLAUDE_AGENT_VERSION ".tgz"

// The rows of other systems name Codex's release files, which could not be fetched to pin
// them: their digests are empty and never match, so an install from them ends with the
// checksum message. The Linux rows take the same program at the same version from the package
// registry, one platform package per machine kind: a static (musl) build that runs on any
// Linux, and the multi-command program, whose `app-server` command is the engine.
#define CODEX_PACKAGE(platform) MIVO_ENGINE_PACKAGE_REGISTRY "/@openai/codex/-/codex-" CODEX_VERSION "-" platform ".tgz"
const std::array<EngineAsset, 6> CODEX_ASSETS = {{
    {"aarch64-apple-darwin", CODEX_RELEASE "codex-app-server-aarch64-apple-darwin.tar.gz",
     "codex-app-server-aarch64-apple-darwin", ""},
    {"x86_64-apple-darwin", CODEX_RELEASE "codex-app-server-x86_64-apple-darwin.tar.gz",
     "codex-app-server-x86_64-apple-darwin", ""},
    {"x86_64-pc-windows-msvc", CODEX_RELEASE "codex-app-server-x86_64-pc-windows-msvc.exe.tar.gz",
     "codex-app-server-x86_64-pc-windows-msvc.exe", ""},
    {"aarch64-pc-windows-msvc", CODEX_RELEASE "codex-app-server-aarch64-pc-windows-msvc.exe.tar.gz",
     "codex-app-server-aarch64-pc-windows-msvc.exe", ""},
    {"x86_64-unknown-linux-gnu", CODEX_PACKAGE("linux-x64"), "package/vendor/x86_64-unknown-linux-musl/bin/codex",
     "3fe84106aaf2fbfc13299068510d34b3d0157eeb9af4b37be8cf5416f485a6bb", "app-server"},
    {"aarch64-unknown-linux-gnu", CODEX_PACKAGE("linux-arm64"), "package/vendor/aarch64-unknown-linux-musl/bin/codex",
     "f4ce42757e10140e0b2f0c916e72941c707d3e5d7d90922465df99268cf53f22", "app-server"},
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
#undef CODEX_PACKAGE
#undef CLAUDE_AGENT_PACKAGE

namespace {

constexpr std::string_view kEvent = "engine-install://progress";
// A declared length is trusted this far when reserving the buffer; beyond it the buffer grows.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

constexpr std::size_t kVersionNoteMax = 64;

// "<program>.version", beside the installed program.
std::filesystem::path version_note_of(const std::filesystem::path& install_path) {
    std::filesystem::path note = install_path;
    note += ".version";
    return note;
}

// Notes the installed version in place of the earlier note. Best effort: without a note the
// program runs all the same and its version shows as unknown.
void note_version(const std::filesystem::path& install_path, std::string_view version) {
    const auto note = version_note_of(install_path);
    auto temp = note;
    temp += ".tmp";
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    auto file = platform::fs::create_new(temp, 0644);
    if (!file || !platform::fs::write_all(file->get(), std::string(version) + "\n")) {
        std::filesystem::remove(temp, ec);
        return;
    }
    std::filesystem::rename(temp, note, ec);
    if (ec) std::filesystem::remove(temp, ec);
}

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

// The temporary name beside the install path: "<program>.tmp".
std::filesystem::path temp_path_of(const std::filesystem::path& install_path) {
    std::filesystem::path temp = install_path;
    temp.replace_extension("tmp");
    return temp;
}

// Makes the program's folder and clears its temporary name (a leftover from a failed install,
// or a link planted there).
bool prepare_folder(const std::filesystem::path& install_path) {
    const std::filesystem::path folder = install_path.parent_path();
    if (folder.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    return ::unlink(temp_path_of(install_path).c_str()) == 0 || errno == ENOENT;
}

// Renames the finished temporary file over the install path, replacing the earlier program in
// one step. The earlier program is held open across the rename and handed back: freeing a
// large file's blocks takes a while, and whoever drops it last does that.
mivo::Result<platform::fs::UniqueFd, IpcError> rename_into_place(const std::filesystem::path& temp,
                                                                const std::filesystem::path& install_path) {
    platform::fs::UniqueFd earlier(::open(install_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::rename(temp.c_str(), install_path.c_str()) != 0) return mivo::fail(disk_error());
    return earlier;
}

// Writes the program beside its install path and renames it into place. The temporary name is
// made fresh (created O_EXCL|O_NOFOLLOW once cleared) and its mode set to exactly 0755 whatever
// the umask.
mivo::Result<platform::fs::UniqueFd, IpcError> write_program(const std::filesystem::path& install_path,
                                                            std::string_view bytes) {
    if (!prepare_folder(install_path)) return mivo::fail(disk_error());
    const std::filesystem::path temp = temp_path_of(install_path);
    auto fd = platform::fs::create_new(temp, 0700);
    if (!fd) return mivo::fail(disk_error());
    // Not fsync'ed: the program can always be downloaded again, and syncing 100 MB would cost
    // more than the download itself.
    if (!platform::fs::write_all(fd->get(), bytes) || ::fchmod(fd->get(), 0755) != 0) return mivo::fail(disk_error());
    if (::close(fd->release()) != 0) return mivo::fail(disk_error());
    return rename_into_place(temp, install_path);
}

// Gives an unnamed file holding the whole program its mode (exactly 0755) and its name: linked
// under the temporary name, then renamed over the install path.
mivo::Result<platform::fs::UniqueFd, IpcError> place_unnamed(const std::filesystem::path& install_path,
                                                            platform::fs::UniqueFd file) {
    if (::fchmod(file.get(), 0755) != 0 || !prepare_folder(install_path)) return mivo::fail(disk_error());
    const std::filesystem::path temp = temp_path_of(install_path);
    const std::string self = fmt::format("/proc/self/fd/{}", file.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return mivo::fail(disk_error());
    if (::close(file.release()) != 0) return mivo::fail(disk_error());
    return rename_into_place(temp, install_path);
}

// The archive as libarchive reads it: one piece after another. `next` gives the next piece, an
// empty one at the end, or none when reading was given up.
struct PieceSource {
    std::function<std::optional<std::string_view>()> next;
};

la_ssize_t read_piece(archive* a, void* data, const void** buffer) {
    auto piece = static_cast<PieceSource*>(data)->next();
    if (!piece) {
        archive_set_error(a, ECANCELED, "reading was given up");
        return ARCHIVE_FATAL;
    }
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
}

// What becomes of the member's bytes: `size` is told the entry's recorded size first, then
// `take` gets the bytes in order; false from `take` stops the read.
struct MemberSink {
    std::function<void(std::uint64_t)> size;
    std::function<bool(std::string_view)> take;
};

constexpr std::string_view kStopped = "the member's reader stopped";

// Finds the first entry whose recorded path (long-name and pax records included, invalid UTF-8
// replaced) equals `member` exactly and hands its bytes to `sink`; later entries are not read.
// That entry must be a regular file.
mivo::Result<void, std::string> read_member(PieceSource& source, std::string_view member, const MemberSink& sink) {
    struct Reader {
        archive* a = archive_read_new();
        ~Reader() { archive_read_free(a); }
    } reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    auto error_text = [&reader](const char* otherwise) {
        const char* why = archive_error_string(reader.a);
        return std::string(why ? why : otherwise);
    };
    if (archive_read_open(reader.a, &source, nullptr, read_piece, nullptr) != ARCHIVE_OK)
        return mivo::fail(error_text("unreadable"));
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr || platform::text::lossy_utf8(raw) != member) continue;
        // Only a regular file's own bytes are a program: a link, a hard link (whose entry has
        // no data) or a device under the member's name is a damaged archive.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr)
            return mivo::fail(fmt::format("`{}` in the archive is not a regular file", member));
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            sink.size(static_cast<std::uint64_t>(archive_entry_size(entry)));
        // Large reads: fewer, larger writes when the bytes go to a file.
        constexpr std::size_t kBlock = 1u << 20;
        auto block = std::make_unique_for_overwrite<char[]>(kBlock);
        la_ssize_t n;
        while ((n = archive_read_data(reader.a, block.get(), kBlock)) > 0)
            if (!sink.take(std::string_view(block.get(), static_cast<std::size_t>(n)))) return mivo::fail(std::string(kStopped));
        if (n < 0) return mivo::fail(error_text("the archive is damaged"));
        return {};
    }
    if (status != ARCHIVE_EOF) return mivo::fail(error_text("the archive is damaged"));
    return mivo::fail(fmt::format("no `{}` in the archive", member));
}

mivo::Result<std::string, std::string> member_bytes(PieceSource& source, std::string_view member) {
    std::string out;
    MemberSink sink{
        [&out](std::uint64_t size) { out.reserve(static_cast<std::size_t>(std::min(size, kMaxReserve))); },
        [&out](std::string_view bytes) {
            out += bytes;
            return true;
        }};
    MIVO_TRY_OK(read_member(source, member, sink));
    return out;
}

// Unpacks the member on a thread of its own while the archive is still arriving, so that
// inflating and writing overlap the download, and each piece of the archive is let go once
// read. The bytes go to an unnamed file (O_TMPFILE) in the nearest existing folder on the way
// to the install path: nothing can open it by name, it is not executable, and it vanishes with
// its descriptor. It gets its mode and its name only once the whole archive has matched its
// digest (place_unnamed); what the thread found out (a damaged stream, no member, a failed
// write) is likewise only looked at then. Until that match the output is held to eight times
// what has arrived (plus 16 MiB), far more than a program compresses to, so that an archive
// that is not the pinned one cannot fill the disk: past it the thread waits (the pieces queue
// up in memory) and goes on once the archive is trusted.
//
// add() comes from the downloading task, take() from any one thread after the last add(); the
// destructor stops the thread and waits for it, whatever it was doing.
class StreamUnpack {
public:
    // None where unnamed files cannot be made or named (the file system, no /proc): the caller
    // then holds the archive and unpacks it once verified.
    static std::unique_ptr<StreamUnpack> start(const std::filesystem::path& install_path, std::string member) {
        std::filesystem::path folder = install_path.parent_path();
        std::error_code ec;
        while (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
            if (folder == folder.parent_path()) return nullptr;
            folder = folder.parent_path();
        }
        if (folder.empty()) return nullptr;
        platform::fs::UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!file || ::access(fmt::format("/proc/self/fd/{}", file.get()).c_str(), F_OK) != 0) return nullptr;
        return std::unique_ptr<StreamUnpack>(new StreamUnpack(std::move(file), std::move(member)));
    }
    StreamUnpack(const StreamUnpack&) = delete;
    StreamUnpack& operator=(const StreamUnpack&) = delete;
    ~StreamUnpack() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void add(std::string piece) {
        if (piece.empty()) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            queued_ += piece.size();
            arrived_ += piece.size();
            pieces_.push_back(std::move(piece));
            wake = waiting_ == Waiting::Room || (waiting_ == Waiting::Piece && queued_ >= kWakeAt);
        }
        if (wake) wake_.notify_one();
    }

    // The archive is complete and verified: the file holding the whole member, or what went
    // wrong.
    mivo::Result<platform::fs::UniqueFd, std::string> take() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        wake_.notify_one();
        thread_.join();
        if (failure_) return mivo::fail(std::move(*failure_));
        return std::move(file_);
    }

private:
    enum class Waiting { None, Piece, Room };
    // The thread is woken once this much waits, not for every piece.
    static constexpr std::size_t kWakeAt = 1u << 20;

    StreamUnpack(platform::fs::UniqueFd file, std::string member) : member_(std::move(member)), file_(std::move(file)) {
        thread_ = std::thread([this] { run(); });
    }

    std::optional<std::string_view> next_piece() {
        std::unique_lock lock(mutex_);
        if (pieces_.empty() && !ended_ && !stopped_) {
            waiting_ = Waiting::Piece;
            wake_.wait(lock, [this] { return stopped_ || ended_ || queued_ >= kWakeAt; });
            waiting_ = Waiting::None;
        }
        if (stopped_) return std::nullopt;
        if (pieces_.empty()) return std::string_view();
        // Kept until the next call: the reader may still point into it.
        current_ = std::move(pieces_.front());
        pieces_.pop_front();
        queued_ -= current_.size();
        return std::string_view(current_);
    }

    // Waits until `more` bytes of output stay within the bound, or until the archive is
    // trusted; false once stopped.
    bool room_for(std::uint64_t more) {
        std::unique_lock lock(mutex_);
        auto room = [&] { return stopped_ || ended_ || written_ + more <= 8 * arrived_ + (16u << 20); };
        if (!room()) {
            waiting_ = Waiting::Room;
            wake_.wait(lock, room);
            waiting_ = Waiting::None;
        }
        if (stopped_) return false;
        written_ += more;
        return true;
    }

    // Starts writing what has come so far out to the disk, without waiting for it. Otherwise
    // the rename over an earlier program would start it all at the end (ext4 does so to keep
    // a replaced file from being empty after a crash).
    void start_writeback() {
        constexpr std::uint64_t kWritebackStep = 8u << 20;
        std::uint64_t written;
        {
            std::lock_guard lock(mutex_);
            written = written_;
        }
        if (written - flushed_ < kWritebackStep) return;
        ::sync_file_range(file_.get(), static_cast<off_t>(flushed_), static_cast<off_t>(written - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written;
    }

    void run() {
        PieceSource source{[this] { return next_piece(); }};
        MemberSink sink{[](std::uint64_t) {}, [this](std::string_view bytes) {
                            if (!room_for(bytes.size()) || !platform::fs::write_all(file_.get(), bytes)) return false;
                            start_writeback();
                            return true;
                        }};
        auto found = read_member(source, member_, sink);
        std::lock_guard lock(mutex_);
        if (!found.has_value()) failure_ = std::move(found).error();
        stopped_ = true;
        pieces_.clear();
        std::string().swap(current_);
    }

    const std::string member_;
    platform::fs::UniqueFd file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> pieces_;
    std::string current_;  // the thread's
    std::size_t queued_ = 0;
    std::uint64_t arrived_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;  // the thread's: where writing out was last started
    Waiting waiting_ = Waiting::None;
    bool ended_ = false;  // the archive is complete and trusted
    bool stopped_ = false;
    std::optional<std::string> failure_;  // what the thread found wrong, read after the join
    std::thread thread_;
};

}  // namespace

std::string_view display_name(EngineKind engine) { return engine == EngineKind::Codex ? "Codex" : "Claude Agent"; }

std::string_view pinned_version(EngineKind engine) {
    return engine == EngineKind::Codex ? CODEX_VERSION : CLAUDE_AGENT_VERSION;
}

std::optional<std::string> installed_version(const std::filesystem::path& install_path) {
    auto text = platform::fs::read_file(version_note_of(install_path), kVersionNoteMax);
    if (!text) return std::nullopt;
    const std::string version(platform::text::trim(*text));
    const bool plain = std::ranges::all_of(version, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    });
    if (version.empty() || !plain) return std::nullopt;
    return version;
}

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
    bool given = false;
    PieceSource source{[&]() -> std::optional<std::string_view> { return std::exchange(given, true) ? std::string_view() : bytes; }};
    return member_bytes(source, member);
}

std::filesystem::path program_path(const std::filesystem::path& install_path, std::string_view member) {
    const std::size_t slash = member.rfind('/');
    return install_path.parent_path() / std::string(slash == std::string_view::npos ? member : member.substr(slash + 1));
}

std::string launcher_script(const std::filesystem::path& program, std::string_view subcommand) {
    auto quoted = [](std::string_view text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    return fmt::format("#!/bin/sh\n# Written by Mivo's engine install: the engine is this program's {} command.\n"
                       "exec {} {} \"$@\"\n",
                       subcommand, quoted(program.native()), quoted(subcommand));
}

awaitable<mivo::Result<std::filesystem::path, IpcError>> fetch_and_install(platform::runtime::Runtime& runtime,
                                                                          const platform::http::ClientSettings& http,
                                                                          std::string url, std::string member,
                                                                          std::string sha256,
                                                                          std::filesystem::path install_path,
                                                                          const Progress& progress, std::string subcommand) {
    // Where the member goes: the install path itself, or beside it for a launcher to start.
    const std::filesystem::path program = subcommand.empty() ? install_path : program_path(install_path, member);
    if (program == install_path && !subcommand.empty()) co_return mivo::fail(disk_error());
    auto client = platform::http::Client::create(http);
    if (!client) co_return mivo::fail(connect_error());
    // Redirects are followed by hand and must stay on https: the digest is what is trusted.
    auto opened = co_await platform::updater::open_https(*client, std::move(url), "");
    if (!opened || (opened->head.status >= 400 && opened->head.status <= 599)) co_return mivo::fail(connect_error());

    InstallStep step;
    step.total = content_length(opened->head);
    platform::crypto::Sha256Hasher hasher;
    auto stream = StreamUnpack::start(program, member);
    // Without a stream the whole archive stays in memory until it is verified and unpacked.
    std::deque<std::string> archive;
    while (true) {
        auto chunk = co_await opened->transfer.next_chunk();
        if (!chunk) co_return mivo::fail(connect_error());
        if (!*chunk) break;
        hasher.update(**chunk);
        step.received += (*chunk)->size();
        if (stream) {
            stream->add(std::move(**chunk));
        } else if (!(*chunk)->empty()) {
            archive.push_back(std::move(**chunk));
        }
        report(progress, step);
    }
    report(progress, step_of(InstallPhase::Verifying));
    if (hasher.finish_hex() != sha256) co_return mivo::fail(checksum_error());

    report(progress, step_of(InstallPhase::Installing));
    auto place = [&]() -> mivo::Result<platform::fs::UniqueFd, IpcError> {
        auto placed = [&]() -> mivo::Result<platform::fs::UniqueFd, IpcError> {
            if (stream) {
                auto file = stream->take();
                if (!file) return mivo::fail(disk_error());
                return place_unnamed(program, std::move(*file));
            }
            std::size_t at = 0;
            PieceSource source{[&]() -> std::optional<std::string_view> {
                return at < archive.size() ? std::string_view(archive[at++]) : std::string_view();
            }};
            auto bytes = member_bytes(source, member);
            if (!bytes) return mivo::fail(disk_error());
            std::deque<std::string>().swap(archive);
            return write_program(program, *bytes);
        }();
        if (!placed || subcommand.empty()) return placed;
        // The launcher goes in last: until then an earlier one starts the new program already.
        auto launcher = write_program(install_path, launcher_script(program, subcommand));
        if (!launcher) return mivo::fail(std::move(launcher).error());
        return placed;
    };
    auto written = co_await runtime.run_blocking(std::move(place));
    if (!written) co_return mivo::fail(std::move(written).error());
    // The earlier program's blocks are freed on the pool, after the reply.
    boost::asio::post(runtime.blocking_pool(), [earlier = std::move(*written)]() mutable { earlier.reset(); });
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
                                         progress, std::string(asset->subcommand));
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
    // A named lambda: a capturing temporary inside co_await is destroyed twice by this compiler.
    auto note = [path = *installed, engine] { note_version(path, pinned_version(engine)); };
    co_await app.runtime.run_blocking(std::move(note));
    host->set_engine_binary(engine, *installed);
    co_return reply_null();
}

}  // namespace

void add_engine_install_commands(Dispatcher& d) { d.add("engine_install", engine_install_command); }

}  // namespace desktop::engine_install

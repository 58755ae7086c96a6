/*
 * Holds the open folder and carries out reads, writes, copies, renames and removals inside it. An
 * operation first copies the root out of the locked slot, builds a path guard from it, and lets
 * the sandbox functions do the file access; a guard refusal comes back as a NotAuthorized error.
 * Reads then check the opened descriptor and stop at a cap, while changes need a trusted root. The
 * order of the checks decides which error a caller sees when several apply.
 */
#include "agent_host/workspace/workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/crypto/base64.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::workspace {

namespace fs = std::filesystem;
using agent_sandbox::PathGuard;

namespace {

constexpr std::string_view kNoWorkspace = "No workspace open";
constexpr std::string_view kReadOnly = "This project is not trusted yet, so files in it can only be read.";
constexpr std::string_view kReadOnlyBinary = "This workspace is untrusted and runs read-only: no files are written.";

// Gives the lowercased text after the last dot, so "pic.PNG" yields "png" and "a.tar.gz" yields
// "gz". A leading dot does not count: ".png" has no extension, and neither has "png". A name
// ending in a dot yields an empty string, which matches no entry in the type tables below.
std::optional<std::string> extension_of(const fs::path& path) {
    const auto name = path.filename().native();
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    auto ext = name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(ext)) return std::nullopt;
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Reads at most `cap` bytes from the descriptor.
mivo::Result<std::string, std::string> read_bounded(int fd, std::size_t cap) {
    // The buffer starts at 64 KiB at most and doubles until it reaches the cap, so a small file
    // does not cost a full-size allocation. The file's reported size is not used; reading ends at
    // the cap or at end of file.
    std::string bytes(std::min<std::size_t>(cap, 1 << 16), '\0');
    std::size_t got = 0;
    while (got < cap) {
        if (got == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2));
        const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; got is unchanged, so the same
            // read is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the unused zero bytes; without this they would count as file content.
    bytes.resize(got);
    return bytes;
}

// A FIFO or device in the project is not a file to show: reads take regular files only.
HostResult<void> regular_file(int fd, std::string_view path) {
    struct stat st {};
    // The check is made on the open descriptor and not on the path, so it describes the very file
    // that will be read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        return std::unexpected(HostError::internal(fmt::format("failed to read {}: {}", path, std::strerror(errno))));
    if (!S_ISREG(st.st_mode)) return std::unexpected(HostError::internal(fmt::format("{} is not a regular file", path)));
    return {};
}

}  // namespace

HostError guard_error(const agent_sandbox::PathGuardError& error) {
    return HostError::not_authorized(agent_sandbox::message(error));
}

HostResult<std::string> to_json(const WorkspaceInfo& info) {
    // The path goes out byte for byte, and JSON text must be UTF-8. A path with replacement
    // characters would no longer name the same folder.
    if (!platform::text::is_valid_utf8(info.path.native()))
        return std::unexpected(HostError::internal("path contains invalid UTF-8 characters"));
    platform::json::JsonWriter out;
    out.begin_object().field("path", info.path.native()).field("name", info.name).field("is_trusted", info.is_trusted).end_object();
    return out.take();
}

std::string to_json(const WorkspaceFile& file) {
    platform::json::JsonWriter out;
    out.begin_object().field("path", file.path).field("content", file.content).field("truncated", file.truncated).end_object();
    return out.take();
}

std::string to_json(const WorkspaceImage& image) {
    platform::json::JsonWriter out;
    out.begin_object()
        .field("path", image.path)
        .field("mime", image.mime)
        .field("base64Data", image.base64_data)
        .field("bytes", image.bytes)
        .end_object();
    return out.take();
}

std::string to_json(const WorkspaceWriteResult& result) {
    platform::json::JsonWriter out;
    out.begin_object().field("path", result.path).field("bytes", result.bytes).end_object();
    return out.take();
}

// The type comes from the name alone; the file's content is not looked at. The returned view
// points at a string literal and so stays valid after the call.
std::optional<std::string_view> image_mime(const fs::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return std::nullopt;
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"avif", "image/avif"}, {"bmp", "image/bmp"},  {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
    };
    for (const auto& [e, mime] : kTypes)
        if (*ext == e) return mime;
    return std::nullopt;
}

std::optional<std::string_view> media_kind(const fs::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return std::nullopt;
    for (std::string_view e : {"mp3", "wav", "m4a", "aac", "ogg", "oga", "opus", "flac"})
        if (*ext == e) return "audio";
    for (std::string_view e : {"mp4", "m4v", "mov", "ogv", "webm"})
        if (*ext == e) return "video";
    return std::nullopt;
}

std::string folder_name(const fs::path& path) {
    const auto name = path.filename();
    // The filename part is empty for "/" and for a path that ends in a slash, so these get the
    // fallback name as well.
    if (name.empty() || name == ".." || name == "." || name == "/") return "workspace";
    return platform::text::lossy_utf8(name.native());
}

std::optional<std::string> utf8_text(std::string_view bytes, bool truncated) {
    if (platform::text::is_valid_utf8(bytes)) return std::string(bytes);
    if (!truncated) return std::nullopt;
    // Example: a read cut at 0x80000 bytes inside "é" ends in a lone 0xC3. The valid prefix is
    // then 0x7FFFF bytes, the tail is one byte that converts to a single replacement character,
    // and the prefix is returned.
    const auto valid = platform::text::valid_utf8_prefix(bytes);
    // Only a character cut off at the very end may be dropped: at most three bytes, and they
    // must be the start of a character that the cut broke.
    if (bytes.size() - valid > 3) return std::nullopt;
    const auto tail = bytes.substr(valid);
    if (platform::text::lossy_utf8(tail) != platform::text::kReplacementCharacter) return std::nullopt;
    return std::string(bytes.substr(0, valid));
}

// The same text gives the same id on each run, but the spelling matters: a folder named through a
// link gets a different id from its canonical path. open stores the canonical path when it can be
// found, which keeps the id steady.
platform::crypto::Uuid workspace_id(const fs::path& root) {
    return platform::crypto::Uuid::v5(platform::crypto::kNamespaceUrl, platform::text::lossy_utf8(root.native()));
}

// The store is asked on each call and the answer is not kept here, so a change of trust applies to
// the next operation without reopening the folder. Any state other than Trusted counts as
// untrusted.
bool WorkspaceService::is_trusted(const fs::path& root) const {
    return trust_.trust_state(root) == agent_sandbox::WorkspaceTrust::Trusted;
}

// The last member stays false whatever the trust, because reading is allowed in an untrusted
// workspace too. guard_for sets it from the trust state instead.
PathGuard WorkspaceService::read_guard(const fs::path& root) const { return PathGuard{root, workspace_id(root), false}; }

// Without a folder the process's current directory is used, or "." if that cannot be found. A path
// that is not a directory fails before the slot is touched, so the workspace opened earlier stays
// open.
HostResult<WorkspaceInfo> WorkspaceService::open(const std::optional<fs::path>& folder) {
    fs::path path;
    if (folder) {
        path = *folder;
    } else {
        std::error_code ec;
        path = fs::current_path(ec);
        if (ec) path = ".";
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return std::unexpected(HostError::not_found(
            fmt::format("{} is no longer on disk \u2014 reopen the folder to continue.", platform::text::lossy_utf8(path.native()))));
    // Links are resolved so that the stored root, its name and its id do not depend on how the
    // folder was reached. If that fails, the path is kept as given.
    if (auto canonical = fs::canonical(path, ec); !ec) path = std::move(canonical);
    WorkspaceInfo info{path, folder_name(path), false};
    {
        const std::lock_guard lock(mutex_);
        open_ = path;
    }
    // Looked up after the lock is released, so other operations do not wait for the trust store.
    info.is_trusted = is_trusted(path);
    return info;
}

void WorkspaceService::close() {
    const std::lock_guard lock(mutex_);
    open_.reset();
}

// Unlike open, this neither checks that the folder exists nor resolves links.
void WorkspaceService::adopt(const fs::path& root) {
    const std::lock_guard lock(mutex_);
    open_ = root;
}

// The root is handed out as a copy made under the lock. The mutex is not recursive, so code that
// already holds it must not call this.
HostResult<fs::path> WorkspaceService::open_workspace_path() const {
    const std::lock_guard lock(mutex_);
    if (!open_) return std::unexpected(HostError::not_found(std::string(kNoWorkspace)));
    return *open_;
}

HostResult<WorkspaceInfo> WorkspaceService::info() const {
    MIVO_TRY(fs::path root, open_workspace_path());
    return WorkspaceInfo{root, folder_name(root), is_trusted(root)};
}

// The caller supplies the refusal text, so text and binary writes can word it differently. A
// closed workspace is reported before missing trust. The guard returned keeps its own root, so it
// still refers to the same folder after another one is opened.
HostResult<PathGuard> WorkspaceService::writable_workspace(std::string_view refusal) const {
    MIVO_TRY(fs::path root, open_workspace_path());
    if (!is_trusted(root)) return std::unexpected(HostError::not_authorized(std::string(refusal)));
    return PathGuard{root, workspace_id(root), false};
}

HostResult<WorkspaceFile> WorkspaceService::read_file(std::string_view path) const {
    MIVO_TRY(fs::path root, open_workspace_path());
    auto fd = agent_sandbox::open_read(read_guard(root), fs::path(std::string(path)));
    if (!fd.has_value()) return std::unexpected(guard_error(fd.error()));
    // Must come before the read: a device can deliver bytes without end, and they would otherwise
    // be shown as the file's content.
    MIVO_TRY_OK(regular_file(fd->get(), path));
    // One byte beyond the cap tells a full file from a longer one. A file of exactly 0x80000 bytes
    // returns that many and is not truncated; a longer one returns 0x80001 and is cut back.
    auto bytes = read_bounded(fd->get(), kMaxTextRead + 1);
    if (!bytes.has_value()) return std::unexpected(HostError::internal(fmt::format("failed to read {}: {}", path, bytes.error())));
    const bool truncated = bytes->size() > kMaxTextRead;
    if (truncated) bytes->resize(kMaxTextRead);
    auto text = utf8_text(*bytes, truncated);
    if (!text) return std::unexpected(HostError::internal(fmt::format("{} is not UTF-8 text", path)));
    return WorkspaceFile{std::string(path), std::move(*text), truncated};
}

HostResult<WorkspaceImage> WorkspaceService::read_image(std::string_view path) const {
    // The name is checked before the workspace, so "a.txt" gets this error even when no folder is
    // open.
    const auto mime = image_mime(fs::path(std::string(path)));
    if (!mime) return std::unexpected(HostError::internal(fmt::format("{} is not an image the viewer can show", path)));
    MIVO_TRY(fs::path root, open_workspace_path());
    auto fd = agent_sandbox::open_read(read_guard(root), fs::path(std::string(path)));
    if (!fd.has_value()) return std::unexpected(guard_error(fd.error()));
    MIVO_TRY_OK(regular_file(fd->get(), path));
    auto bytes = read_bounded(fd->get(), kMaxImageRead + 1);
    if (!bytes.has_value()) return std::unexpected(HostError::internal(fmt::format("failed to read {}: {}", path, bytes.error())));
    // Text can be shown in part, but an image over the cap is refused whole. The extra byte
    // requested above is what reveals the excess.
    if (bytes->size() > kMaxImageRead) return std::unexpected(HostError::internal(fmt::format("{} is too large to preview", path)));
    // The count is of the raw bytes, not of the base64 text, which is about a third longer.
    return WorkspaceImage{std::string(path), std::string(*mime), platform::crypto::encode_base64(*bytes), bytes->size()};
}

HostResult<fs::path> WorkspaceService::media_path(std::string_view path) const {
    if (!media_kind(fs::path(std::string(path))))
        return std::unexpected(HostError::internal(fmt::format("{} is not audio or video the viewer can play", path)));
    MIVO_TRY(fs::path root, open_workspace_path());
    {
        // The file is opened only to have the guard and the type check judge it. The caller gets a
        // path, not this descriptor, which is confined to the block.
        auto fd = agent_sandbox::open_read(read_guard(root), fs::path(std::string(path)));
        if (!fd.has_value()) return std::unexpected(guard_error(fd.error()));
        MIVO_TRY_OK(regular_file(fd->get(), path));
    }
    std::error_code ec;
    // The stored root may contain links, since adopt keeps it as given. Both sides must be
    // canonical for the comparison below to hold.
    const auto canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(HostError::internal(ec.message()));
    const auto file = fs::canonical(canonical_root / std::string(path), ec);
    if (ec) return std::unexpected(HostError::internal(fmt::format("failed to find {}: {}", path, ec.message())));
    // The root must match component by component. Comparing plain text would let /w-old/a.mp4 pass
    // for the root /w; here "w-old" differs from "w". The end test keeps a path shorter than the
    // root from being read past its last component.
    auto f = file.begin();
    for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++f) {
        if (f == file.end() || *f != *r)
            return std::unexpected(HostError::not_authorized(fmt::format("{} is outside the workspace", path)));
    }
    return file;
}

HostResult<void> WorkspaceService::write_file(std::string_view path, std::string_view content) const {
    MIVO_TRY(fs::path root, open_workspace_path());
    if (!is_trusted(root)) return std::unexpected(HostError::not_authorized(std::string(kReadOnly)));
    // Trust is checked first, so an oversized save in an untrusted folder reports the trust
    // refusal. Exactly kMaxTextWrite bytes are still accepted.
    if (content.size() > kMaxTextWrite) return std::unexpected(HostError::internal("That file is too large to save from here."));
    auto written = agent_sandbox::open_write(PathGuard{root, workspace_id(root), false}, fs::path(std::string(path)), content);
    if (!written.has_value()) return std::unexpected(guard_error(written.error()));
    return {};
}

HostResult<WorkspaceWriteResult> WorkspaceService::write_binary(std::string_view path, std::string_view base64) const {
    // The payload is decoded first because the limit applies to the decoded bytes. Bad base64 and
    // excess size are therefore reported before a closed or untrusted workspace, the reverse of
    // write_file.
    auto bytes = platform::crypto::decode_base64(base64);
    if (!bytes.has_value())
        return std::unexpected(HostError::internal(fmt::format("invalid base64 payload: {}", bytes.error().message())));
    if (bytes->size() > kMaxBinaryWrite)
        return std::unexpected(
            HostError::internal(fmt::format("file is {} bytes, over the {} byte limit", bytes->size(), kMaxBinaryWrite)));
    MIVO_TRY(PathGuard guard, writable_workspace(kReadOnlyBinary));
    auto written = agent_sandbox::open_write(guard, fs::path(std::string(path)), *bytes);
    if (!written.has_value()) return std::unexpected(guard_error(written.error()));
    return WorkspaceWriteResult{std::string(path), bytes->size()};
}

HostResult<void> WorkspaceService::copy(std::string_view from, std::string_view to) const {
    MIVO_TRY(PathGuard guard, writable_workspace(kReadOnly));
    // Source and target go through one guard, so both are judged against the same root.
    auto done = agent_sandbox::copy(guard, fs::path(std::string(from)), fs::path(std::string(to)));
    if (!done.has_value()) return std::unexpected(guard_error(done.error()));
    return {};
}

HostResult<void> WorkspaceService::rename(std::string_view from, std::string_view to) const {
    MIVO_TRY(PathGuard guard, writable_workspace(kReadOnly));
    auto done = agent_sandbox::rename(guard, fs::path(std::string(from)), fs::path(std::string(to)));
    if (!done.has_value()) return std::unexpected(guard_error(done.error()));
    return {};
}

HostResult<void> WorkspaceService::remove(std::string_view path) const {
    MIVO_TRY(PathGuard guard, writable_workspace(kReadOnly));
    auto done = agent_sandbox::remove(guard, fs::path(std::string(path)));
    if (!done.has_value()) return std::unexpected(guard_error(done.error()));
    return {};
}

// A root that is absent or only blanks falls back to the open workspace, while "  /x  " gives /x.
// A named root is returned without looking at the disk or at the open slot, and the result is
// empty only when neither source has a path.
std::optional<fs::path> WorkspaceService::root_for(const std::optional<std::string>& root) const {
    if (root) {
        const auto trimmed = platform::text::trim(*root);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    auto open = open_workspace_path();
    if (open.has_value()) return std::move(open).value();
    return std::nullopt;
}

// An untrusted root still gets a guard, with the last member set to true, so a value here does not
// mean that changes are allowed. Compare writable_workspace, which refuses such a root.
std::optional<PathGuard> WorkspaceService::guard_for(const std::optional<std::string>& root) const {
    auto path = root_for(root);
    if (!path) return std::nullopt;
    return PathGuard{*path, workspace_id(*path), !is_trusted(*path)};
}

}  // namespace agent_host::workspace

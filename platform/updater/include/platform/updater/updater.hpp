#pragma once
// The desktop program's own updater: asks an update server whether a newer release exists,
// downloads the release file, checks its minisign signature against the configured public key
// and installs it over the running installation.
//
// The update address may hold three placeholders, written plain ("{{target}}") or as a parsed
// URL leaves them ("%7B%7Btarget%7D%7D"): {{target}} (the operating system, "linux"),
// {{arch}} (the processor architecture) and {{current_version}}. The server answers 204 when
// there is nothing newer, else with a release document:
//   {"version": "1.2.3", "notes": "...", "pub_date": "2025-03-04T09:05:00Z",
//    "platforms": {"linux-x86_64-dir": {"url": "https://...", "signature": "<base64 .minisig>"}}}
// ("name" may stand for "version"; "url" and "signature" at the top level stand in for
// "platforms"). A platform entry is looked up under "<target>-<arch>-<package kind>", then
// "<target>-<arch>". A release is offered only when its version is greater than the running
// one in semantic-version order.
//
// Only https is spoken, endpoints and downloads alike; redirects are followed by hand and must
// stay on https (the signature is what is trusted, not the host). Files are downloaded into a
// private (0700) cache folder and verified there before anything is installed.
//
// Install kind "dir": the release file is a gzip tar of the program folder holding exactly the
// programs it names (mivo-desktop, tessik: see `kProgramNames`); each is staged beside its
// target (O_EXCL, mode 0755, fsync) and renamed over it, tessik first. Any other member, a
// link, a folder path or a device refuses the whole file before anything is replaced.
//
// An Updater is used from one coroutine at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mivo/result.hpp"
#include "platform/http/client.hpp"

namespace platform::updater {

// The programs an installation folder holds, in the order they are replaced.
inline constexpr std::array<std::string_view, 2> kProgramNames = {"tessik", "mivo-desktop"};

// A publication date as the release document gave it, with its UTC offset.
struct PublishedDate {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC
    friend bool operator==(const PublishedDate&, const PublishedDate&) = default;
};

// RFC 3339 ("2025-11-20T17:30:15.25+02:00", "...Z"); nullopt when it is not one.
[[nodiscard]] std::optional<PublishedDate> parse_rfc3339(std::string_view text);

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // without the "-"
    std::string build;  // without the "+"; plays no part in the order
    std::string text() const;
};

[[nodiscard]] std::optional<Semver> parse_semver(std::string_view text);
// <0, 0, >0 in semantic-version precedence.
[[nodiscard]] int compare(const Semver& a, const Semver& b);

// An offered release: what a check found and what download() and install() need.
struct UpdateHandle {
    std::string version;
    std::optional<std::string> notes;
    std::optional<PublishedDate> date;
    std::string download_url;
    std::string signature;  // base64 of the minisign signature file
};

struct UpdaterConfig {
    std::string current_version;
    std::string public_key;  // a minisign public key (key line, .pub file or base64 of it)
    std::vector<std::string> endpoints;
    std::string target = "linux";
    std::string arch;                         // e.g. "x86_64"
    std::optional<std::string> package_kind;  // e.g. "dir"; nullopt when not known
    http::ClientSettings http;
    std::filesystem::path cache_dir;  // downloads land here (made 0700)
};

// Replaces the three placeholders, plain and percent-encoded.
[[nodiscard]] std::string fill_placeholders(std::string_view address, const UpdaterConfig& config);

// Reads a release document; nullopt when its version is not newer than the running one.
[[nodiscard]] mivo::Result<std::optional<UpdateHandle>, std::string> read_release(std::string_view document,
                                                                                  const UpdaterConfig& config);

// Called once for each piece of the body as it arrives: its length and the announced total.
using PieceCallback = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// A GET that follows up to 10 redirects, each of which must pass `allowed` (by default: https
// only). The transfer is returned with the final (non-redirect) head; an unsuccessful status is
// left to the caller. An empty `accept` sends no Accept header; `headers` go with every hop.
struct OpenedTransfer {
    http::Transfer transfer;
    http::ResponseHead head;
    std::string url;  // where it ended
};
bool https_only(std::string_view scheme, std::string_view host);
using AddressRule = bool (*)(std::string_view scheme, std::string_view host);
boost::asio::awaitable<mivo::Result<OpenedTransfer, std::string>> open_https(const http::Client& client,
                                                                           std::string url,
                                                                           std::string accept,
                                                                           AddressRule allowed = https_only,
                                                                           std::vector<http::Header> headers = {});

// Verifies `file` against a signature (base64 or file text) with a minisign public key.
[[nodiscard]] mivo::Result<void, std::string> verify_file(std::string_view public_key,
                                                          const std::filesystem::path& file,
                                                          std::string_view signature);

class Updater {
public:
    // Refuses an endpoint that is not an https address and a missing or unreadable public key.
    static mivo::Result<Updater, std::string> create(UpdaterConfig config);

    // A newer release, nullopt when there is none, or the description of the fault.
    boost::asio::awaitable<mivo::Result<std::optional<UpdateHandle>, std::string>> check();

    // Downloads the release file into the cache folder, calling on_piece per piece and
    // on_downloaded once the whole file is there; then verifies its signature. Returns the
    // verified file's path; an unverified file is deleted.
    boost::asio::awaitable<mivo::Result<std::filesystem::path, std::string>> download(
        const UpdateHandle& handle, PieceCallback on_piece, std::function<void()> on_downloaded);

    const UpdaterConfig& config() const { return config_; }

private:
    Updater(UpdaterConfig config, http::Client client);
    UpdaterConfig config_;
    http::Client client_;
};

// Installs a verified "dir" release file over the programs in `install_dir`.
[[nodiscard]] mivo::Result<void, std::string> install_dir_release(const std::filesystem::path& file,
                                                                  const std::filesystem::path& install_dir);

}  // namespace platform::updater

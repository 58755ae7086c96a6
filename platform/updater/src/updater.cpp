/*
 * Finds, downloads, verifies and installs a newer release. check() asks the configured endpoints
 * in turn and has read_release turn the answer into an UpdateHandle; download() takes that handle,
 * streams the file into the cache folder and returns its path once verify_file has accepted the
 * signature. Both reach the network through open_https, which applies the address rule to each
 * hop. install_dir_release is the last step and checks no signature itself, so it must be given a
 * path that download() returned. Faults travel as text in the Result, apart from the empty
 * optional that means there is nothing newer.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/minisign.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"

namespace platform::updater {

namespace {

// Ten redirects are followed and the eleventh is refused, so one call sends at most eleven
// requests.
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxDocument = 1u << 20;
// This limits both the download and the file that verify_file may read into memory in one go.
constexpr std::size_t kMaxReleaseFile = std::size_t{1} << 31;

// Reads exactly `count` digits, with no sign or space allowed, and leaves `out` alone on failure.
// The callers ask for at most four digits, so the int cannot overflow.
bool parse_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// Takes a number as semantic versions write it: "0" is good, "01" is not. The whole text must be
// used up, so "12a" fails, and a value beyond 64 bits gives nullopt instead of wrapping. compare()
// also uses it to tell numeric identifiers from textual ones.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Checks a dot-separated list in which no part may be empty, so "a..b" and "a." fail.
// `numeric_rule` is set for the pre-release part, where "01" is refused but "0a" passes because it
// holds a letter; build data may be "001".
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // Without a further dot, npos serves as the length and substr takes the rest.
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty()) return false;
        bool digits = true;
        for (char c : part) {
            // The cast is needed because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            digits = digits && c >= '0' && c <= '9';
        }
        if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The search goes on behind the inserted text. A value that itself held the placeholder would
// otherwise be replaced again without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A member of another type counts as missing, so notes given as a number are left out rather than
// refused.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Deletes the file on every way out of the scope, early co_return included, unless `path` was
// cleared first.
struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A new file in `dir`, never one already there or a link (O_EXCL|O_NOFOLLOW).
mivo::Result<std::pair<fs::UniqueFd, std::filesystem::path>, std::string> create_exclusive(
    const std::filesystem::path& dir, std::string_view stem, mode_t mode) {
    // Only a name that is already taken leads to another attempt with fresh random bytes; other
    // errors, such as a missing folder, would just repeat and are returned at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::array<std::uint8_t, 6> bytes{};
        crypto::fill_random_or_abort(bytes);
        // Six random bytes become twelve hex digits, as in ".update.0a1b2c3d4e5f".
        std::filesystem::path path = dir / fmt::format(".{}.{}", stem, crypto::to_hex(bytes));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{fs::UniqueFd(fd), std::move(path)};
        if (errno != EEXIST) return mivo::fail(fmt::format("cannot create a file in {}: {}", dir.string(),
                                                           std::strerror(errno)));
    }
    return mivo::fail(fmt::format("cannot create a file in {}", dir.string()));
}

mivo::Result<void, std::string> write_fully(int fd, std::string_view data) {
    if (auto ok = fs::write_all(fd, data); !ok) return mivo::fail(fs::message(ok.error()));
    return {};
}

}  // namespace

std::optional<PublishedDate> parse_rfc3339(std::string_view text) {
    PublishedDate d;
    // Date and time fill 19 characters and the zone at least one more. Testing the size first
    // keeps the fixed indexes below within the text.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    if (!parse_digits(text, 0, 4, d.year) || !parse_digits(text, 5, 2, d.month) ||
        !parse_digits(text, 8, 2, d.day) || !parse_digits(text, 11, 2, d.hour) ||
        !parse_digits(text, 14, 2, d.minute) || !parse_digits(text, 17, 2, d.second))
        return std::nullopt;
    // February is listed with 29 days, and the leap year test below refuses the 29th in other
    // years.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    // The month is tested before it serves as an index. Second 60 is let through for leap seconds.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > kDays[d.month - 1] ||
        (d.month == 2 && d.day == 29 && !leap) || d.hour > 23 || d.minute > 59 || d.second > 60)
        return std::nullopt;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first digit of the fraction is worth 100,000,000 ns, so ".25" gives 200,000,000 +
        // 50,000,000. After nine digits the scale is 0, and further digits are read but add
        // nothing.
        std::uint32_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            d.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    // The zone must be all that is left, so text after it makes the date invalid.
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") return d;
    int hours = 0, minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !parse_digits(zone, 1, 2, hours) || !parse_digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59)
        return std::nullopt;
    // "+02:00" gives 7200 and "-05:30" gives -19800. The other fields stay in local time and are
    // not shifted to UTC.
    d.offset_seconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return d;
}

// Gives back the text that parse_semver read, since leading zeros and empty parts are refused
// there.
std::string Semver::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<Semver> parse_semver(std::string_view text) {
    Semver v;
    // The build part is cut off first because it may contain a dash: in "1.2.3+a-b" there is no
    // pre-release. After that the first dash begins the pre-release, which may hold more of them,
    // as in "1.2.3-rc-1".
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const std::size_t d1 = text.find('.');
    const std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, d1));
    auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_number(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare(const Semver& a, const Semver& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // With equal numbers a pre-release ranks below the finished version: 1.0.0-rc.1 comes before
    // 1.0.0.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    std::string_view x = a.pre, y = b.pre;
    while (true) {
        const std::size_t dx = x.find('.'), dy = y.find('.');
        const std::string_view px = x.substr(0, dx), py = y.substr(0, dy);
        // Identifiers are compared one by one, as numbers where both are numeric. For "rc.2" and
        // "rc.10" the first pair is equal and then 2 < 10 decides, where a text comparison would
        // put "10" first.
        const auto nx = parse_number(px), ny = parse_number(py);
        if (nx && ny) {
            if (*nx != *ny) return *nx < *ny ? -1 : 1;
        } else if (nx || ny) {
            return nx ? -1 : 1;  // numeric identifiers come first
        } else if (const int c = px.compare(py); c != 0) {
            return c < 0 ? -1 : 1;
        }
        // Everything so far was equal and at least one side has ended. If both have, the versions
        // rank the same; otherwise the shorter is lower, so "rc" comes before "rc.1".
        if (dx == std::string_view::npos || dy == std::string_view::npos)
            return dx == dy ? 0 : (dx == std::string_view::npos ? -1 : 1);
        x.remove_prefix(dx + 1);
        y.remove_prefix(dy + 1);
    }
}

std::string fill_placeholders(std::string_view address, const UpdaterConfig& config) {
    std::string out(address);
    const std::pair<std::string_view, std::string_view> names[] = {
        {"target", config.target}, {"arch", config.arch}, {"current_version", config.current_version}};
    for (const auto& [name, value] : names) {
        // In a format string two braces stand for one, so this yields the name between double
        // braces. The next two lines cover the percent-encoded form with upper and lower case hex
        // digits.
        replace_all(out, fmt::format("{{{{{}}}}}", name), value);
        replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(out, fmt::format("%7b%7b{}%7d%7d", name), value);
    }
    return out;
}

// Has three outcomes: an error for a document that cannot be used, an empty optional when nothing
// newer is on offer, and a filled handle.
mivo::Result<std::optional<UpdateHandle>, std::string> read_release(std::string_view document,
                                                                    const UpdaterConfig& config) {
    auto parsed = json::parse(document);
    if (!parsed || !parsed->is_object()) return mivo::fail(std::string("the release document is not a JSON object"));
    const nlohmann::json& doc = *parsed;
    auto version_text = text_member(doc, "version");
    if (!version_text) version_text = text_member(doc, "name");
    if (!version_text) return mivo::fail(std::string("the release document names no version"));
    const auto version = parse_semver(*version_text);
    if (!version) return mivo::fail(fmt::format("the release version \"{}\" is not a semantic version", *version_text));
    const auto current = parse_semver(config.current_version);
    if (!current) return mivo::fail(fmt::format("the running version \"{}\" is not a semantic version",
                                                config.current_version));
    // An equal version is not newer, and since build data has no rank, "1.2.3+2" is not offered
    // over "1.2.3". Returning here means that faults in the date or the platforms matter only for
    // a newer release.
    if (compare(*version, *current) <= 0) return std::optional<UpdateHandle>{};

    UpdateHandle handle;
    handle.version = version->text();
    handle.notes = text_member(doc, "notes");
    // The date may be absent, but one that cannot be read refuses the whole release.
    if (auto date = text_member(doc, "pub_date")) {
        handle.date = parse_rfc3339(*date);
        if (!handle.date) return mivo::fail(fmt::format("the release date \"{}\" is not an RFC 3339 date", *date));
    }
    // The top level serves as the entry only if there is no "platforms" member. Once there is one,
    // a missing platform is an error and the top-level address is not used.
    const nlohmann::json* entry = &doc;
    if (const auto platforms = doc.find("platforms"); platforms != doc.end()) {
        if (!platforms->is_object()) return mivo::fail(std::string("the release document's platforms are not an object"));
        // The more specific key goes first, for instance "linux-x86_64-dir" before "linux-x86_64".
        // A match that is not an object is passed over. The general key is always added, so
        // keys.back() in the error below is valid.
        std::vector<std::string> keys;
        if (config.package_kind)
            keys.push_back(fmt::format("{}-{}-{}", config.target, config.arch, *config.package_kind));
        keys.push_back(fmt::format("{}-{}", config.target, config.arch));
        entry = nullptr;
        for (const std::string& key : keys) {
            if (const auto it = platforms->find(key); it != platforms->end() && it->is_object()) {
                entry = &*it;
                break;
            }
        }
        if (entry == nullptr)
            return mivo::fail(fmt::format("the release has no download for {}", keys.back()));
    }
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature) return mivo::fail(std::string("the release names no download address and signature"));
    handle.download_url = std::move(*url);
    handle.signature = std::move(*signature);
    return std::optional<UpdateHandle>(std::move(handle));
}

bool https_only(std::string_view scheme, std::string_view) { return scheme == "https"; }

// Sends one request per hop and parses and checks the address before each, the first included, so
// a redirect to a refused address ends before anything is sent there. `client` is held by
// reference across suspensions and must outlive the coroutine; the other arguments are copies in
// its frame.
boost::asio::awaitable<mivo::Result<OpenedTransfer, std::string>> open_https(const http::Client& client,
                                                                           std::string url,
                                                                           std::string accept,
                                                                           AddressRule allowed,
                                                                           std::vector<http::Header> headers) {
    for (int hop = 0;; ++hop) {
        auto parsed = url::parse(url);
        if (!parsed || !allowed(parsed->scheme, parsed->host))
            co_return mivo::fail(fmt::format("refusing to download from {}: only https is allowed", url));
        http::Request request;
        request.method = "GET";
        request.url = parsed->href(false);
        // `accept` is copied, not moved, because a later hop needs it again.
        if (!accept.empty()) request.headers = {{"Accept", accept}};
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());
        auto transfer = client.start(std::move(request));
        if (!transfer) co_return mivo::fail(http::error_text(transfer.error()));
        auto head = co_await transfer->head();
        if (!head) co_return mivo::fail(http::error_text(head.error()));
        const unsigned status = head->status;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const auto location = head->header("Location");
            if (!location) co_return mivo::fail(fmt::format("redirect {} without a Location", status));
            // `hop` equals the redirects already followed, so the test fails the call only when
            // another arrives after ten.
            if (hop >= kMaxRedirects) co_return mivo::fail(std::string("too many redirects"));
            // A path beginning with a single slash is joined to the origin of the current hop. Any
            // other Location goes as it stands to the parser at the top of the loop.
            url = location->starts_with("/") && !location->starts_with("//")
                      ? parsed->origin() + std::string(*location)
                      : std::string(*location);
            continue;
        }
        co_return OpenedTransfer{std::move(*transfer), std::move(*head), std::move(url)};
    }
}

Updater::Updater(UpdaterConfig config, http::Client client) : config_(std::move(config)), client_(std::move(client)) {}

// Tests the whole configuration up front, so a bad endpoint or key shows at start and not in the
// middle of an update.
mivo::Result<Updater, std::string> Updater::create(UpdaterConfig config) {
    if (config.endpoints.empty()) return mivo::fail(std::string("no update endpoint is configured"));
    for (const std::string& endpoint : config.endpoints) {
        auto parsed = url::parse(endpoint);
        if (!parsed) return mivo::fail(fmt::format("the endpoint {} is not a valid address", endpoint));
        // Named by its server only: the rest of an endpoint is placeholders, written encoded.
        if (parsed->scheme != "https")
            return mivo::fail(fmt::format("the update server {} is plain http, and updates are taken over https only",
                                          parsed->origin()));
    }
    if (config.public_key.empty()) return mivo::fail(std::string("no public key is configured"));
    // The key is parsed only to find out whether it can be; verify_file parses the text again for
    // each file.
    if (auto key = crypto::parse_minisign_public_key(config.public_key); !key)
        return mivo::fail(fmt::format("the configured public key cannot be read: {}", key.error()));
    auto client = http::Client::create(config.http);
    if (!client) return mivo::fail(http::error_text(client.error()));
    // `config` is moved last because the checks and the client above still read it.
    return Updater(std::move(config), std::move(*client));
}

// An endpoint that cannot be reached, answers with a failing status or breaks off its body hands
// over to the next, and only the last such error is reported.
boost::asio::awaitable<mivo::Result<std::optional<UpdateHandle>, std::string>> Updater::check() {
    std::string last_error;
    for (const std::string& endpoint : config_.endpoints) {
        auto opened = co_await open_https(client_, fill_placeholders(endpoint, config_), "application/json");
        if (!opened) {
            last_error = std::move(opened).error();
            continue;
        }
        const unsigned status = opened->head.status;
        // A 204 settles the question, and the remaining endpoints are not asked.
        if (status == 204) co_return std::optional<UpdateHandle>{};
        if (status < 200 || status >= 300) {
            last_error = fmt::format("the update server answered {}", status);
            continue;
        }
        auto body = co_await opened->transfer.read_all(kMaxDocument);
        if (!body) {
            last_error = http::error_text(body.error());
            continue;
        }
        // The first body that arrives decides, even when it turns out to be unreadable; later
        // endpoints are not tried.
        co_return read_release(*body, config_);
    }
    // Reached only after each endpoint has failed. create() refuses an empty list, so `last_error`
    // has been set by then.
    co_return mivo::fail(std::move(last_error));
}

// The signature tells which of two ways applies. One kind covers the file's own bytes, which must
// then be in memory together; the prehashed kind covers a BLAKE2b-512 hash, so the file can be
// read in 64 KiB pieces.
mivo::Result<void, std::string> verify_file(std::string_view public_key, const std::filesystem::path& file,
                                            std::string_view signature_text) {
    MIVO_TRY(auto key, crypto::parse_minisign_public_key(public_key));
    MIVO_TRY(auto signature, crypto::parse_minisign_signature(signature_text));
    if (!signature.prehashed) {
        auto data = fs::read_file(file, kMaxReleaseFile);
        if (!data) return mivo::fail(fmt::format("cannot read {}", file.string()));
        return crypto::verify_minisign(key, signature, *data);
    }
    // O_NOFOLLOW makes the open fail if the file's name is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return mivo::fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    fs::UniqueFd owned(fd);
    crypto::Blake2b512Hasher hasher;
    std::string buffer(1u << 16, '\0');
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return mivo::fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
        if (n == 0) break;
        // Only the first n bytes are fresh, as a short read leaves older data behind them in the
        // buffer.
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return crypto::verify_minisign_prehashed(key, signature, hasher.finish());
}

// `handle` is a reference used again after the transfer, so the caller must keep it alive until
// the coroutine ends.
boost::asio::awaitable<mivo::Result<std::filesystem::path, std::string>> Updater::download(
    const UpdateHandle& handle, PieceCallback on_piece, std::function<void()> on_downloaded) {
    if (auto dir = fs::ensure_private_dir(config_.cache_dir); !dir)
        co_return mivo::fail(fmt::format("cannot prepare the download folder {}", config_.cache_dir.string()));
    auto opened = co_await open_https(client_, handle.download_url, "application/octet-stream");
    if (!opened) co_return mivo::fail(std::move(opened).error());
    // open_https returns unsuccessful answers too. Testing the status here keeps an error page
    // from being stored as a release.
    if (opened->head.status < 200 || opened->head.status >= 300)
        co_return mivo::fail(fmt::format("the download answered {}", opened->head.status));
    // The total only informs `on_piece`; a missing or malformed length leaves it empty and the
    // download goes on.
    std::optional<std::uint64_t> total;
    if (auto length = opened->head.header("Content-Length")) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (ec == std::errc{} && end == length->data() + length->size()) total = value;
    }
    MIVO_CO_TRY(auto created, create_exclusive(config_.cache_dir, "update", 0600));
    // From here on each early return deletes the partial or unverified file.
    RemoveOnExit cleanup{created.second};
    std::uint64_t received = 0;
    while (true) {
        auto chunk = co_await opened->transfer.next_chunk();
        if (!chunk) co_return mivo::fail(http::error_text(chunk.error()));
        if (!*chunk) break;
        received += (*chunk)->size();
        // Counts the bytes that really arrived, whatever length was announced, and does so before
        // the piece is written.
        if (received > kMaxReleaseFile) co_return mivo::fail(std::string("the release file is too large"));
        MIVO_CO_TRY_OK(write_fully(created.first.get(), **chunk));
        if (on_piece) on_piece((*chunk)->size(), total);
    }
    if (::fsync(created.first.get()) != 0)
        co_return mivo::fail(fmt::format("cannot write the download: {}", std::strerror(errno)));
    if (on_downloaded) on_downloaded();
    if (auto verified = verify_file(config_.public_key, created.second, handle.signature); !verified)
        co_return mivo::fail(fmt::format("the signature check failed: {}", verified.error()));
    // Clearing the path turns the deletion off; the verified file now belongs to the caller.
    cleanup.path.clear();
    co_return std::move(created.second);
}

// Works in two phases. Members are first unpacked into temporary files beside their targets, and
// only after the archive has been read to its end are they renamed into place. A damaged or
// unexpected archive therefore leaves the installed programs as they were.
mivo::Result<void, std::string> install_dir_release(const std::filesystem::path& file,
                                                    const std::filesystem::path& install_dir) {
    struct ArchiveCloser {
        archive* a;
        ~ArchiveCloser() { archive_read_free(a); }
    } reader{archive_read_new()};
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    if (archive_read_open_filename(reader.a, file.c_str(), 1 << 16) != ARCHIVE_OK)
        return mivo::fail(fmt::format("the release file is not a gzip tar: {}", archive_error_string(reader.a)));

    struct Staged {
        std::string name;
        std::filesystem::path path;
    };
    std::vector<Staged> staged;
    // Used on the failure paths. A file that was already renamed is gone from its staged path, so
    // the unlink misses it and the new program stays installed.
    auto drop_staged = [&] {
        for (const Staged& s : staged) ::unlink(s.path.c_str());
    };
    archive_entry* entry = nullptr;
    int status;
    std::string buffer(1u << 16, '\0');
    while ((status = archive_read_next_header(reader.a, &entry)) == ARCHIVE_OK) {
        std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        // A tar made from "." names its members "./tessik", which must match "tessik".
        if (name.starts_with("./")) name.remove_prefix(2);
        if (name.empty() || name == ".") continue;  // the folder itself
        bool known = false;
        for (std::string_view program : kProgramNames) known = known || name == program;
        // The name must equal a program name exactly, so "bin/tessik" is refused and no path from
        // the archive reaches the file system. Hard links are asked about separately because they
        // can be reported as regular files.
        if (!known || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            drop_staged();
            return mivo::fail(fmt::format("the release file holds an unexpected member \"{}\"", name));
        }
        // A second copy would be staged too and then renamed over the first. The prefix is already
        // gone, so "./tessik" and "tessik" count as the same.
        for (const Staged& s : staged)
            if (s.name == name) {
                drop_staged();
                return mivo::fail(fmt::format("the release file holds \"{}\" twice", name));
            }
        // Staging in the target folder keeps the later rename within one file system, where it can
        // replace the target in one step.
        auto created = create_exclusive(install_dir, std::string(name) + ".update", 0700);
        if (!created) {
            drop_staged();
            return mivo::fail(std::move(created).error());
        }
        // Listed before any data is written, so that drop_staged also removes a half-written file.
        staged.push_back({std::string(name), created->second});
        const int fd = created->first.get();
        la_ssize_t n;
        while ((n = archive_read_data(reader.a, buffer.data(), buffer.size())) > 0) {
            if (auto ok = write_fully(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok) {
                drop_staged();
                return mivo::fail(std::move(ok).error());
            }
        }
        // fchmod sets 0755 whatever the umask took away at creation. The fsync has the contents on
        // disk before a rename can put them under the program's name.
        if (n < 0 || ::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
            drop_staged();
            return mivo::fail(fmt::format("cannot unpack \"{}\": {}", name,
                                          n < 0 ? archive_error_string(reader.a) : std::strerror(errno)));
        }
    }
    // The loop stops at any status but ARCHIVE_OK, and only the regular end of the archive is
    // accepted; a warning refuses the file as well.
    if (status != ARCHIVE_EOF) {
        drop_staged();
        return mivo::fail(fmt::format("the release file is damaged: {}", archive_error_string(reader.a)));
    }
    // An archive with just the folder entry ends here, while one that holds a single program is
    // accepted.
    if (staged.empty()) return mivo::fail(std::string("the release file holds no program"));
    // The order comes from kProgramNames and not from the archive, so tessik is replaced before
    // mivo-desktop however they were packed.
    for (std::string_view program : kProgramNames) {
        for (const Staged& s : staged) {
            if (s.name != program) continue;
            if (::rename(s.path.c_str(), (install_dir / s.name).c_str()) != 0) {
                // The text is taken before drop_staged runs, because its unlink calls may
                // overwrite errno.
                const std::string reason = std::strerror(errno);
                drop_staged();
                return mivo::fail(fmt::format("cannot replace {}: {}", (install_dir / s.name).string(), reason));
            }
        }
    }
    return {};
}

}  // namespace platform::updater

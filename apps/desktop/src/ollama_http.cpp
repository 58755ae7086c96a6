// The local-model bridge: the loopback address rule, one request answered whole, the stream
// registry, and the install check.
#include "desktop/ollama_http.hpp"

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/ollama_registry.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::ollama {

namespace {

using boost::asio::awaitable;
using platform::url::Url;

Rejection internal(std::string message) { return reject(IpcError::internal(std::move(message))); }

// Accepts the characters that HTTP allows in a token, which is the form a method name must have.
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Steps shared by the base and every resolved address: the host first, then the scheme, so
// an address that breaks both rules gets the loopback message.
mivo::Result<void, IpcError> check_loopback(const Url& url) {
    if (url.host != "127.0.0.1" && url.host != "localhost" && url.host != "[::1]")
        return mivo::fail(IpcError::not_authorized("Ollama requests are only allowed to loopback hosts"));
    if (url.scheme != "http") return mivo::fail(IpcError::not_authorized("Ollama requests must use plain HTTP on loopback"));
    return {};
}

std::string authority(const Url& url) {
    std::string out;
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) out += ":" + url.password;
        out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return false;
    for (char c : text.substr(1)) {
        if (c == ':') return true;
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// Strips spaces and control characters, that is every byte up to 0x20, from both ends.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    return text;
}

// The charset parameter of a Content-Type value, unquoted and lower-cased.
std::string charset_of(std::string_view content_type) {
    std::size_t at = 0;
    while ((at = content_type.find(';', at)) != std::string_view::npos) {
        ++at;
        // When no further semicolon follows, find returns npos and the length becomes huge; substr
        // cuts it to what is left, so the last parameter is read as well.
        std::string_view param = trim_ascii(content_type.substr(at, content_type.find(';', at) - at));
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (platform::text::ascii_lower(trim_ascii(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
        // Quotes are removed only as a pair: "UTF-8" in quotes becomes utf-8 after lower-casing,
        // while a lone quote stays part of the value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return platform::text::ascii_lower(value);
    }
    return {};
}

// `bytes` from `charset` to UTF-8 through iconv; none when iconv does not know the charset.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* to = buffer;
        std::size_t to_left = sizeof buffer;
        // iconv moves in and to forward and lowers both counts. What it produced is appended even
        // when it stopped with an error, so the good part before a bad byte is kept.
        const std::size_t rc = iconv(cd, &in, &in_left, &to, &to_left);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        // E2BIG only means that the buffer is full: the next pass goes on with an empty one.
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // A malformed or cut-off sequence: one replacement character, then go on after it.
        out += platform::text::kReplacementCharacter;
        // Skipping one byte guarantees progress, so the loop ends even when every byte is
        // malformed. The call below puts the converter back into its initial state.
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // A last call without input writes out what the converter may still hold back; some charsets
    // keep a character until they have seen the next one.
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    iconv_close(cd);
    return out;
}

struct HttpRequest {
    std::string base_url;
    std::string path;
    std::string method;
    std::optional<std::string> body;
    std::uint64_t timeout_ms = 0;
};

// The request as an object of camelCase keys or as an array in the same order.
mivo::Result<HttpRequest, std::string> read_request(const nlohmann::json& value) {
    static constexpr const char* kKeys[] = {"baseUrl", "path", "method", "body", "timeoutMs"};
    // Both forms of the request are first mapped to five slots in the order of kKeys, so the
    // checks below are written once. A slot stays null when its field is absent.
    const nlohmann::json* fields[5] = {};
    if (value.is_object()) {
        for (int i = 0; i < 5; ++i) {
            auto it = value.find(kKeys[i]);
            if (it != value.end()) fields[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() < 3 || value.size() > 5) return mivo::fail(std::string("expected an array of five values"));
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    } else {
        return mivo::fail(std::string("expected an object"));
    }
    HttpRequest out;
    std::string* texts[] = {&out.base_url, &out.path, &out.method};
    for (int i = 0; i < 3; ++i) {
        if (!fields[i]) return mivo::fail(fmt::format("missing field `{}`", kKeys[i]));
        if (!fields[i]->is_string()) return mivo::fail(fmt::format("`{}` must be a string", kKeys[i]));
        *texts[i] = fields[i]->get<std::string>();
    }
    // A null body counts as no body, which differs from an empty text: the empty text is still
    // sent, with a Content-Type header.
    if (fields[3] && !fields[3]->is_null()) {
        if (!fields[3]->is_string()) return mivo::fail(std::string("`body` must be a string"));
        out.body = fields[3]->get<std::string>();
    }
    // There is no default for the time limit, so an array of four values passes the length check
    // above and ends here.
    if (!fields[4]) return mivo::fail(std::string("missing field `timeoutMs`"));
    // A whole number may be held as signed or unsigned, so a signed one is accepted when it is not
    // negative. 30000 passes, while -1 and 30000.0 are refused.
    const bool unsigned_number =
        fields[4]->is_number_unsigned() || (fields[4]->is_number_integer() && fields[4]->get<std::int64_t>() >= 0);
    if (!unsigned_number) return mivo::fail(std::string("`timeoutMs` must be an unsigned integer"));
    out.timeout_ms = fields[4]->get<std::uint64_t>();
    return out;
}

// The whole request may take this long (0 counts as 1 ms).
std::chrono::milliseconds request_limit(std::uint64_t timeout_ms) {
    // Far beyond any wait a person makes, and safe to add to the clock.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
    // 0 becomes 1, 5000 stays 5000, and anything above 2^40 becomes 2^40 ms, roughly 35 years.
    // Without the upper bound a very large unsigned value could turn negative in the signed
    // milliseconds type.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, kLongest));
}

// Sends one request and replies with its status and its body as text. The base, the resolved
// address and the method are all checked before a client is created. An HTTP error status is not a
// failure here: it goes to the caller like any other reply.
awaitable<Reply> ollama_http(AppState&, const Args& args) {
    MIVO_CO_TRY(auto request, args.record<HttpRequest>("request", read_request));
    auto base = parse_loopback_base(request.base_url);
    if (!base) co_return mivo::fail(reject(base.error()));
    auto target = resolve_request_url(*base, request.path);
    if (!target) co_return mivo::fail(reject(target.error()));
    auto method = read_method(request.method);
    if (!method) co_return mivo::fail(reject(method.error()));

    const auto limit = request_limit(request.timeout_ms);
    platform::http::ClientSettings settings;
    settings.direct = true;  // a loopback server is never reached through a proxy
    settings.connect_timeout = limit;
    settings.silence_limit = limit;
    auto client = platform::http::Client::create(settings);
    if (!client) co_return mivo::fail(internal(fmt::format("HTTP client: {}", platform::http::error_text(client.error()))));

    platform::http::Request outgoing;
    outgoing.method = std::move(*method);
    outgoing.url = target->href(false);
    if (request.body) {
        outgoing.headers.push_back({"Content-Type", "application/json"});
        outgoing.body = std::move(*request.body);
    }
    auto transfer = client->start(std::move(outgoing));
    if (!transfer)
        co_return mivo::fail(internal(fmt::format("Ollama request failed: {}", platform::http::error_text(transfer.error()))));
    // Head and body share this one deadline. With a limit of 5000 ms and a head that takes 3000,
    // the body has about 2000 left.
    const auto deadline = platform::runtime::Clock::now() + limit;
    auto head = co_await platform::runtime::with_deadline(transfer->head(), deadline);
    // Two layers can fail: the outer result belongs to the wait with its deadline, the inner one
    // to the transfer itself. The body below is checked in the same way.
    if (!head) co_return mivo::fail(internal(fmt::format("Ollama request failed: {}", head.error().message())));
    if (!*head)
        co_return mivo::fail(internal(fmt::format("Ollama request failed: {}", platform::http::error_text(head->error()))));
    const auto status = static_cast<std::uint16_t>((*head)->status);
    const auto content_type = (*head)->header("Content-Type");
    const std::optional<std::string> type = content_type ? std::optional<std::string>(*content_type) : std::nullopt;
    auto body = co_await platform::runtime::with_deadline(transfer->read_all(kReplyLimit), deadline);
    if (!body) co_return mivo::fail(internal(fmt::format("Ollama response body: {}", body.error().message())));
    if (!*body) {
        // A reply over the limit gets a message of its own; the shift by 20 turns bytes into MiB.
        if (body->error().kind == platform::http::HttpError::Kind::TooLarge)
            co_return mivo::fail(internal(
                fmt::format("Ollama response body: the reply is larger than {} MiB, the most that is read", kReplyLimit >> 20)));
        co_return mivo::fail(internal(fmt::format("Ollama response body: {}", platform::http::error_text(body->error()))));
    }
    co_return to_json(OllamaHttpResponse{status, decode_body(**body, type)});
}

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists_following_links(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

awaitable<Reply> ollama_install_status(AppState& app, const Args&) {
    auto look = [] {
        for (const auto& candidate : ollama_candidate_paths(std::getenv("PATH"), std::getenv("HOME"))) {
            if (exists_following_links(candidate)) return true;
        }
        return false;
    };
    // The search touches the disk for each candidate, so it runs on the blocking pool. It stops at
    // the first path that exists.
    const bool installed = co_await app.runtime.run_blocking(std::move(look));
    co_return std::string(installed ? R"({"installed":true})" : R"({"installed":false})");
}

// The reply is null whether or not a stream with this id was found, so a cancel that arrives after
// the stream's end is no error.
awaitable<Reply> ollama_http_cancel(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("requestId"));
    app.ollama_streams->cancel(id);
    co_return reply_null();
}

}  // namespace

std::string to_json(const OllamaHttpResponse& response) {
    platform::json::JsonWriter out;
    out.begin_object().key("status").number(response.status).key("body").string(response.body).end_object();
    return out.take();
}

// Accepts a base address only when it parses, has a host and passes the loopback rule. The host is
// tested first, so that an address without one gets its own message and not the loopback one.
mivo::Result<Url, IpcError> parse_loopback_base(std::string_view text) {
    auto parsed = platform::url::parse(platform::text::trim(text));
    if (!parsed) return mivo::fail(IpcError::internal(fmt::format("invalid Ollama base URL: {}", parsed.error().message)));
    if (parsed->host_kind == platform::url::HostKind::None || parsed->host.empty())
        return mivo::fail(IpcError::internal("Ollama base URL must include a host"));
    MIVO_TRY_OK(check_loopback(*parsed));
    return std::move(*parsed);
}

// Resolves a reference the way a browser resolves a link, by building a full address as text and
// parsing it again. It does not check the host: a reference with its own scheme or with two
// leading slashes can lead away from the base.
mivo::Result<Url, platform::url::UrlError> resolve_reference(const Url& base, std::string_view reference) {
    if (starts_with_scheme(reference)) return platform::url::parse(reference);
    // For special schemes such as http a backslash counts as a slash, as in the URL standard.
    const auto slash = [&](std::size_t i) {
        return i < reference.size() && (reference[i] == '/' || (base.is_special() && reference[i] == '\\'));
    };
    const std::string origin = base.scheme + "://" + authority(base);
    if (slash(0) && slash(1)) return platform::url::parse(base.scheme + ":" + std::string(reference));
    if (slash(0)) return platform::url::parse(origin + std::string(reference));
    std::string path = base.path.empty() ? std::string("/") : base.path;
    // An empty reference or a bare fragment keeps the base with its query and changes just the
    // fragment.
    if (reference.empty() || reference.front() == '#') {
        Url out = base;
        out.fragment.reset();
        if (!reference.empty()) out.fragment = std::string(reference.substr(1));
        return out;
    }
    // A reference that is only a query keeps the whole path of the base and replaces its query.
    if (reference.front() == '?') return platform::url::parse(origin + path + std::string(reference));
    // Cuts the path after its last slash: with the base path /v1/ the reference chat gives
    // /v1/chat, but with /v1 it gives /chat.
    path.erase(path.find_last_of('/') + 1);
    return platform::url::parse(origin + path + std::string(reference));
}

mivo::Result<Url, IpcError> resolve_request_path(const Url& base, std::string_view path) {
    std::string_view rest = platform::text::trim(path);
    // Dropping one slash makes "/api/tags" relative to the base path: under /ollama/ it becomes
    // /ollama/api/tags rather than /api/tags.
    if (rest.starts_with('/')) rest.remove_prefix(1);
    auto resolved = resolve_reference(base, rest);
    if (!resolved) return mivo::fail(IpcError::internal(fmt::format("invalid Ollama path: {}", resolved.error().message)));
    return std::move(*resolved);
}

mivo::Result<Url, IpcError> resolve_request_url(const Url& base, std::string_view path) {
    MIVO_TRY(Url resolved, resolve_request_path(base, path));
    // The base passed this check already, but the path may be a full address or, after one slash
    // is dropped, start with two more and name another host. The result is therefore checked
    // again.
    MIVO_TRY_OK(check_loopback(resolved));
    return resolved;
}

// There is no list of known methods and the case is kept, so "get" stays "get". Requiring a token
// keeps spaces and line breaks out of the request line.
mivo::Result<std::string, IpcError> read_method(std::string_view method) {
    const bool token = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
    if (!token) return mivo::fail(IpcError::internal(fmt::format("unsupported HTTP method: {}", method)));
    return std::string(method);
}

// Bytes in a named charset other than UTF-8 are converted: in iso-8859-1 the byte E9 becomes the
// two bytes C3 A9. With no charset, or one iconv does not know, the bytes are read as UTF-8 by the
// lossy decoder.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    const std::string charset = content_type ? charset_of(*content_type) : std::string();
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto converted = convert_to_utf8(bytes, charset)) return std::move(*converted);
    }
    return platform::text::lossy_utf8(bytes);
}

// The registry keeps one token per id, and registering an id again replaces the stored one. The
// caller holds on to the returned token and passes it to unregister at the end.
platform::runtime::CancellationToken OllamaStreamRegistry::register_stream(const std::string& id) {
    platform::runtime::CancellationToken token;
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, token);
    return token;
}

void OllamaStreamRegistry::cancel(std::string_view id) {
    std::optional<platform::runtime::CancellationToken> found;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        found = std::move(it->second);
        entries_.erase(it);
    }
    // The token was taken out under the lock, but it is cancelled after the lock is released, so
    // code that reacts to the cancellation can use the registry without waiting for mutex_.
    found->cancel();
}

void OllamaStreamRegistry::unregister(std::string_view id, const platform::runtime::CancellationToken& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // The id alone is not enough. When a second stream has registered the same id, the first one
    // still calls unregister as it ends, and comparing the tokens keeps it from removing the newer
    // entry.
    if (it != entries_.end() && it->second.stop_token() == token.stop_token()) entries_.erase(it);
}

bool OllamaStreamRegistry::contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return entries_.find(id) != entries_.end();
}

// Lists the places to look in order: each PATH entry, two fixed directories, then the home
// directory. "/a:/b" gives /a/ollama and /b/ollama first. An unset variable is skipped, and a path
// may appear twice when PATH already names a fixed directory.
std::vector<std::filesystem::path> ollama_candidate_paths(const char* path_variable, const char* home_variable) {
    std::vector<std::filesystem::path> out;
    if (path_variable) {
        std::string_view rest(path_variable);
        while (true) {
            const auto colon = rest.find(':');
            // An empty PATH entry gives the relative path "ollama", which means the current
            // directory, as a shell reads it.
            out.push_back(std::filesystem::path(std::string(rest.substr(0, colon))) / "ollama");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    out.emplace_back("/usr/local/bin/ollama");
    out.emplace_back("/usr/bin/ollama");
    if (home_variable) out.push_back(std::filesystem::path(home_variable) / ".local/bin/ollama");
    return out;
}

// Adds the stream and registry commands as well, so this one call sets up the whole Ollama group.
void add_ollama_commands(Dispatcher& d) {
    d.add("ollama_http", ollama_http);
    d.add("ollama_install_status", ollama_install_status);
    d.add("ollama_http_cancel", ollama_http_cancel);
    add_ollama_stream_commands(d);
    add_registry_commands(d);
}

}  // namespace desktop::ollama

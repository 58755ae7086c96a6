// The public model library's pages for the page's local-model library.
#include "desktop/ollama_registry.hpp"

#include <chrono>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

#ifndef MIVO_OLLAMA_LIBRARY_HOST
#define MIVO_OLLAMA_LIBRARY_HOST "ollama.com"
#endif

namespace desktop::ollama {

namespace {

using boost::asio::awaitable;
using platform::url::Url;

constexpr std::size_t kMaxQueryChars = 200;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "mivo-desktop/5.15.28";

Rejection internal(std::string message) { return reject(IpcError::internal(std::move(message))); }

bool is_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_admitted(std::string_view path) {
    constexpr std::string_view kTags = "/tags";
    if (path == "/library") return true;
    if (!path.starts_with('/') || !path.ends_with(kTags) || path.size() <= 1 + kTags.size()) return false;
    const std::string_view middle = path.substr(1, path.size() - 1 - kTags.size());
    const auto slash = middle.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view space = middle.substr(0, slash);
    const std::string_view name = middle.substr(slash + 1);
    return is_name(space) && is_name(name);
}


bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET of `address`, following redirects only to https addresses on the library's own host.
awaitable<Reply> fetch(const LibrarySettings& settings, Url address) {
    const std::string& host = settings.host;
    const auto limit = std::chrono::milliseconds(settings.timeout_ms);
    platform::http::ClientSettings client_settings;
    client_settings.ca_bundle = settings.ca_bundle;
    client_settings.connect_timeout = limit;
    client_settings.silence_limit = limit;
    auto client = platform::http::Client::create(client_settings);
    if (!client) co_return mivo::fail(internal(fmt::format("HTTP client: {}", platform::http::error_text(client.error()))));
    const Url base = address;
    const auto deadline = platform::runtime::Clock::now() + limit;
    for (int hop = 0;; ++hop) {
        platform::http::Request request;
        request.method = "GET";
        request.url = address.href(false);
        request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "text/html"}};
        auto transfer = client->start(std::move(request));
        if (!transfer)
            co_return mivo::fail(internal(fmt::format("{} request failed: {}", host, platform::http::error_text(transfer.error()))));
        auto head = co_await platform::runtime::with_deadline(transfer->head(), deadline);
        if (!head) co_return mivo::fail(internal(fmt::format("{} request failed: {}", host, head.error().message())));
        if (!*head)
            co_return mivo::fail(internal(fmt::format("{} request failed: {}", host, platform::http::error_text(head->error()))));
        const unsigned status = (*head)->status;
        if (is_redirect(status) && hop < kMaxRedirects) {
            if (auto location = (*head)->header("Location")) {
                auto next = resolve_reference(address, *location);
                if (!next || next->scheme != "https" || !platform::url::same_origin(*next, base))
                    co_return mivo::fail(internal(fmt::format("{} request failed: redirected away from the library", host)));
                address = std::move(*next);
                continue;
            }
        }
        // One byte past the limit is enough to refuse the page.
        auto body = co_await platform::runtime::with_deadline(transfer->read_all(LibrarySettings::kBodyLimit + 1), deadline);
        if (!body) co_return mivo::fail(internal(fmt::format("{} response body: {}", host, body.error().message())));
        if (!*body) {
            if ((*body).error().kind == platform::http::HttpError::Kind::TooLarge)
                co_return mivo::fail(internal(fmt::format("{} response too large", host)));
            co_return mivo::fail(internal(fmt::format("{} response body: {}", host, platform::http::error_text(body->error()))));
        }
        if ((*body)->size() > LibrarySettings::kBodyLimit) co_return mivo::fail(internal(fmt::format("{} response too large", host)));
        co_return to_json(OllamaHttpResponse{static_cast<std::uint16_t>(status), platform::text::lossy_utf8(**body)});
    }
}

awaitable<Reply> ollama_search_fetch(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto query, args.text("query"));
    auto address = search_url(app.ollama_library, query);
    if (!address) co_return mivo::fail(reject(address.error()));
    co_return co_await fetch(app.ollama_library, std::move(*address));
}

awaitable<Reply> ollama_registry_fetch(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    auto address = registry_url(app.ollama_library, path);
    if (!address) co_return mivo::fail(reject(address.error()));
    co_return co_await fetch(app.ollama_library, std::move(*address));
}

}  // namespace

std::string_view default_library_host() { return MIVO_OLLAMA_LIBRARY_HOST; }

mivo::Result<Url, IpcError> base_url(const LibrarySettings& settings) {
    auto parsed = platform::url::parse("https://" + settings.host);
    if (!parsed) return mivo::fail(IpcError::internal(fmt::format("invalid registry host: {}", parsed.error().message)));
    return std::move(*parsed);
}

mivo::Result<Url, IpcError> search_url(const LibrarySettings& settings, std::string_view query) {
    const std::string_view trimmed = platform::text::trim(query);
    if (trimmed.empty()) return mivo::fail(IpcError::not_authorized("search query must not be empty"));
    if (platform::text::char_count(trimmed) > kMaxQueryChars)
        return mivo::fail(IpcError::not_authorized("search query is too long"));
    MIVO_TRY(Url address, base_url(settings));
    address.path = "/search";
    address.query = "q=" + platform::url::form_encode(trimmed);
    return address;
}

mivo::Result<Url, IpcError> registry_url(const LibrarySettings& settings, std::string_view path) {
    const std::string_view trimmed = platform::text::trim(path);
    if (!is_admitted(trimmed))
        return mivo::fail(IpcError::not_authorized(fmt::format("unsupported Ollama registry path: {}", trimmed)));
    MIVO_TRY(Url address, base_url(settings));
    address.path = std::string(trimmed);
    address.query.reset();
    return address;
}

void add_registry_commands(Dispatcher& d) {
    d.add("ollama_search_fetch", ollama_search_fetch);
    d.add("ollama_registry_fetch", ollama_registry_fetch);
}

}  // namespace desktop::ollama

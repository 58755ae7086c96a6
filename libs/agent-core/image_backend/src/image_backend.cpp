/*
 * Turns a prompt into image bytes through the hosted image service. for_request vets the run and
 * the derived endpoint and builds the client; generate then obtains a token, POSTs the prompt and
 * either decodes an inline data URL or passes the named address to download. Both requests go
 * through exchange, which yields the status and a transfer whose body is still unread, and then
 * body_of, which reads that body against the same deadline. Failures travel as the error text of a
 * Result, and the callers put a prefix on it that says which step failed.
 */
#include "agent_core/image_backend/image_backend.hpp"

#include <fmt/format.h>

#include "platform/crypto/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace agent_core::image_backend {

namespace http = platform::http;
namespace rt = platform::runtime;
using agent_tools::GeneratedImage;
using Outcome = mivo::Result<GeneratedImage, std::string>;

namespace {

constexpr std::string_view kAgentProxy = "/agent/v1/proxy";
constexpr std::string_view kMivoProxy = "/mivo/proxy";
constexpr const char* kSessionExpired = "Your session expired. Sign in again to generate images.";

// https, or plain http on this machine: where a bearer token may go.
bool may_carry_token(const platform::url::Url& url) {
    // for_request holds the endpoint to this rule before a backend exists, and download applies it
    // again to the address it is about to fetch.
    return url.scheme == "https" || (url.scheme == "http" && url.is_loopback());
}

// The first reason text of an error body, or none.
std::optional<std::string> reason_of(std::string_view body) {
    // An error body may be HTML or empty; that counts as no reason, and generate then reports the
    // HTTP status instead.
    auto parsed = platform::json::parse(body);
    if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
    // The order is the precedence. A blank or non-string value is passed over, so
    // {"error_message":"  ","user_message":" Too busy "} yields "Too busy".
    for (const char* key : {"error_message", "user_message", "message"}) {
        auto it = parsed->find(key);
        if (it != parsed->end() && it->is_string()) {
            // The view points into parsed, so the text is copied into a string before parsed goes
            // away.
            std::string_view text = platform::text::trim(it->get_ref<const std::string&>());
            if (!text.empty()) return std::string(text);
        }
    }
    // contains comes first because at throws when the path is missing.
    const auto pointer = nlohmann::json::json_pointer("/error/message");
    if (parsed->contains(pointer) && parsed->at(pointer).is_string())
        return std::string(platform::text::trim(parsed->at(pointer).get_ref<const std::string&>()));
    return std::nullopt;
}

// Space and tab pass; other control bytes, DEL and bytes from 0x80 up do not. Empty text passes
// too, which is why download also asks for the "image/" prefix.
bool is_visible_ascii(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

// Sends one request and waits for its head within the whole-request limit.
struct Exchange {
    // Empty only until exchange fills it; an Exchange that was returned successfully has a
    // transfer, so callers dereference it unchecked.
    std::optional<http::Transfer> transfer;
    unsigned status = 0;
    std::optional<std::string> content_type;
};

// Fails only when no reply head arrives; an HTTP error status is still a value for the caller to
// judge. The client is held by reference, so it must outlive the await.
boost::asio::awaitable<mivo::Result<Exchange, std::string>> exchange(const http::Client& client, http::Request request,
                                                                     rt::Clock::time_point deadline) {
    auto started = client.start(std::move(request));
    if (!started.has_value()) co_return mivo::fail(http::error_text(started.error()));
    Exchange out;
    out.transfer.emplace(std::move(*started));
    // Two layers: the outer one has no value when the deadline passed, the inner one carries the
    // transport error.
    auto head = co_await rt::with_deadline(out.transfer->head(), deadline);
    if (!head.has_value()) co_return mivo::fail(std::string("timed out"));
    if (!head->has_value()) co_return mivo::fail(http::error_text(head->error()));
    out.status = (*head)->status;
    if (auto type = (*head)->header("Content-Type")) out.content_type = std::string(*type);
    co_return std::move(out);
}

// The deadline is a point in time, not a duration: if the head took 100 s of 170, the body has 70
// s left. The transfer is borrowed and must stay in the caller's frame until this ends.
boost::asio::awaitable<mivo::Result<std::string, std::string>> body_of(http::Transfer& transfer, std::size_t limit,
                                                                       rt::Clock::time_point deadline) {
    auto body = co_await rt::with_deadline(transfer.read_all(limit), deadline);
    if (!body.has_value()) co_return mivo::fail(std::string("timed out"));
    if (!body->has_value()) co_return mivo::fail(http::error_text(body->error()));
    co_return std::move(**body);
}

// "data:image/jpeg;base64,QUJD" splits at the first comma, giving the type image/jpeg and the
// bytes "ABC".
Outcome from_data_url(std::string_view data_url) {
    const std::size_t comma = data_url.find(',');
    if (comma == std::string_view::npos) return mivo::fail(std::string("the image service sent a malformed image"));
    const std::string_view header = data_url.substr(0, comma);
    std::string mime;
    if (header.starts_with("data:")) {
        std::string_view rest = header.substr(5);
        // Without a ";" find gives npos and substr keeps the whole rest, so "data:image/png" still
        // yields image/png.
        mime = std::string(rest.substr(0, rest.find(';')));
    }
    // Reached with an empty type when the header has no "data:" prefix or names no type, as in
    // "data:;base64".
    if (mime.empty()) mime = "image/png";
    auto bytes = platform::crypto::decode_base64(platform::text::trim(data_url.substr(comma + 1)));
    if (!bytes.has_value()) return mivo::fail("the image service sent an unreadable image: " + bytes.error().message());
    return GeneratedImage{std::move(*bytes), std::move(mime)};
}

}  // namespace

std::optional<std::string> image_url_for(std::string_view proxy_base) {
    std::string_view base = platform::text::trim(proxy_base);
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.empty()) return std::nullopt;
    // The match is case-sensitive and must sit at the very end; whatever precedes the route, such
    // as "/x", is kept in the endpoint.
    if (base.ends_with(kAgentProxy))
        return std::string(base.substr(0, base.size() - kAgentProxy.size())) + "/agent/v1/tools/generate-image";
    if (base.ends_with(kMivoProxy))
        return std::string(base.substr(0, base.size() - kMivoProxy.size())) + "/mivo/generate-image";
    return std::nullopt;
}

MivoImageBackend::MivoImageBackend(std::string endpoint, std::shared_ptr<engine::SessionProvider> session,
                                   http::Client client, ImageBackendSettings settings)
    : endpoint_(std::move(endpoint)), session_(std::move(session)), client_(std::move(client)),
      settings_(std::move(settings)) {}

std::string MivoImageBackend::origin(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t from = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t slash = url.find('/', from);
    return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

boost::asio::awaitable<Outcome> MivoImageBackend::generate(std::string prompt, std::optional<std::string> size) {
    // Without a token nothing is sent; the session's own message becomes the answer.
    auto token = co_await session_->access_token();
    if (!token.has_value()) co_return mivo::fail(token.error().display());

    platform::json::JsonWriter body;
    body.begin_object().field("prompt", prompt);
    if (size) body.field("size", *size);
    body.end_object();
    http::Request request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
    request.body = body.take();

    // The clock starts after the token is in hand and covers this request's head and body. A
    // download sets a deadline of its own, so a generation with one can take up to two limits.
    const auto deadline = rt::Clock::now() + settings_.request_limit;
    auto sent = co_await exchange(client_, std::move(request), deadline);
    if (!sent.has_value()) co_return mivo::fail("could not reach the image service: " + sent.error());
    Exchange& reply = *sent;

    if (reply.status < 200 || reply.status > 299) {
        // A body that cannot be read becomes empty text, so the failure is still reported by its
        // status.
        auto text = co_await body_of(*reply.transfer, settings_.error_body_limit, deadline);
        const std::string error_body = text.has_value() ? std::move(*text) : std::string();
        // Decided before the body's reason is looked at, so the service's own wording never
        // replaces this sentence.
        if (reply.status == 401) co_return mivo::fail(std::string(kSessionExpired));
        if (auto reason = reason_of(error_body)) co_return mivo::fail("Image generation failed: " + *reason);
        co_return mivo::fail(fmt::format("Image generation failed (HTTP {}).", reply.status));
    }

    // The limit applies to the JSON text. Base64 spends 4 characters on 3 bytes, so with the
    // default 64 MiB an inline image stays below 48 MiB.
    auto answer = co_await body_of(*reply.transfer, settings_.image_limit, deadline);
    if (!answer.has_value()) co_return mivo::fail("the image service sent an unreadable answer: " + answer.error());
    auto parsed = platform::json::parse(*answer);
    if (!parsed.has_value())
        co_return mivo::fail("the image service sent an unreadable answer: " + platform::json::message(parsed.error()));

    const nlohmann::json& value = *parsed;
    if (value.is_object()) {
        auto data_url = value.find("dataUrl");
        // A string dataUrl settles the answer: if it is malformed the call fails, even when a url
        // is present. A mimeType beside it is not consulted.
        if (data_url != value.end() && data_url->is_string()) co_return from_data_url(data_url->get_ref<const std::string&>());
        auto url = value.find("url");
        if (url != value.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
            auto mime = value.find("mimeType");
            // Only a fallback: download replaces it when the reply names a usable image type.
            std::string mime_type = mime != value.end() && mime->is_string() ? mime->get<std::string>() : "image/png";
            co_return co_await download(url->get<std::string>(), std::move(mime_type), std::move(*token));
        }
    }
    co_return mivo::fail(std::string("the image service did not return an image"));
}

boost::asio::awaitable<Outcome> MivoImageBackend::download(std::string url, std::string mime_type,
                                                           std::string token) const {
    std::string address = url.starts_with("http") ? std::move(url) : origin(endpoint_) + url;
    http::Request request;
    request.method = "GET";
    request.url = address;
    // Only to the endpoint's own origin, and never to an address that names a user: a path
    // such as "@elsewhere/x" turns the endpoint's host into user info.
    auto target = platform::url::parse(address);
    auto home = platform::url::parse(endpoint_);
    // The checks look at the joined address, which is the one sent. If one fails, the request
    // still goes out, just without the header.
    if (target.has_value() && home.has_value() && target->username.empty() && target->password.empty() &&
        platform::url::same_origin(*target, *home) && may_carry_token(*target))
        request.headers.push_back({"Authorization", "Bearer " + token});
    home.ignore();  // not looked at when the address itself did not parse

    const auto deadline = rt::Clock::now() + settings_.request_limit;
    auto sent = co_await exchange(client_, std::move(request), deadline);
    if (!sent.has_value()) co_return mivo::fail("could not download the image: " + sent.error());
    if (sent->status < 200 || sent->status > 299)
        co_return mivo::fail(fmt::format("could not download the image (HTTP {}).", sent->status));
    // A type such as application/octet-stream, or one with a control byte in it, leaves the
    // caller's mime_type in place.
    if (sent->content_type && is_visible_ascii(*sent->content_type) && sent->content_type->starts_with("image/"))
        mime_type = *sent->content_type;
    auto bytes = co_await body_of(*sent->transfer, settings_.image_limit, deadline);
    if (!bytes.has_value()) co_return mivo::fail("could not download the image: " + bytes.error());
    co_return GeneratedImage{std::move(*bytes), std::move(mime_type)};
}

std::shared_ptr<agent_tools::ImageBackend> for_request(const agent_types::RunRequest& request,
                                                       std::shared_ptr<engine::SessionProvider> session,
                                                       ImageBackendSettings settings) {
    if (request.local_runtime || !request.proxy_base_url) return nullptr;
    auto endpoint = image_url_for(*request.proxy_base_url);
    if (!endpoint) return nullptr;
    // The derived endpoint is judged, not the proxy base, since that is where the token will go.
    auto parsed = platform::url::parse(*endpoint);
    if (!parsed.has_value() || !may_carry_token(*parsed) || !parsed->username.empty() || !parsed->password.empty())
        return nullptr;
    http::ClientSettings client_settings;
    // Copied rather than moved, because settings is handed on whole to the backend below.
    client_settings.ca_bundle = settings.ca_bundle;
    client_settings.connect_timeout = settings.connect_limit;
    // Set to the whole-request limit so that a service that stays quiet while it draws is not cut
    // off before the deadline.
    client_settings.silence_limit = settings.request_limit;
    auto client = http::Client::create(client_settings);
    if (!client.has_value()) return nullptr;
    return std::make_shared<MivoImageBackend>(std::move(*endpoint), std::move(session), std::move(*client),
                                              std::move(settings));
}

}  // namespace agent_core::image_backend

/*
 * Carries a streamed request from credential to decoded reply text, and reads JSON fields that may
 * be missing or of the wrong type. Failures up to the start of the transfer are returned as a
 * Result; after that, BodyReader sends them to the receiver as errors and tells its caller to
 * stop. open() must succeed before next() is used, since only open() checks the HTTP status.
 */
#include "common.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "quarle_provider/event_stream.hpp"

namespace quarle_provider {

std::string unreadable_event_text(std::string_view data) {
    constexpr std::size_t kShown = 200;
    std::string_view shown = platform::text::take_chars(data, kShown);
    // shown is a prefix of data, so a smaller size means text was cut: 250 ASCII characters give
    // 200 and an ellipsis, exactly 200 give no ellipsis.
    return fmt::format("the model's reply could not be read: an event is not JSON ({}{})", shown,
                       shown.size() < data.size() ? "…" : "");
}

}  // namespace quarle_provider

namespace quarle_provider::detail {

using nlohmann::json;
namespace http = platform::http;

// The style and header name matter only for an ApiKey; tokens go out as "authorization". The
// reference and the view are not copied into the coroutine, so what they refer to must outlive the
// await.
asio::awaitable<Result<Credential>> credential_for(const quarle_types::Auth& auth, ApiKeyStyle style,
                                                  std::string_view api_key_header) {
    namespace a = quarle_types::auth;
    if (const auto* key = std::get_if<a::ApiKey>(&auth)) {
        if (style == ApiKeyStyle::Header)
            co_return Credential{std::string(api_key_header), key->key};
        co_return Credential{"authorization", fmt::format("Bearer {}", key->key)};
    }
    if (const auto* bearer = std::get_if<a::Bearer>(&auth))
        co_return Credential{"authorization", fmt::format("Bearer {}", bearer->token)};
    if (const auto* oauth = std::get_if<a::OAuth>(&auth))
        co_return Credential{"authorization", fmt::format("Bearer {}", oauth->token.access_token)};
    // The last alternative: a new kind of Auth needs its own branch above, or std::get throws
    // here.
    const auto& custom = std::get<a::Custom>(auth);
    if (!custom.source)
        co_return mivo::fail(QuarleError::authentication("no credential source"));
    // The source supplies the header name as well as the value.
    co_return co_await custom.source->get_credentials();
}

Result<http::Client> client_or_default(std::optional<http::Client> given) {
    if (given)
        return std::move(*given);
    auto client = http::Client::create();
    if (!client.has_value())
        return mivo::fail(QuarleError::http(http::error_text(client.error())));
    return std::move(client).value();
}

Result<http::Transfer> start_request(const http::Client& client, std::string url, std::vector<http::Header> headers,
                                     const json& body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = platform::json::dump(body);
    auto transfer = client.start(std::move(request));
    if (!transfer.has_value())
        return mivo::fail(QuarleError::http(http::error_text(transfer.error())));
    return std::move(transfer).value();
}

asio::awaitable<bool> BodyReader::open() {
    auto head = co_await transfer_.head();
    if (!head.has_value()) {
        // The kUnreached prefix sets a failure to get any response head apart from one in the
        // middle of the body, which next() reports without it.
        std::string message = fmt::format("{}{}", quarle_types::kUnreached, http::error_text(head.error()));
        if (!sender_.receiver_gone())
            co_await sender_.send_error(std::move(message));
        co_return false;
    }
    if (head->status < 200 || head->status > 299) {
        // The error body is read in full because it usually says what was wrong. If that read
        // fails, the status is still reported, with no text after it.
        auto body = co_await transfer_.read_all();
        std::string text;
        if (body.has_value())
            text = platform::text::lossy_utf8(*body);
        std::string message = fmt::format("HTTP {}: {}", head->status, text);
        if (!sender_.receiver_gone())
            co_await sender_.send_error(std::move(message));
        co_return false;
    }
    co_return true;
}

asio::awaitable<BodyReader::Step> BodyReader::next(std::string& text) {
    text.clear();
    if (finished_)
        co_return Step::End;
    auto chunk = co_await transfer_.next_chunk();
    if (!chunk.has_value()) {
        std::string message = http::error_text(chunk.error());
        if (!sender_.receiver_gone())
            co_await sender_.send_error(std::move(message));
        co_return Step::Failed;
    }
    // A chunk result without a chunk is the normal end of the body. Text still held by the decoder
    // goes out as one last Text step; finished_ then makes the following call return End without
    // asking the transfer again.
    if (!*chunk) {
        finished_ = true;
        decoder_.finish_into(text);
        co_return text.empty() ? Step::End : Step::Text;
    }
    // Counts the bytes as received, before decoding.
    sender_.count_bytes((*chunk)->size());
    decoder_.feed_into(text, **chunk);
    co_return Step::Text;
}

quarle_types::StreamEvent unreadable_event(std::string_view data) {
    return quarle_types::event::Error{unreadable_event_text(data)};
}

// The pointer refers into object and lasts only as long as that value does. A key holding JSON
// null gives a pointer to the null, not nullptr, so callers check the type as well.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_at(const json& object, std::string_view key, std::string fallback) {
    const json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::optional<std::string> optional_string_at(const json& object, std::string_view key) {
    const json* v = member(object, key);
    if (v && v->is_string())
        return v->get<std::string>();
    return std::nullopt;
}

// A missing count and a real 0 look the same here; ReplyUsage::read calls read_count itself to
// tell them apart.
std::uint64_t count_at(const json& object, std::string_view key) {
    const json* v = member(object, key);
    return v ? quarle_types::stream::read_count(*v).value_or(0) : 0;
}

// JSON has no NaN or infinity, so those become null. Widening is exact: 0.1f becomes
// 0.10000000149011612, not 0.1.
json widened(float value) {
    double d = double(value);
    if (!std::isfinite(d))
        return nullptr;
    return d;
}

}  // namespace quarle_provider::detail

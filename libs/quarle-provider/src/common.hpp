#pragma once
// What the three providers share: the credential header, the start of a streamed request and
// the body loop of a reader task (status check, UTF-8 decoding, errors as Error events).

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_types/provider.hpp"

namespace quarle_provider::detail {

namespace asio = boost::asio;
using quarle_types::Credential;
using quarle_types::QuarleError;
template <class T>
using Result = quarle_types::Result<T>;

// How a provider sends an API key.
enum class ApiKeyStyle { Header, Bearer };

// The one credential header of a request. A credential source is asked once.
asio::awaitable<Result<Credential>> credential_for(const quarle_types::Auth& auth, ApiKeyStyle style,
                                                  std::string_view api_key_header);

// A default client, or the one the builder was given.
Result<platform::http::Client> client_or_default(std::optional<platform::http::Client> given);

// Starts the request; Http when it cannot be assembled.
Result<platform::http::Transfer> start_request(const platform::http::Client& client, std::string url,
                                               std::vector<platform::http::Header> headers, const nlohmann::json& body);

// The body of one reply as decoded text pieces. Failures are sent as one Error event (the
// client's words, or "HTTP {status}: {body}"), unless the receiver is already gone.
class BodyReader {
public:
    enum class Step { Text, End, Failed };

    BodyReader(platform::http::Transfer& transfer, quarle_types::StreamSender& sender)
        : transfer_(transfer), sender_(sender) {}

    // Waits for the head; true when a 2xx body follows.
    asio::awaitable<bool> open();
    // The next decoded piece into `text`; End once the body is over (a held partial character
    // comes out as U+FFFD first).
    asio::awaitable<Step> next(std::string& text);

private:
    platform::http::Transfer& transfer_;
    quarle_types::StreamSender& sender_;
    platform::text::Utf8Decoder decoder_;
    bool finished_ = false;
};

// JSON lookups that treat a value of another type as missing.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
std::string string_at(const nlohmann::json& object, std::string_view key, std::string fallback = {});
std::optional<std::string> optional_string_at(const nlohmann::json& object, std::string_view key);
std::uint64_t count_at(const nlohmann::json& object, std::string_view key);

// A float temperature as the JSON number of its double value (null when not finite).
nlohmann::json widened(float value);

// Prefix test on text.
inline bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace quarle_provider::detail

#pragma once
// What the three providers share: the credential header, the start of a streamed request and
// its reader task, and the body loop of a reader task (status check, UTF-8 decoding, errors as
// Error events).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// Opens a stream and starts reader(transfer, sender) for it on `executor`; the stream is
// returned at once.
template <class Reader>
quarle_types::CompletionStream spawn_reader(asio::any_io_executor executor, platform::http::Transfer transfer,
                                            Reader reader) {
    auto [stream, sender] = quarle_types::CompletionStream::open();
    asio::co_spawn(executor, reader(std::move(transfer), std::move(sender)), asio::detached);
    return std::move(stream);
}

// Starts the request (`headers`, then the builder's `extra` ones) and its reader task; Http
// when the request cannot be assembled.
template <class Reader>
Result<quarle_types::CompletionStream> start_stream(const platform::http::Client& client, std::string url,
                                                    std::vector<platform::http::Header> headers,
                                                    const std::vector<platform::http::Header>& extra,
                                                    const nlohmann::json& body, asio::any_io_executor executor,
                                                    Reader reader) {
    headers.insert(headers.end(), extra.begin(), extra.end());
    MIVO_TRY(platform::http::Transfer transfer, start_request(client, std::move(url), std::move(headers), body));
    return spawn_reader(std::move(executor), std::move(transfer), std::move(reader));
}

// The body of one reply as decoded text pieces. Failures are sent as one Error event (the
// client's words, or "HTTP {status}: {body}"), unless the receiver is already gone. Once the
// receiver is gone the transfer is aborted.
class BodyReader {
public:
    enum class Step { Text, End, Failed };

    BodyReader(platform::http::Transfer& transfer, quarle_types::StreamSender& sender)
        : transfer_(transfer), sender_(sender) {
        sender_.on_receiver_gone([abort = transfer_.abort_handle()] { abort.abort(); });
    }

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

// The loop of a reader task: each decoded piece goes to feed(text, ready), which queues the
// events it completes and returns false once the reader has overflowed; the queued events are
// sent in order, then "event stream line too long" if it overflowed. Stops after the piece
// where done() first holds. True when the body ended or done() held; false when nothing more
// is to be sent (the body failed, the receiver is gone or a line was too long).
template <class Feed, class Done>
asio::awaitable<bool> pump_events(BodyReader& body, quarle_types::StreamSender& sender, Feed feed, Done done) {
    std::vector<quarle_types::StreamEvent> ready;
    std::string text;
    while (!done()) {
        auto step = co_await body.next(text);
        if (step == BodyReader::Step::Failed)
            co_return false;
        if (step == BodyReader::Step::End)
            break;
        bool ok = feed(std::string_view(text), ready);
        for (quarle_types::StreamEvent& ev : ready)
            if (!co_await sender.send(std::move(ev)))
                co_return false;
        ready.clear();
        if (!ok) {
            std::string message = "event stream line too long";
            co_await sender.send_error(std::move(message));
            co_return false;
        }
    }
    co_return true;
}

// The Error event of a reply event whose data is not JSON: the reply cannot be read, which is a
// failure, not an empty answer. It quotes the start of the data.
quarle_types::StreamEvent unreadable_event(std::string_view data);

// For a reader that reads to the end of the body.
inline bool never() { return false; }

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

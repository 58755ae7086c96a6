#pragma once
// The provider contract of the built-in engine: the request, its named options, credentials,
// the stream of one reply and the Provider interface that every model back end implements.
//
// A CompletionStream is the receiving end of a bounded queue (256 events) that a provider's
// reader task fills. The queue closes when the task ends. Dropping the stream tells the task
// at once: its sends fail and the hook it registered (its HTTP transfer's abort) runs, so no
// download goes on for a reader that is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mivo/result.hpp"
#include "platform/runtime/channel.hpp"
#include "quarle_types/error.hpp"
#include "quarle_types/message.hpp"
#include "quarle_types/stream.hpp"

namespace quarle_types {

template <class T>
using Result = mivo::Result<T, QuarleError>;

class ProviderOptions {
public:
    void set(std::string key, nlohmann::json value) { values_.insert_or_assign(std::move(key), std::move(value)); }
    void set(std::string key, std::uint32_t value) { values_.insert_or_assign(std::move(key), nlohmann::json(value)); }

    // Absent when missing or not of that type: a JSON string as text; a non-negative integer
    // that fits as u32; an integer in range as i32. Fractions never count as integers.
    template <class T>
    std::optional<T> get(std::string_view key) const;

    const nlohmann::json* raw(std::string_view key) const;
    bool empty() const { return values_.empty(); }

private:
    std::map<std::string, nlohmann::json, std::less<>> values_;
};

template <>
std::optional<std::string> ProviderOptions::get<std::string>(std::string_view key) const;
template <>
std::optional<std::uint32_t> ProviderOptions::get<std::uint32_t>(std::string_view key) const;
template <>
std::optional<std::int32_t> ProviderOptions::get<std::int32_t>(std::string_view key) const;

struct CompletionRequest {
    std::string model;  // empty: the provider's default
    std::vector<Message> messages;
    std::optional<std::string> system;
    std::vector<ToolDefinition> tools;
    std::uint32_t max_tokens = 0;
    std::optional<float> temperature;
    std::vector<std::string> stop_sequences;
    ProviderOptions options;
};

struct ProviderCapabilities {
    bool streaming = true;
    bool tool_use = true;
    bool vision = true;
    bool thinking = false;
    bool system_prompt = true;
    bool prompt_caching = false;
    friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

struct OAuthToken {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;  // seconds since the epoch
};

struct Credential {
    std::string name;
    std::string value;
};

// A credential source of the embedding application, asked once per request.
class AuthProvider {
public:
    virtual ~AuthProvider() = default;
    // A description for diagnostics; never the secret.
    virtual std::string debug() const = 0;
    virtual boost::asio::awaitable<Result<Credential>> get_credentials() = 0;
    virtual boost::asio::awaitable<Result<void>> refresh() = 0;
};

namespace auth {
struct ApiKey {
    std::string key;
};
struct Bearer {
    std::string token;
};
struct OAuth {
    OAuthToken token;
};
struct Custom {
    std::shared_ptr<AuthProvider> source;
};
}  // namespace auth
using Auth = std::variant<auth::ApiKey, auth::Bearer, auth::OAuth, auth::Custom>;

namespace detail {
// Shared by the two ends of one reply's queue.
struct StreamLink {
    explicit StreamLink(std::size_t capacity) : channel(capacity) {}
    platform::runtime::Channel<StreamEvent> channel;
    std::mutex mutex;
    // Set under `mutex` (with the hook's hand-over); read without it by every send.
    std::atomic<bool> receiver_gone{false};
    std::function<void()> on_receiver_gone;
    std::atomic<std::uint64_t> bytes{0};  // of the reply's body, as the sender counted them
};
}  // namespace detail

class StreamSender;

class CompletionStream {
public:
    static constexpr std::size_t kCapacity = 256;

    // A connected pair: the provider's task keeps the sender.
    static std::pair<CompletionStream, StreamSender> open(std::size_t capacity = kCapacity);

    CompletionStream(CompletionStream&&) noexcept = default;
    CompletionStream& operator=(CompletionStream&& other) noexcept;
    CompletionStream(const CompletionStream&) = delete;
    CompletionStream& operator=(const CompletionStream&) = delete;
    ~CompletionStream();

    // The next event; nullopt once the queue is closed and drained. Cancelled when the wait is
    // cancelled through the coroutine's cancellation slot.
    boost::asio::awaitable<Result<std::optional<StreamEvent>>> next();
    // next() without waiting or a coroutine: what next() would give at once (an event, the end,
    // or why not), or nullopt when nothing is queued yet (next() then waits). It does not look
    // at the calling coroutine's cancellation: a reader that can be cancelled through its slot
    // checks that first, or waits with next(), which fails once it is.
    std::optional<Result<std::optional<StreamEvent>>> try_next();

    // How many bytes of the reply's body the provider has read so far (complete events or not).
    std::uint64_t bytes_received() const;

    // Folds the whole reply; the first Error event ends it as a Provider error.
    boost::asio::awaitable<Result<CompletionResponse>> collect();

private:
    explicit CompletionStream(std::shared_ptr<detail::StreamLink> link) : link_(std::move(link)) {}
    void drop();
    std::shared_ptr<detail::StreamLink> link_;
};

class StreamSender {
public:
    StreamSender(StreamSender&&) noexcept = default;
    StreamSender& operator=(StreamSender&& other) noexcept;
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;
    ~StreamSender();  // closes the queue

    // Waits for room; false once the receiver is gone.
    boost::asio::awaitable<bool> send(StreamEvent event);
    // Queues `event` without waiting or a coroutine: true once it is queued (it is moved from
    // then); false, leaving it as it was, when the queue is full or the receiver is gone (send
    // then waits, or fails). It does not look at the calling coroutine's cancellation: a task
    // that can be cancelled through its slot sends with send, which fails once it is.
    bool try_send(StreamEvent& event);
    // Sends an Error event with this message. (Callers pass a named string: g++ 12 mishandles
    // braced temporaries inside a co_await expression.)
    boost::asio::awaitable<bool> send_error(std::string message);
    bool receiver_gone() const;
    // Counts `n` more bytes of the reply's body read (bytes_received on the other end).
    void count_bytes(std::size_t n);
    // Runs `hook` when the receiver goes (at once if it already has); replaces an earlier hook.
    // It runs on the thread that drops the stream and must be cheap and thread-safe.
    void on_receiver_gone(std::function<void()> hook);

private:
    friend class CompletionStream;
    explicit StreamSender(std::shared_ptr<detail::StreamLink> link) : link_(std::move(link)) {}
    std::shared_ptr<detail::StreamLink> link_;
};

class Provider {
public:
    virtual ~Provider() = default;

    virtual std::string name() const = 0;
    virtual std::uint32_t context_window(std::string_view model) const = 0;
    virtual ProviderCapabilities capabilities() const = 0;
    // Returns once the reader task is started; later failures arrive as an Error event.
    virtual boost::asio::awaitable<Result<CompletionStream>> complete(CompletionRequest request) const = 0;
    // complete, then collect.
    virtual boost::asio::awaitable<Result<CompletionResponse>> complete_blocking(CompletionRequest request) const;
    // Bytes of every message's text, divided by 4 once at the end. Sends nothing.
    virtual boost::asio::awaitable<std::uint64_t> count_tokens(std::vector<Message> messages) const;
};

// The shared estimate behind count_tokens.
std::uint64_t estimate_tokens(const std::vector<Message>& messages);

}  // namespace quarle_types

#pragma once
// Outbound HTTP(S) client: libcurl's multi interface driven by one I/O thread that the client
// owns, with a coroutine API on Asio awaitables.
//
// `Client::start` checks and queues a request at once (no byte is sent before it returns);
// the returned `Transfer` then yields the response head and the body as chunks. The body is
// never buffered without bound: while the consumer lets `max_buffered_chunks` chunks pile up,
// the transfer is paused (the socket is not read, so the server meets TCP back-pressure) and it
// resumes once the consumer has taken the buffer down to half. Dropping a `Transfer`, calling `abort`, or cancelling
// an awaited call through its Asio cancellation slot aborts the transfer at once: nothing keeps
// downloading for a reader that is gone.
//
// TLS peer and host verification are always on; `ca_bundle` replaces the system trust store,
// bundle and certificate folder alike (tests trust their own CA this way). A HEAD request is
// sent without a body and its reply read without one, whatever its Content-Length says.
// Proxies come from the environment exactly as libcurl reads them (http_proxy, https_proxy,
// no_proxy), unless the client is set to connect directly. Streamed calls use HTTP/1.1. There
// is a limit for connecting and one for silence (a stalled body), never a cap on the whole
// transfer.
// Diagnostics and error texts never carry request headers or bodies, so no credential leaks.
//
// Thread safety: a `Client` is a cheap shared handle; copies may be used from any thread. A
// `Transfer` belongs to one coroutine at a time; its `AbortHandle` may be used from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mivo/result.hpp"

namespace platform::http {

struct HttpError {
    enum class Kind {
        InvalidRequest,  // the request cannot be assembled (URL, method, header name or value)
        Transport,       // no connection, TLS failure, the connection broke before the head
        Timeout,         // connecting took too long, or the body went silent
        Body,            // the body failed after the head had arrived
        TooLarge,        // read_all met more than its limit
        Cancelled,       // aborted by the caller
    };
    Kind kind = Kind::Transport;
    std::string detail;
};

// The display text of an error: the transport's own words for transport failures.
std::string error_text(const HttpError& error);

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "POST";
    std::string url;
    std::vector<Header> headers;  // sent in this order; a repeated name gives several lines
    std::string body;
};

struct ResponseHead {
    unsigned status = 0;
    std::vector<Header> headers;  // in arrival order, names as the server wrote them

    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientSettings {
    static constexpr std::chrono::milliseconds kConnectTimeout{30'000};
    static constexpr std::chrono::milliseconds kSilenceLimit{300'000};
    static constexpr std::size_t kMaxBufferedChunks = 16;

    // PEM file of the certificate authorities to trust instead of the system store.
    std::optional<std::string> ca_bundle;
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    // A transfer that receives no byte for this long (after connecting, before or during the
    // body) fails with Timeout. A transfer paused by its slow reader is not silent, nor one
    // whose request body is still going out.
    std::chrono::milliseconds silence_limit = kSilenceLimit;
    std::size_t max_buffered_chunks = kMaxBufferedChunks;
    // Connect straight to the server, whatever proxy the environment names (for servers on
    // this machine, whose traffic must never go through a proxy).
    bool direct = false;
};

namespace detail {
class Engine;
struct TransferState;
}  // namespace detail

// Aborts one transfer from any thread; does nothing once the transfer is over or gone.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const;

private:
    friend class Transfer;
    std::weak_ptr<detail::TransferState> state_;
    std::weak_ptr<detail::Engine> engine_;
};

class Transfer {
public:
    Transfer(Transfer&&) noexcept = default;
    Transfer& operator=(Transfer&& other) noexcept;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Waits for the status line and headers of the final response.
    boost::asio::awaitable<mivo::Result<ResponseHead, HttpError>> head();
    // The next piece of the body; nullopt at its end. Waits for the head first if needed.
    boost::asio::awaitable<mivo::Result<std::optional<std::string>, HttpError>> next_chunk();
    // The next piece of the body if one has arrived already, without waiting or suspending the
    // caller; nullopt otherwise. The end of the body and errors are left to next_chunk, which
    // returns the same pieces in the same order (a reader may mix the two freely).
    std::optional<std::string> try_next_chunk();
    // The rest of the body as one text; TooLarge past `limit` bytes (the transfer is aborted).
    boost::asio::awaitable<mivo::Result<std::string, HttpError>> read_all(std::size_t limit = 16u << 20);

    void abort();
    AbortHandle abort_handle() const;

private:
    friend class Client;
    Transfer(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::TransferState> state);

    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<detail::TransferState> state_;
};

class Client {
public:
    // Starts the I/O thread. Fails only when libcurl cannot be set up.
    static mivo::Result<Client, HttpError> create(ClientSettings settings = {});

    // Checks the request (method, URL with an http or https scheme, header names and values)
    // and queues it. InvalidRequest when it cannot be assembled; nothing is sent then.
    mivo::Result<Transfer, HttpError> start(Request request) const;

    // Checks a request the way start() does, without sending it.
    static mivo::Result<void, HttpError> validate(const Request& request);

    const ClientSettings& settings() const;

private:
    explicit Client(std::shared_ptr<detail::Engine> engine);
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace platform::http

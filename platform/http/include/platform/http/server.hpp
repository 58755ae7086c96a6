#pragma once
// Loopback HTTP/1.1 server (Beast) for the per-run endpoints: the local tool server, the model
// relay and the model shim. Stable interface: both external engines build on it.
//
// `Server::start` binds 127.0.0.1 on a port the system picks and is accepting before it returns.
// Each connection is served in a task of its own (on a strand of its own): requests on one
// connection are read and answered one after another (keep-alive as the client asks). The
// handler sees every request whole, including one whose body was over the server's limit or
// could not be read (`BodyState`), so it decides the answer in its own order (path before method
// before body); such a connection is closed after the answer.
//
// Anyone on the machine can reach a loopback port, so the server spends little on a client that
// has not shown it may use it: a `head_check` sees each request's head before any of its body is
// read, and a reply it gives is sent at once (the body is drained within a short limit, never
// kept, and the connection closed). A server keeps at most `max_connections`; at the limit a new
// connection pushes out the one that has waited longest for its next request (or been refused
// at its head), and when every kept one is busy the new one is closed. A connection may wait
// `idle_limit` for a request to begin, `head_limit` for the rest of its head and
// `body_time_limit` for its body; past them it is closed. Out of descriptors, the accept loop
// gives up the connection idle longest so the one waiting can be taken.
//
// A reply is either whole (`body`, sent with a Content-Length) or streamed: the handler puts a
// `BodyStream` (a bounded Channel) in the reply and feeds it from a task of its own; the server
// sends the head, then each chunk as it arrives (chunked encoding, or plain bytes under a
// Content-Length the reply names), and the final chunk once the channel is closed. A chunk marked `abort` breaks the body off: the connection is closed without
// the final chunk, so the client sees a truncated reply.
//
// The server watches the client while the handler works and while a streamed reply is sent:
// when the client goes away it cancels the request's `gone` token (a handler ends its upstream
// work on it) and closes the reply's channel, so the feeding task's next send fails. The end of
// its sending side counts as leaving (a client that half-closes after its request is not
// served); bytes of a next request sent early end the watch for that exchange.
//
// Stopping (`stop()` or dropping the handle) closes the listener and drops every connection at
// once, abandoning any request still being handled (its coroutine is cancelled through its
// cancellation slot). The handler and what it captures stay alive until the last task ends.
//
// Thread safety: the handle belongs to its owner; `stop()` may be called from any thread. The
// handler runs on the connection's strand and may be called for several connections at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mivo/result.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/channel.hpp"

namespace platform::http {

struct ServerRequest {
    enum class BodyState {
        Complete,
        TooLarge,  // over the server's body limit; `body` is empty
        Broken,    // the body could not be read (bad framing); `body` is empty
    };

    std::string method;  // as sent, e.g. "POST"
    std::string target;  // the request target, query included
    std::vector<Header> headers;
    std::string body;
    BodyState body_state = BodyState::Complete;
    // Cancelled once the client has gone before its answer was out, the exchange is over, or the
    // server stops. A copy may be kept by tasks the handler starts.
    runtime::CancellationToken gone;

    // The target without its query string.
    std::string_view path() const;
    // The query string after '?', without it; empty when there is none.
    std::string_view query() const;
    // The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct StreamChunk {
    std::string bytes;
    bool abort = false;  // break the body off here (bytes are not sent)
};
using BodyStream = runtime::Channel<StreamChunk>;

// How many chunks a streamed reply buffers before its feeder waits.
inline constexpr std::size_t kStreamChunks = 64;

struct ServerResponse {
    unsigned status = 200;
    // Content-Length, Transfer-Encoding and Connection are the server's own and are not sent.
    std::vector<Header> headers;
    std::string body;
    std::optional<BodyStream> stream;  // set: the body is streamed from it and `body` is unused
    // A streamed body of known size is sent with this Content-Length instead of chunked: the
    // feeder sends exactly that many bytes (more are cut; fewer, or an empty HEAD body, end the
    // connection after them).
    std::optional<std::uint64_t> content_length = std::nullopt;

    // A whole reply with the given Content-Type (none when empty).
    static ServerResponse text(unsigned status, std::string content_type, std::string body);
    // A streamed reply; feed the returned response's `stream`.
    static ServerResponse streamed(unsigned status, std::vector<Header> headers,
                                   std::size_t chunks = kStreamChunks);
};

using ServerHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// Sees a request's head (`body` empty) before its body is read. A reply it returns is sent in
// place of the handler's and the connection is closed; nullopt lets the request go on. Runs on
// the connection's strand and must not wait.
using HeadCheck = std::function<std::optional<ServerResponse>(const ServerRequest& head)>;

struct ServerSettings {
    static constexpr std::size_t kBodyLimit = 8u << 20;
    static constexpr std::size_t kMaxConnections = 128;
    static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds kHeadLimit = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds kBodyTimeLimit = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds kLingerLimit = std::chrono::seconds(5);

    std::size_t body_limit = kBodyLimit;  // request bodies above this many bytes are TooLarge
    std::size_t max_connections = kMaxConnections;
    std::chrono::milliseconds idle_limit = kIdleLimit;            // for a request to begin
    std::chrono::milliseconds head_limit = kHeadLimit;            // from its first byte to its body
    std::chrono::milliseconds body_time_limit = kBodyTimeLimit;   // to read its body
    std::chrono::milliseconds linger_limit = kLingerLimit;        // draining a refused request
    HeadCheck head_check;  // none: every head goes on
};

class Server {
public:
    // Binds and starts accepting on `executor` (a multi-thread run time is fine). Fails with
    // Transport and the system's error text when the port cannot be opened.
    static mivo::Result<Server, HttpError> start(boost::asio::any_io_executor executor, ServerSettings settings,
                                                 ServerHandler handler);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();  // stop()

    unsigned short port() const;
    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // Closes the listener and drops every connection; idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http

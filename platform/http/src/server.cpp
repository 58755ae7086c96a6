#include "platform/http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "ascii.hpp"
#include "platform/runtime/race.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using detail::iequals;

bool is_framing_header(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string_view ServerRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view ServerRequest::query() const {
    std::string_view t = target;
    const auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    for (const Header& h : headers)
        if (iequals(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

ServerResponse ServerResponse::text(unsigned status, std::string content_type, std::string body) {
    ServerResponse r;
    r.status = status;
    if (!content_type.empty())
        r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    return r;
}

ServerResponse ServerResponse::streamed(unsigned status, std::vector<Header> headers, std::size_t chunks) {
    ServerResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.stream.emplace(chunks);
    return r;
}

namespace {

// One accepted connection. The stream is touched only on the connection's strand; the flags are
// guarded by the server's mutex, so the accept loop can pick one to push out.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    boost::beast::tcp_stream stream;
    std::uint64_t id = 0;
    bool evictable = true;  // waiting for a request, or draining a refused one
    bool evicted = false;   // pushed out: the connection ends at its next step
    runtime::Clock::time_point idle_since = runtime::Clock::now();
};

}  // namespace

struct Server::Impl {
    Impl(asio::any_io_executor ex, ServerSettings s, ServerHandler h)
        : executor(std::move(ex)), acceptor(asio::make_strand(executor)), settings(std::move(s)),
          handler(std::move(h)) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;  // touched only by the accept loop once it runs
    const ServerSettings settings;
    ServerHandler handler;
    runtime::CancellationToken stop;
    unsigned short port = 0;

    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // guarded by mutex
    std::uint64_t next_id = 0;                                         // guarded by mutex

    // Keeps `c`, pushing out the connection idle longest when the server is full. False (and
    // `c` is not kept) when every kept connection is busy.
    bool admit(const std::shared_ptr<Connection>& c) {
        std::shared_ptr<Connection> out;
        {
            std::lock_guard lock(mutex);
            if (connections.size() >= std::max<std::size_t>(1, settings.max_connections)) {
                out = take_oldest_idle_locked();
                if (!out)
                    return false;
            }
            c->id = next_id++;
            connections.emplace(c->id, c);
        }
        if (out)
            push_out(std::move(out));
        return true;
    }

    // Pushes out the connection idle longest, if any (to free a descriptor).
    void push_out_oldest_idle() {
        std::shared_ptr<Connection> out;
        {
            std::lock_guard lock(mutex);
            out = take_oldest_idle_locked();
        }
        if (out)
            push_out(std::move(out));
    }

    // Marks `c` busy or idle; false when it was pushed out meanwhile.
    bool mark(Connection& c, bool evictable, runtime::Clock::time_point since = runtime::Clock::now()) {
        std::lock_guard lock(mutex);
        if (c.evicted)
            return false;
        c.evictable = evictable;
        c.idle_since = since;
        return true;
    }

    void forget(const Connection& c) {
        std::lock_guard lock(mutex);
        if (auto it = connections.find(c.id); it != connections.end() && it->second.get() == &c)
            connections.erase(it);
    }

private:
    std::shared_ptr<Connection> take_oldest_idle_locked() {
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if (it->second->evictable && (oldest == connections.end() || it->second->idle_since < oldest->second->idle_since))
                oldest = it;
        if (oldest == connections.end())
            return nullptr;
        std::shared_ptr<Connection> out = std::move(oldest->second);
        connections.erase(oldest);
        out->evicted = true;
        return out;
    }

    // Closing on the connection's own strand ends the read it is waiting in; if it has just
    // finished one, it finds itself evicted at its next mark().
    static void push_out(std::shared_ptr<Connection> c) {
        auto ex = c->stream.get_executor();
        asio::post(ex, [c = std::move(c)] { c->stream.close(); });
    }
};

namespace {

using Impl = Server::Impl;
using Stream = boost::beast::tcp_stream;

// Writes a streamed reply. False when the connection must end (the client left, or the body
// was broken off on purpose).
asio::awaitable<bool> write_streamed(Stream& socket, bhttp::response<bhttp::empty_body>& head, BodyStream stream,
                                     std::optional<std::uint64_t> length, const runtime::CancellationToken& gone) {
    if (length) {
        head.content_length(*length);
    } else {
        head.chunked(true);
    }
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    auto [ec, n] = co_await bhttp::async_write_header(socket, serializer, kTuple);
    (void)n;
    if (ec) {
        stream.close();
        co_return false;
    }
    if (length && *length == 0) {
        stream.close();
        co_return true;
    }
    for (;;) {
        auto next = co_await stream.receive();
        if (!next.has_value()) {
            // Closed by the feeder: the body is complete. Closed because the client left: nobody
            // is reading.
            if (length || gone.is_cancelled()) co_return false;  // short of its length: the connection cannot go on
            auto [end_ec, end_n] = co_await asio::async_write(socket, bhttp::make_chunk_last(), kTuple);
            (void)end_n;
            co_return !end_ec;
        }
        StreamChunk chunk = std::move(next).value();
        if (chunk.abort) {
            stream.close();
            co_return false;
        }
        if (chunk.bytes.empty())
            continue;  // an empty chunk would read as the end of the body
        error_code wec;
        if (length) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*length, chunk.bytes.size()));
            auto [ec_plain, n_plain] = co_await asio::async_write(socket, asio::buffer(chunk.bytes.data(), take), kTuple);
            (void)n_plain;
            wec = ec_plain;
            *length -= take;
        } else {
            auto [ec_chunk, n_chunk] = co_await asio::async_write(socket, bhttp::make_chunk(asio::buffer(chunk.bytes)), kTuple);
            (void)n_chunk;
            wec = ec_chunk;
        }
        if (wec) {
            stream.close();
            co_return false;
        }
        if (length && *length == 0) {
            stream.close();  // the whole body is out; the feeder's next send fails
            co_return true;
        }
    }
}

// Sends a reply; false when the connection must end.
asio::awaitable<bool> write_reply(Stream& socket, ServerResponse reply, unsigned version, bool keep_alive,
                                  const runtime::CancellationToken& gone) {
    bhttp::response<bhttp::string_body> whole;
    whole.version(version);
    whole.result(reply.status);
    for (const Header& h : reply.headers)
        if (!is_framing_header(h.name))
            whole.insert(h.name, h.value);
    whole.keep_alive(keep_alive);
    if (reply.stream) {
        // A client that leaves while the feeder has nothing to send is not seen by a write:
        // closing the channel wakes the wait below and fails the feeder's next send.
        runtime::CancelRegistration closer = gone.on_cancel([stream = *reply.stream]() mutable { stream.close(); });
        bhttp::response<bhttp::empty_body> head(std::move(whole.base()));
        co_return co_await write_streamed(socket, head, std::move(*reply.stream), reply.content_length, gone);
    }
    whole.body() = std::move(reply.body);
    whole.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(socket, whole, kTuple);
    (void)wn;
    co_return !wec;
}

ServerRequest request_of(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& req = parser.get();
    ServerRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& field : req)
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return out;
}

// Ends a connection whose request may still be arriving (a body over the limit, or one never
// read): stop sending, then read and drop what the client still sends for a short while, so
// closing with unread bytes does not reset the connection before the client has read the answer.
asio::awaitable<void> linger(Stream& socket, boost::beast::flat_buffer& buffer, std::chrono::milliseconds limit) {
    constexpr std::size_t kMaxDrained = 64u << 20;
    error_code ec;
    socket.expires_after(limit);
    socket.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::size_t drained = 0;
    char sink[16384];
    buffer.consume(buffer.size());
    while (!ec && drained < kMaxDrained) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        ec = rec;
        drained += n;
    }
}

// Watches the client while its request is answered: end of stream or a reset means it has gone.
// Never ends on its own; the end of the exchange cancels it.
asio::awaitable<void> watch_client(tcp::socket& socket, runtime::CancellationToken gone) {
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (!ec) {
            char byte;
            const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n > 0)
                break;  // the next request, sent early: nothing more to tell until it is read
        }
        gone.cancel();
        break;
    }
    auto parked = co_await runtime::sleep_for(std::chrono::hours(24 * 365 * 100));
    parked.ignore();
}

// The handler's answer to one request, sent; false when the connection must end.
asio::awaitable<bool> exchange(std::shared_ptr<Impl> impl, Stream& socket, ServerRequest request, unsigned version,
                               bool keep_alive) {
    const runtime::CancellationToken gone = request.gone;
    ServerResponse reply = co_await impl->handler(std::move(request));
    co_return co_await write_reply(socket, std::move(reply), version, keep_alive, gone);
}

asio::awaitable<void> serve(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> conn) {
    constexpr std::size_t kFirstRead = 4096;
    const ServerSettings& settings = impl->settings;
    Stream& socket = conn->stream;
    boost::beast::flat_buffer buffer;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request to begin.
            socket.expires_after(settings.idle_limit);
            auto [fec, fn] = co_await socket.async_read_some(buffer.prepare(kFirstRead), kTuple);
            if (fec)
                co_return;
            buffer.commit(fn);
        }
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(settings.body_limit);
        socket.expires_after(settings.head_limit);
        auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
        (void)hn;
        // A declared length over the limit is refused while the head is parsed.
        if (hec && hec != bhttp::error::body_limit)
            co_return;
        ServerRequest request = request_of(parser);
        const unsigned version = parser.get().version();
        if (!impl->mark(*conn, false))
            co_return;
        if (settings.head_check) {
            if (std::optional<ServerResponse> refused = settings.head_check(request)) {
                // The body is never read, so nothing the client sends costs memory; a refused
                // connection is the first to be pushed out.
                if (!impl->mark(*conn, true, runtime::Clock::time_point::min()))
                    co_return;
                socket.expires_after(settings.linger_limit);
                if (co_await write_reply(socket, std::move(*refused), version, false, request.gone))
                    co_await linger(socket, buffer, settings.linger_limit);
                co_return;
            }
        }
        bool keep_alive = parser.get().keep_alive();
        if (hec) {
            request.body_state = ServerRequest::BodyState::TooLarge;
            keep_alive = false;
        } else {
            socket.expires_after(settings.body_time_limit);
            auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
            (void)bn;
            if (bec == bhttp::error::body_limit) {
                request.body_state = ServerRequest::BodyState::TooLarge;
                keep_alive = false;
            } else if (bec == bhttp::error::end_of_stream || bec == asio::error::eof ||
                       bec == asio::error::connection_reset || bec == boost::beast::error::timeout ||
                       bec == asio::error::operation_aborted) {
                co_return;  // nobody left to answer
            } else if (bec) {
                request.body_state = ServerRequest::BodyState::Broken;
                keep_alive = false;
            } else {
                request.body = std::move(parser.get().body());
            }
        }
        socket.expires_never();

        const runtime::CancellationToken gone = impl->stop.child();
        request.gone = gone;
        auto outcome = co_await runtime::race(exchange(impl, socket, std::move(request), version, keep_alive),
                                              watch_client(socket.socket(), gone));
        gone.cancel();  // the exchange is over: what the handler left running may stop
        if (outcome.index() != 0 || !std::get<0>(outcome))
            co_return;
        if (!keep_alive) {
            co_await linger(socket, buffer, settings.linger_limit);
            co_return;
        }
        if (!impl->mark(*conn, true))
            co_return;
    }
}

asio::awaitable<void> connection(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> conn) {
    if (!impl->stop.is_cancelled()) {
        try {
            // Whichever ends first: the connection, or the server's stop (which abandons the
            // request in progress, its handler included).
            auto stopped = runtime::sleep_for(std::chrono::hours(24 * 365 * 100), impl->stop);
            auto outcome = co_await runtime::race(serve(impl, conn), std::move(stopped));
            if (outcome.index() == 1)
                std::get<1>(outcome).ignore();
        } catch (const std::exception&) {
            // A handler that threw, or a cancelled wait: the connection just ends.
        }
    }
    conn->stream.close();
    impl->forget(*conn);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl) {
    constexpr auto kFirstPause = std::chrono::milliseconds(5);
    constexpr auto kLongestPause = std::chrono::milliseconds(200);
    auto pause = kFirstPause;
    for (;;) {
        auto strand = asio::make_strand(impl->executor);
        auto [ec, socket] = co_await impl->acceptor.async_accept(strand, runtime::cancel_on(impl->stop, kTuple));
        if (impl->stop.is_cancelled())
            break;
        if (ec) {
            // Out of descriptors: give up the connection idle longest so the one waiting can be
            // taken. Other accept errors (a connection reset in the backlog) are passed over; a
            // growing pause keeps a persistent one from spinning.
            if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system)
                impl->push_out_oldest_idle();
            auto paused = co_await runtime::sleep_for(pause, impl->stop);
            paused.ignore();
            pause = std::min(pause * 2, kLongestPause);
            continue;
        }
        pause = kFirstPause;
        auto conn = std::make_shared<Connection>(std::move(socket));
        if (!impl->admit(conn)) {
            conn->stream.close();  // every kept connection is busy
            continue;
        }
        asio::co_spawn(strand, connection(impl, std::move(conn)), asio::detached);
    }
    error_code ignored;
    impl->acceptor.close(ignored);
}

}  // namespace

mivo::Result<Server, HttpError> Server::start(asio::any_io_executor executor, ServerSettings settings,
                                              ServerHandler handler) {
    auto impl = std::make_shared<Impl>(std::move(executor), settings, std::move(handler));
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        impl->acceptor.bind(endpoint, ec);
    if (!ec)
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    if (!ec)
        local = impl->acceptor.local_endpoint(ec);
    if (ec)
        return mivo::fail(HttpError{HttpError::Kind::Transport, ec.message()});
    impl->port = local.port();
    asio::co_spawn(impl->acceptor.get_executor(), accept_loop(impl), asio::detached);
    return Server(std::move(impl));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Server::~Server() { stop(); }

unsigned short Server::port() const { return impl_ ? impl_->port : 0; }

std::string Server::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void Server::stop() {
    if (impl_)
        impl_->stop.cancel();
}

}  // namespace platform::http

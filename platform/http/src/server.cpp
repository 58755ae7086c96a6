#include "platform/http/server.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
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

struct Server::Impl {
    Impl(asio::any_io_executor ex, ServerSettings s, ServerHandler h)
        : executor(std::move(ex)), acceptor(asio::make_strand(executor)), settings(s), handler(std::move(h)) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;  // touched only by the accept loop once it runs
    ServerSettings settings;
    ServerHandler handler;
    runtime::CancellationToken stop;
    unsigned short port = 0;
};

namespace {

using Impl = Server::Impl;

// Writes a streamed reply. False when the connection must end (the client left, or the body
// was broken off on purpose).
asio::awaitable<bool> write_streamed(tcp::socket& socket, bhttp::response<bhttp::empty_body>& head, BodyStream stream,
                                     std::optional<std::uint64_t> length) {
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
            // Closed by the feeder: the body is complete.
            if (length) co_return false;  // short of its length: the connection cannot go on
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

ServerRequest request_of(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& req = parser.get();
    ServerRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& field : req)
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return out;
}

// Ends a connection whose request may still be arriving (a body over the limit): stop sending,
// then read and drop what the client still sends, so closing with unread bytes does not reset
// the connection before the client has read the answer.
asio::awaitable<void> linger(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    constexpr std::size_t kMaxDrained = 64u << 20;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::size_t drained = 0;
    char sink[16384];
    buffer.consume(buffer.size());
    while (!ec && drained < kMaxDrained) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        ec = rec;
        drained += n;
    }
}

asio::awaitable<void> serve(std::shared_ptr<Impl> impl, tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(impl->settings.body_limit);
        auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
        (void)hn;
        // A declared length over the limit is refused while the head is parsed.
        if (hec && hec != bhttp::error::body_limit)
            co_return;
        ServerRequest request = request_of(parser);
        bool keep_alive = parser.get().keep_alive();
        if (hec) {
            request.body_state = ServerRequest::BodyState::TooLarge;
            keep_alive = false;
        } else {
            auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
            (void)bn;
            if (bec == bhttp::error::body_limit) {
                request.body_state = ServerRequest::BodyState::TooLarge;
                keep_alive = false;
            } else if (bec == bhttp::error::end_of_stream || bec == asio::error::eof ||
                       bec == asio::error::connection_reset) {
                co_return;  // nobody left to answer
            } else if (bec) {
                request.body_state = ServerRequest::BodyState::Broken;
                keep_alive = false;
            } else {
                request.body = std::move(parser.get().body());
            }
        }
        const unsigned version = parser.get().version();

        ServerResponse reply = co_await impl->handler(std::move(request));

        bhttp::response<bhttp::string_body> whole;
        whole.version(version);
        whole.result(reply.status);
        for (const Header& h : reply.headers)
            if (!is_framing_header(h.name))
                whole.insert(h.name, h.value);
        whole.keep_alive(keep_alive);
        if (reply.stream) {
            bhttp::response<bhttp::empty_body> head(std::move(whole.base()));
            if (!co_await write_streamed(socket, head, std::move(*reply.stream), reply.content_length))
                co_return;
        } else {
            whole.body() = std::move(reply.body);
            whole.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(socket, whole, kTuple);
            (void)wn;
            if (wec)
                co_return;
        }
        if (!keep_alive) {
            co_await linger(socket, buffer);
            co_return;
        }
    }
}

asio::awaitable<void> connection(std::shared_ptr<Impl> impl, tcp::socket socket) {
    if (impl->stop.is_cancelled())
        co_return;
    try {
        // Whichever ends first: the connection, or the server's stop (which abandons the request
        // in progress, its handler included).
        auto stopped = runtime::sleep_for(std::chrono::hours(24 * 365 * 100), impl->stop);
        auto outcome = co_await runtime::race(serve(impl, socket), std::move(stopped));
        if (outcome.index() == 1)
            std::get<1>(outcome).ignore();
    } catch (const std::exception&) {
        // A handler that threw, or a cancelled wait: the connection just ends.
    }
    error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl) {
    for (;;) {
        auto strand = asio::make_strand(impl->executor);
        auto [ec, socket] = co_await impl->acceptor.async_accept(strand, runtime::cancel_on(impl->stop, kTuple));
        if (impl->stop.is_cancelled())
            break;
        if (ec) {
            // Accept errors (out of descriptors, a connection reset in the backlog) are passed
            // over; a short pause keeps a persistent one from spinning.
            auto paused = co_await runtime::sleep_for(std::chrono::milliseconds(5), impl->stop);
            paused.ignore();
            continue;
        }
        asio::co_spawn(strand, connection(impl, std::move(socket)), asio::detached);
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

// ollama_http_stream and its pump: one HTTP/1.1 request on a connection of its own, answered
// with the status once the response head is in, its body then forwarded piece by piece as
// channel events until it ends, fails, the page drops the channel, or ollama_http_cancel
// names the stream.
//
// The stream is registered before anything is sent, so a cancel that arrives while the
// server is still loading its model (before the head) is not lost: it closes the connection
// and the call fails. Everything of one stream (the command's task, then the pump) runs on the
// command's strand; a cancel from another task only posts the close there.
#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/ollama_http.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::ollama {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using platform::runtime::CancellationToken;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string chunk_event(std::string_view text) {
    platform::json::JsonWriter out;
    out.begin_object().key("kind").string("chunk").key("chunk").string(text).end_object();
    return out.take();
}

std::string error_event(std::string_view message) {
    platform::json::JsonWriter out;
    out.begin_object().key("kind").string("error").key("message").string(message).end_object();
    return out.take();
}

// What the command's task hands to the pump; the cancel callback reaches it only on the strand.
struct Connection {
    explicit Connection(asio::any_io_executor executor) : socket(std::move(executor)) {
        // The body is as long as the server makes it.
        parser.body_limit(boost::none);
        // Room for a whole read: Beast reads no more than the buffer's free capacity.
        buffer.reserve(kReadBuffer);
    }
    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::array<char, kReadBuffer> piece{};
};

// The stream's hold on the registry: its entry goes when the stream ends, and only while the
// entry is still this stream's.
struct Registration {
    Registration(std::shared_ptr<OllamaStreamRegistry> registry_, std::string id_)
        : registry(std::move(registry_)), id(std::move(id_)), token(registry->register_stream(id)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { registry->unregister(id, token); }

    std::shared_ptr<OllamaStreamRegistry> registry;
    std::string id;
    CancellationToken token;
};

// Parses what the last read left in the buffer into the piece too (the server may have sent
// many small chunks at once): one event carries what one read brought, not one per chunk.
void take_buffered(Connection& connection) {
    auto& parser = connection.parser;
    while (!parser.is_done() && connection.buffer.size() > 0 && parser.get().body().size > 0) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(connection.buffer.data(), ec);
        connection.buffer.consume(used);
        if (ec || used == 0) return;  // need_more, need_buffer, or a fault the next read reports
    }
}

awaitable<void> pump(std::shared_ptr<Connection> connection, std::unique_ptr<Registration> registration,
                     platform::runtime::CancelRegistration on_cancel, agent_types::FrameSink sink) {
    (void)on_cancel;  // held: a cancel closes the connection until the pump ends
    auto& parser = connection->parser;
    const CancellationToken token = registration->token;
    platform::text::Utf8Decoder decoder;
    std::string text;
    while (!parser.is_done()) {
        parser.get().body().data = connection->piece.data();
        parser.get().body().size = connection->piece.size();
        auto [ec, read] = co_await http::async_read_some(connection->socket, connection->buffer, parser, kAwait);
        (void)read;
        // A cancel wins over whatever the read brought.
        if (token.is_cancelled()) {
            connection->close();
            co_return;
        }
        if (!ec) take_buffered(*connection);
        const std::size_t got = connection->piece.size() - parser.get().body().size;
        if (got > 0) {
            text.clear();
            decoder.feed_into(text, std::string_view(connection->piece.data(), got));
            if (!sink(chunk_event(text)).has_value()) {
                connection->close();
                co_return;
            }
        }
        if (ec && ec != http::error::need_buffer) {
            // A character the broken body left unfinished still reaches the page. The id is
            // free again before the page hears the stream ended.
            if (std::string tail = decoder.finish(); !tail.empty()) sink(chunk_event(tail)).ignore();
            registration.reset();
            sink(error_event(ec.message())).ignore();
            connection->close();
            co_return;
        }
    }
    if (std::string tail = decoder.finish(); !tail.empty()) {
        if (!sink(chunk_event(tail)).has_value()) co_return;
    }
    registration.reset();
    sink(R"({"kind":"done"})").ignore();
}

struct StreamArgs {
    std::string base_url;
    std::string path;
    std::string method;
    std::optional<std::string> body;
    std::string request_id;
};

awaitable<Reply> ollama_http_stream(AppState& app, const Args& args) {
    StreamArgs in;
    MIVO_CO_TRY(in.base_url, args.text("baseUrl"));
    MIVO_CO_TRY(in.path, args.text("path"));
    MIVO_CO_TRY(in.method, args.text("method"));
    MIVO_CO_TRY(in.body, args.optional_text("body"));
    MIVO_CO_TRY(in.request_id, args.text("requestId"));
    MIVO_CO_TRY(auto sink, args.channel("onEvent"));

    auto base = parse_loopback_base(in.base_url);
    if (!base) co_return mivo::fail(reject(base.error()));
    auto target = resolve_request_path(*base, in.path);
    if (!target) co_return mivo::fail(reject(target.error()));
    auto method = read_method(in.method);
    if (!method) co_return mivo::fail(reject(method.error()));

    // The end point is the base's, whatever the path named.
    std::string host = base->host;
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    const std::uint16_t port = base->port_or_default();

    auto registration = std::make_unique<Registration>(app.ollama_streams, in.request_id);
    const auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(executor);
    std::weak_ptr<Connection> weak = connection;
    auto on_cancel = registration->token.on_cancel([weak, executor] {
        asio::post(executor, [weak] {
            if (auto live = weak.lock()) live->close();
        });
    });
    const CancellationToken& token = registration->token;
    auto cancelled = [] { return mivo::fail(reject(IpcError::internal("Ollama stream request failed: cancelled"))); };
    // The id leaves the registry (through `registration`) before the page hears of the failure.
    auto failed = [&](std::string_view prefix, const std::string& cause) {
        connection->close();
        registration.reset();
        sink(error_event(cause)).ignore();
        return mivo::fail(reject(IpcError::internal(fmt::format("{}: {}", prefix, cause))));
    };

    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
    if (token.is_cancelled()) co_return cancelled();
    if (resolve_ec) co_return failed("Ollama stream connection failed", resolve_ec.message());
    auto [connect_ec, endpoint] = co_await asio::async_connect(connection->socket, endpoints, kAwait);
    (void)endpoint;
    if (token.is_cancelled()) {
        connection->close();
        co_return cancelled();
    }
    if (connect_ec) co_return failed("Ollama stream connection failed", connect_ec.message());

    http::request<http::string_body> request;
    try {
        const std::string href = target->href(false);
        const auto path_at = href.find('/', target->scheme.size() + 3);
        request.method_string(*method);
        request.target(path_at == std::string::npos ? std::string("/") : href.substr(path_at));
        request.version(11);
        request.set(http::field::host, fmt::format("{}:{}", base->host, port));
        request.set(http::field::content_type, "application/json");
        request.body() = in.body.value_or(std::string());
        request.content_length(request.body().size());
    } catch (const std::exception& e) {
        co_return failed("Ollama stream request build failed", e.what());
    }
    auto [write_ec, written] = co_await http::async_write(connection->socket, request, kAwait);
    (void)written;
    if (token.is_cancelled()) {
        connection->close();
        co_return cancelled();
    }
    if (write_ec) co_return failed("Ollama stream request failed", write_ec.message());
    auto [head_ec, head_read] = co_await http::async_read_header(connection->socket, connection->buffer,
                                                                 connection->parser, kAwait);
    (void)head_read;
    if (token.is_cancelled()) {
        connection->close();
        co_return cancelled();
    }
    if (head_ec) co_return failed("Ollama stream request failed", head_ec.message());

    const unsigned status = connection->parser.get().result_int();
    platform::runtime::spawn(executor, pump(std::move(connection), std::move(registration), std::move(on_cancel), std::move(sink)),
                             "ollama stream");
    co_return std::to_string(status);
}

}  // namespace

void add_ollama_stream_commands(Dispatcher& d) { d.add("ollama_http_stream", ollama_http_stream); }

}  // namespace desktop::ollama

/*
 * Serves scripted or default MCP replies over hand-written HTTP/1.1, so that a test controls each
 * write and can break the framing on purpose. The listener passes every connection to
 * `Impl::serve`, which reads one request, records it, asks the handler, falls back to
 * `default_reply`, and then writes head, pieces and ending. Recording comes before the handler and
 * any delay, so a test can wait for a request whose reply is still held back. The server and the
 * test's threads share the handler, the recorded requests and the count of departed clients, all
 * under one mutex.
 */
#include "mivo_testing/fake_mcp_http_server.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "mivo_testing/temp_dir.hpp"
#include "loopback_listener.hpp"

namespace mivo_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

McpHttpReply McpHttpReply::json(unsigned status, std::string body) {
    McpHttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.pieces = {{std::move(body)}};
    // With `chunked` off, `serve` announces the summed size of the pieces as Content-Length.
    reply.chunked = false;
    return reply;
}

McpHttpReply McpHttpReply::stream(std::vector<std::string> texts) {
    McpHttpReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    // Status 200 and chunked framing stay at their defaults. Each text is a piece of its own, so
    // it is written separately and can be given its own `after_requests` or split.
    for (std::string& text : texts)
        reply.pieces.push_back({std::move(text)});
    return reply;
}

McpHttpReply McpHttpReply::empty(unsigned status) {
    McpHttpReply reply;
    reply.status = status;
    // No pieces and no chunking make `serve` send "Content-Length: 0".
    reply.chunked = false;
    return reply;
}

// Parsing with exceptions off yields a discarded value for bad input, which fails `is_object()`,
// so callers can test the result instead of catching.
json body_json(const RecordedRequest& request) { return json::parse(request.body, nullptr, false); }

struct FakeMcpHttpServer::Impl {
    // Set before the listener starts and not changed afterwards, so it is read without the mutex.
    Options options;
    std::optional<loopback::Listener> listener;

    // Guards `handler`, `requests` and `clients_gone`. `changed` is notified when either of the
    // last two grows, and each waiter checks its own condition again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    std::vector<RecordedRequest> requests;
    std::size_t clients_gone = 0;

    McpHttpReply result_reply(const json& id, const json& result) const {
        const std::string text = json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
        if (options.style == Style::Json)
            return McpHttpReply::json(200, text);
        // `dump()` without an indent puts no line feed in the text, so the whole message fits on
        // one "data:" line; the blank line ends the event.
        return McpHttpReply::stream({"event: message\ndata: " + text + "\n\n"});
    }

    McpHttpReply default_reply(const RecordedRequest& request) const {
        if (request.method == "DELETE")
            return McpHttpReply::empty(200);
        if (request.method != "POST")
            return McpHttpReply::empty(405);
        const json message = body_json(request);
        // Covers text that does not parse as well as valid JSON of another kind, such as an array.
        if (!message.is_object())
            return McpHttpReply::json(400, R"({"error":"not JSON"})");
        if (!message.contains("method") || !message.contains("id"))
            return McpHttpReply::empty(202);  // a notification, or an answer to our ping
        const json& id = message["id"];
        // A method that is not a string becomes "", matches no branch below and ends as "method
        // not found".
        const std::string method = message["method"].is_string() ? message["method"].get<std::string>() : "";
        const json params = message.value("params", json::object());
        if (method == "initialize") {
            McpHttpReply reply = result_reply(id, {{"protocolVersion", "2025-06-18"},
                                                   {"capabilities", {{"tools", json::object()}}},
                                                   {"serverInfo", {{"name", "fake-http"}, {"version", "1.0.0"}}}});
            if (!options.session_id.empty())
                reply.headers.emplace_back("Mcp-Session-Id", options.session_id);
            return reply;
        }
        if (method == "ping")
            return result_reply(id, json::object());
        if (method == "tools/list") {
            json tool = {{"name", "echo"},
                         {"description", "Echoes its text."},
                         {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}};
            return result_reply(id, {{"tools", json::array({tool})}});
        }
        if (method == "tools/call") {
            const std::string text = params.value("arguments", json::object()).value("text", "");
            return result_reply(id, {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}});
        }
        // A JSON-RPC error still travels with HTTP status 200, and as a JSON body even when the
        // style is EventStream.
        const std::string error =
            json{{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", "method not found"}}}}.dump();
        return McpHttpReply::json(200, error);
    }

    // Every call in `serve` is followed by the end of that connection, so one connection counts at
    // most once.
    void client_gone() {
        std::lock_guard lock(mutex);
        ++clients_gone;
        changed.notify_all();
    }

    template <class Stream>
    static asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
        return loopback::write(stream, bytes);
    }

    template <class Stream>
    static asio::awaitable<bool> write_body(Stream& stream, std::string_view data, bool chunked) {
        // In chunked framing a chunk of size zero ends the body, so an empty piece must write
        // nothing. It can still serve as a pure wait through `after_requests`.
        if (data.empty())
            co_return true;
        if (!chunked)
            co_return co_await write(stream, data);
        // The size is in hexadecimal: 26 bytes are framed as "1a", CRLF, the data, CRLF. The chunk
        // goes out in one write.
        std::string framed = fmt::format("{:x}\r\n", data.size());
        framed.append(data);
        framed.append("\r\n");
        co_return co_await write(stream, framed);
    }

    // Polls every 2 ms instead of waiting on `changed`, which would block the server's thread and
    // keep the awaited requests from being read. The request being served is already recorded, so
    // a count of 1 passes at once and 2 waits for another. After 60 seconds it returns anyway and
    // the piece is written.
    asio::awaitable<void> wait_for_requests(std::size_t count) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                // The lock ends with this block; it must not be held across the `co_await` below,
                // or other connections and the test's threads would be stuck on it.
                std::lock_guard lock(mutex);
                if (requests.size() >= count)
                    co_return;
            }
            if (std::chrono::steady_clock::now() > give_up)
                co_return;
            poll.expires_after(std::chrono::milliseconds(2));
            co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        // Allows bodies up to 64 MiB, well above Beast's default for requests, so large messages
        // reach the test.
        parser.body_limit(64u << 20);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // A request that fails to arrive whole is neither recorded nor counted as a departed
        // client.
        if (ec)
            co_return;
        RecordedRequest recorded;
        const auto& req = parser.get();
        recorded.method = std::string(req.method_string());
        recorded.target = std::string(req.target());
        for (const auto& field : req)
            recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        recorded.body = req.body();

        std::optional<McpHttpReply> scripted;
        Handler current;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            // The index is the request's place in `requests`, starting at 0, and is taken under
            // the same lock as the insertion so that the two agree.
            index = requests.size();
            requests.push_back(recorded);
            current = handler;
            changed.notify_all();
        }
        // The handler runs from a copy with the mutex released, so it may call `requests()` or
        // `set_handler()` without a deadlock. It runs on the server's thread, so a handler that
        // blocks holds up other connections as well.
        if (current)
            scripted = current(recorded, index);
        McpHttpReply reply = scripted ? std::move(*scripted) : default_reply(recorded);

        if (reply.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::size_t length = 0;
        for (const auto& piece : reply.pieces)
            length += piece.bytes.size();
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                       std::string_view(bhttp::obsolete_reason(bhttp::status(reply.status))));
        for (const auto& [name, value] : reply.headers)
            head += fmt::format("{}: {}\r\n", name, value);
        // The framing header is added here from `chunked`, so a scripted reply need not list it
        // among its headers.
        head += reply.chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", length);
        head += "Connection: close\r\n\r\n";
        if (!co_await write(stream, head)) {
            client_gone();
            co_return;
        }
        for (const auto& piece : reply.pieces) {
            if (piece.after_requests > 0)
                co_await wait_for_requests(piece.after_requests);
            if (reply.split_every_byte) {
                // With chunked framing each byte becomes a chunk of its own: "x" is sent as "1",
                // CRLF, "x", CRLF.
                for (std::size_t i = 0; i < piece.bytes.size(); ++i) {
                    if (!co_await write_body(stream, std::string_view(piece.bytes).substr(i, 1), reply.chunked)) {
                        client_gone();
                        co_return;
                    }
                }
            } else if (!co_await write_body(stream, piece.bytes, reply.chunked)) {
                client_gone();
                co_return;
            }
        }
        switch (reply.ending) {
        case McpHttpReply::Ending::Complete:
            // This zero-size chunk is what marks a chunked body as finished. The other endings
            // leave it out, which lets the client tell that the body broke off.
            if (reply.chunked)
                co_await write(stream, "0\r\n\r\n");
            break;
        case McpHttpReply::Ending::CloseEarly:
            break;
        case McpHttpReply::Ending::Stall: {
            char scratch[256];
            for (;;) {
                // Reads only to notice the client leaving: incoming bytes are dropped, and an
                // error or end of stream ends the stall.
                auto [rec, got] =
                    co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
                if (rec)
                    break;
            }
            client_gone();
            break;
        }
        }
        error_code ignored;
        // Closes the sending side of the TCP socket beneath either kind of stream. The error is
        // ignored because the client may already have gone.
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
    }
};

FakeMcpHttpServer::FakeMcpHttpServer() : FakeMcpHttpServer(Options{}) {}

FakeMcpHttpServer::FakeMcpHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->listener.emplace(impl_->options.transport == Transport::Tls, "mivo-fake-mcp");
    // Started last, since connections may arrive from here on and `serve` reads the options. The
    // callbacks hold a bare pointer to `Impl`, which stays valid because the destructor stops the
    // listener first.
    impl_->listener->start([impl = impl_.get()](tcp::socket& stream) { return impl->serve(stream); },
                           [impl = impl_.get()](loopback::TlsStream& stream) { return impl->serve(stream); });
}

FakeMcpHttpServer::~FakeMcpHttpServer() {
    // Must come before `impl_` is destroyed, as connections still being served use its mutex and
    // lists.
    impl_->listener->stop();
}

void FakeMcpHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Requests already recorded keep the handler they copied; the new one applies from the next
    // request on.
    impl_->handler = std::move(handler);
}

std::string FakeMcpHttpServer::url() const {
    return fmt::format("{}://127.0.0.1:{}/mcp", impl_->options.transport == Transport::Tls ? "https" : "http",
                       impl_->listener->port());
}

unsigned short FakeMcpHttpServer::port() const { return impl_->listener->port(); }

std::string FakeMcpHttpServer::ca_bundle() const { return impl_->listener->ca_path(); }

std::vector<RecordedRequest> FakeMcpHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool FakeMcpHttpServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns true at once when the count has already been reached, so a request that came before
    // the call is not missed; false means the timeout passed first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeMcpHttpServer::wait_clients_gone(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->clients_gone >= count; });
}

McpHttpReply FakeMcpHttpServer::result_reply(const json& id, const json& result) const {
    return impl_->result_reply(id, result);
}

}  // namespace mivo_testing

/*
 * Serves scripted replies over loopback: the constructor gives the listener one `serve` template
 * for both plain and TLS streams. For each connection `serve` reads a request, records it, takes
 * the next queued reply and writes head, pieces, endless texts and ending in that order. The
 * connections share the listener's one I/O thread while tests call in from others, so `mutex`
 * guards the queue, the records and the count of lost clients. `changed` is signalled when a
 * request is recorded or a client is lost, and the wait functions sleep on it. Replies have to be
 * pushed before the request that should get them arrives.
 */
#include "mivo_testing/fake_model_server.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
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

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first because this form of std::equal reads as many characters from `b`
    // as `a` has. The casts are needed since std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return v;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            out.push_back(v);
    return out;
}

// Status, event-stream header and clean ending come from the member defaults.
ScriptedReply ScriptedReply::stream(std::vector<std::string> pieces) {
    ScriptedReply reply;
    reply.pieces = std::move(pieces);
    return reply;
}

ScriptedReply ScriptedReply::text(unsigned status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
    ScriptedReply reply;
    reply.status = status;
    // Replaces the default event-stream header. The caller's headers are appended, so a
    // Content-Type among them goes out as a second line.
    reply.headers = {{"Content-Type", "text/plain"}};
    for (auto& h : headers)
        reply.headers.push_back(std::move(h));
    reply.pieces = {std::move(body)};
    return reply;
}

struct FakeModelServer::Impl {
    Options options;
    std::optional<loopback::Listener> listener;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<ScriptedReply> replies;
    std::vector<RecordedRequest> requests;
    // Counts failed writes of the head or a chunk, and stalls that ended.
    std::size_t clients_gone = 0;
    // Atomic because `write_chunk` adds to it without the mutex while tests read it.
    std::atomic<std::size_t> body_bytes{0};

    // Takes the mutex itself, so the caller must not hold it. `serve` finishes after calling it,
    // so a connection counts at most once.
    void client_gone() {
        std::lock_guard lock(mutex);
        ++clients_gone;
        changed.notify_all();
    }

    template <class Stream>
    static asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
        return loopback::write(stream, bytes);
    }

    // Frames the data as one chunk with its size in hex: 26 bytes go out as "1a\r\n", the data,
    // "\r\n". Empty data is skipped, because a chunk of size zero would end the body.
    template <class Stream>
    asio::awaitable<bool> write_chunk(Stream& stream, std::string_view data) {
        if (data.empty())
            co_return true;
        std::string framed = fmt::format("{:x}\r\n", data.size());
        framed.append(data);
        framed.append("\r\n");
        bool ok = co_await write(stream, framed);
        // A chunk whose write fails adds nothing, even if part of it went out.
        if (ok)
            body_bytes += data.size();
        co_return ok;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(options.body_limit);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // An oversized request is answered before anything is recorded, so it uses up no scripted
        // reply.
        if (ec == bhttp::error::body_limit) {
            co_await write(stream, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            co_return;
        }
        // A connection that ends before a whole request arrived is neither recorded nor counted as
        // a lost client.
        if (ec)
            co_return;
        RecordedRequest recorded;
        const auto& req = parser.get();
        recorded.method = std::string(req.method_string());
        recorded.target = std::string(req.target());
        for (const auto& field : req)
            recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        recorded.body = req.body();

        ScriptedReply reply;
        {
            // Recording and taking a reply share one lock, so the first recorded request gets the
            // first reply, and so on. The lock ends before the next co_await; held across a
            // suspension, it would block tests and other connections.
            std::lock_guard lock(mutex);
            requests.push_back(std::move(recorded));
            if (replies.empty()) {
                reply = ScriptedReply::text(500, "no scripted reply");
            } else {
                reply = std::move(replies.front());
                replies.pop_front();
            }
            changed.notify_all();
        }

        // The request is already recorded here, so a test can use `wait_requests` to know the
        // client is waiting and then release the hold. Polling with a timer keeps the I/O thread
        // free; a blocking wait on the future would stop every other connection.
        if (reply.hold.valid()) {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (reply.hold.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                poll.expires_after(std::chrono::milliseconds(2));
                co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        // Silence overrides the rest of the script: pieces and endless texts are dropped and the
        // ending becomes a stall, whatever was set.
        if (reply.status == 0) {
            reply.ending = ScriptedReply::Ending::Stall;
            reply.pieces.clear();
            reply.endless = nullptr;
        } else {
            std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                           std::string_view(bhttp::obsolete_reason(bhttp::status(reply.status))));
            for (const auto& [name, value] : reply.headers)
                head += fmt::format("{}: {}\r\n", name, value);
            head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            if (!co_await write(stream, head)) {
                client_gone();
                co_return;
            }
        }
        for (const std::string& piece : reply.pieces) {
            if (reply.split_every_byte) {
                // The piece "ab" goes out as "1\r\na\r\n" and then "1\r\nb\r\n", which tests a
                // client whose lines or characters arrive cut apart.
                for (std::size_t i = 0; i < piece.size(); ++i) {
                    if (!co_await write_chunk(stream, std::string_view(piece).substr(i, 1))) {
                        client_gone();
                        co_return;
                    }
                }
            } else if (!co_await write_chunk(stream, piece)) {
                client_gone();
                co_return;
            }
        }
        if (reply.endless) {
            for (std::size_t i = 0;; ++i) {
                // Runs on the I/O thread, so a slow callback delays all connections. An empty text
                // ends the loop and leads on to the scripted ending.
                std::string piece = reply.endless(i);
                if (piece.empty())
                    break;
                if (!co_await write_chunk(stream, piece)) {
                    client_gone();
                    co_return;
                }
            }
        }
        switch (reply.ending) {
            case ScriptedReply::Ending::Complete:
                // The result is ignored: a client that leaves at this point is not counted as
                // gone.
                co_await write(stream, "0\r\n\r\n");
                break;
            case ScriptedReply::Ending::CloseEarly:
                break;
            case ScriptedReply::Ending::Stall: {
                // Reading is how the client's leaving is noticed. Whatever it still sends is
                // thrown away until the read fails or reaches end of file.
                char scratch[256];
                for (;;) {
                    auto [rec, got] =
                        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
                    if (rec)
                        break;
                }
                client_gone();
                break;
            }
        }
        // Give the client its end of file: shut the sending side, then let the socket go.
        error_code ignored;
        // Errors are ignored because the client may have closed the connection already.
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
    }
};

FakeModelServer::FakeModelServer() : FakeModelServer(Options{}) {}

FakeModelServer::FakeModelServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->listener.emplace(impl_->options.transport == Transport::Tls, "mivo-fake-server");
    // The raw pointer stays good because the destructor stops the listener before `impl_` is
    // released.
    impl_->listener->start([impl = impl_.get()](tcp::socket& stream) { return impl->serve(stream); },
                           [impl = impl_.get()](loopback::TlsStream& stream) { return impl->serve(stream); });
}

FakeModelServer::~FakeModelServer() {
    // Joins the I/O thread while the shared state still exists. `listener` is declared before the
    // mutex and the queues, so plain member destruction would remove those first, under running
    // connections.
    impl_->listener->stop();
}

std::string FakeModelServer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->options.transport == Transport::Tls ? "https" : "http",
                       impl_->listener->port());
}

unsigned short FakeModelServer::port() const { return impl_->listener->port(); }

std::string FakeModelServer::ca_bundle() const { return impl_->listener->ca_path(); }

// Signals nothing, as no connection waits for a reply: one that finds the queue empty answers 500
// at once.
void FakeModelServer::push(ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy, so the caller can walk it while more requests are recorded.
    return impl_->requests;
}

std::size_t FakeModelServer::body_bytes_sent() const { return impl_->body_bytes.load(); }

bool FakeModelServer::wait_clients_gone(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is checked before sleeping, so a count already reached returns true at once.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->clients_gone >= count; });
}

bool FakeModelServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// Data is inserted as it stands: a newline inside it starts a line without the "data: " prefix.
std::string sse_event(std::string_view name, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

std::string sse_data(std::string_view data) { return fmt::format("data: {}\n\n", data); }

namespace {
// Each "\n" is replaced on its own: "a\n\n" becomes "a\r\n\r\n" or "a\r\r". A "\r" already in the
// text stays, so "\r\n" would turn into "\r\r\n" with the first.
std::string replace_lf(std::string_view text, std::string_view with) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n')
            out.append(with);
        else
            out.push_back(c);
    }
    return out;
}
}  // namespace

std::string with_crlf(std::string_view text) { return replace_lf(text, "\r\n"); }
std::string with_cr(std::string_view text) { return replace_lf(text, "\r"); }

}  // namespace mivo_testing

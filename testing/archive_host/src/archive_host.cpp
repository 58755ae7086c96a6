/*
 * Answers HTTP requests on loopback from a table of scripted replies. A test fills the table
 * through put() and serve(); the listener then hands each accepted stream to the coroutine
 * Impl::serve(), which reads one request, logs it, copies the matching reply and plays it out with
 * its scripted fault. The table, the logs and the count of lost clients are shared between the
 * test's threads and the server, so one mutex guards them.
 */
#include "mivo_testing/archive_host.hpp"

#include <map>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "loopback_listener.hpp"

namespace mivo_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

ArchiveReply ArchiveReply::archive(std::string bytes) {
    ArchiveReply reply;
    reply.headers = {{"Content-Type", "application/x-gzip"}};
    reply.body = std::move(bytes);
    return reply;
}

ArchiveReply ArchiveReply::status_only(unsigned status) {
    ArchiveReply reply;
    reply.status = status;
    reply.body = fmt::format("status {}", status);
    return reply;
}

// The body stays empty, so the reply announces "Content-Length: 0".
ArchiveReply ArchiveReply::redirect(std::string location) {
    ArchiveReply reply;
    reply.status = 302;
    reply.headers = {{"Location", std::move(location)}};
    return reply;
}

struct ArchiveHost::Impl {
    std::optional<loopback::Listener> listener;
    mutable std::mutex mutex;
    std::map<std::string, ArchiveReply> replies;
    std::vector<std::string> targets;
    std::vector<std::string> user_agents;
    std::size_t gone = 0;

    void client_gone() {
        std::lock_guard lock(mutex);
        ++gone;
    }

    // False as soon as a write fails. The closing zero-length chunk is left to serve(), which
    // sends it only for a Complete ending, so a cut chunked body stays recognizably unfinished.
    // Chunk sizes are hexadecimal: 70000 bytes go out as chunks of 10000 and 1170.
    template <class Stream>
    asio::awaitable<bool> body(Stream& stream, std::string_view data, bool chunked) {
        if (data.empty()) co_return true;
        if (!chunked) co_return co_await loopback::write(stream, data);
        // 64 KiB chunks, as a server streaming an archive would send them.
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            const std::string_view piece = data.substr(at, 65536);
            std::string framed = fmt::format("{:x}\r\n", piece.size());
            framed.append(piece);
            framed.append("\r\n");
            if (!co_await loopback::write(stream, framed)) co_return false;
        }
        co_return true;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        bhttp::request_parser<bhttp::empty_body> parser;
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        // A connection that ends before a whole request header has arrived is neither logged nor
        // counted in `gone`.
        if (ec) co_return;
        const std::string target(parser.get().target());
        std::optional<ArchiveReply> found;
        {
            // Both logs grow under one lock, so equal indexes belong to the same request, and they
            // grow before the reply goes out: a client that has its answer finds its target in
            // targets(). The reply is copied so that the lock is released before the next co_await
            // and a test may replace the entry meanwhile.
            std::lock_guard lock(mutex);
            targets.push_back(target);
            user_agents.emplace_back(parser.get()[bhttp::field::user_agent]);
            if (auto it = replies.find(target); it != replies.end()) found = it->second;
        }
        ArchiveReply reply = found ? std::move(*found) : ArchiveReply::status_only(404);
        const std::string_view all = reply.body;
        // Only the bytes sent are limited, not the announced length: a 10-byte body with
        // sent_bytes = 4 still announces 10 unless content_length overrides it.
        const std::string_view sent = all.substr(0, std::min(all.size(), reply.sent_bytes));
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                       std::string_view(bhttp::obsolete_reason(bhttp::status(reply.status))));
        for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
        if (reply.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(all.size()));
        head += "Connection: close\r\n\r\n";
        if (!co_await loopback::write(stream, head) || !co_await body(stream, sent, reply.chunked)) {
            client_gone();
            co_return;
        }
        if (reply.ending == ArchiveReply::Ending::Complete && reply.chunked) co_await loopback::write(stream, "0\r\n\r\n");
        if (reply.ending == ArchiveReply::Ending::Stall) {
            char scratch[256];
            // Nothing more is written, so only a failing read can reveal that the client has left;
            // whatever it still sends is discarded.
            for (;;) {
                auto [rec, got] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
                if (rec) break;
            }
            client_gone();
        }
        boost::system::error_code ignored;
        // For a Cut this is what the client sees as the early end of the stream. The error is
        // ignored because the client may already be gone.
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
    }
};

ArchiveHost::ArchiveHost(bool tls) : impl_(std::make_unique<Impl>()) {
    impl_->listener.emplace(tls, "mivo-archive-host");
    // The handlers hold a raw Impl pointer, so the destructor calls stop() while Impl still
    // exists.
    impl_->listener->start([impl = impl_.get()](tcp::socket& s) { return impl->serve(s); },
                           [impl = impl_.get()](loopback::TlsStream& s) { return impl->serve(s); });
}

ArchiveHost::~ArchiveHost() { impl_->listener->stop(); }

void ArchiveHost::put(std::string_view owner, std::string_view repo, std::string_view ref, std::string bytes) {
    // Targets are compared as exact strings with no unescaping: a ref requested as "a%2Fb" must be
    // put as "a%2Fb".
    serve(fmt::format("/{}/{}/tar.gz/{}", owner, repo, ref), ArchiveReply::archive(std::move(bytes)));
}

void ArchiveHost::serve(std::string target, ArchiveReply reply) {
    std::lock_guard lock(impl_->mutex);
    // A second reply for the same target replaces the first; a request already being answered
    // keeps its own copy.
    impl_->replies.insert_or_assign(std::move(target), std::move(reply));
}

std::string ArchiveHost::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->listener->tls() ? "https" : "http", impl_->listener->port());
}

const std::string& ArchiveHost::ca_bundle() const { return impl_->listener->ca_path(); }

std::vector<std::string> ArchiveHost::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

std::vector<std::string> ArchiveHost::user_agents() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->user_agents;
}

std::size_t ArchiveHost::clients_gone() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->gone;
}

}  // namespace mivo_testing

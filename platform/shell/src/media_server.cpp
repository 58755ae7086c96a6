#include "platform/shell/media_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/http/route_token.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/assets.hpp"

namespace platform::shell {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::size_t kPiece = 256u << 10;  // bytes read and sent at a time
// With pieces of 256 KiB this lets about 1 MiB wait in memory for one answer.
constexpr std::size_t kPiecesAhead = 4;      // what one answer buffers before it waits

http::ServerResponse plain(unsigned status, std::string text) {
    return http::ServerResponse::text(status, "text/plain; charset=utf-8", std::move(text));
}

// Sends `length` bytes of `fd` from `start`, then closes it.
asio::awaitable<void> feed(int fd, std::uint64_t start, std::uint64_t length, http::BodyStream stream) {
    while (length > 0) {
        // The last piece is cut to what remains: a length of 300000 is read as 262144 and then
        // 37856 bytes.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)), '\0');
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(start));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shrank or failed: the answer ends short and its connection with it
        // A short read must shrink the piece, or the zero filling after the bytes read would be
        // sent as content.
        piece.resize(static_cast<std::size_t>(n));
        start += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
        http::StreamChunk chunk{std::move(piece)};
        auto sent = co_await stream.send(std::move(chunk));
        if (!sent.has_value()) {
            sent.ignore();
            break;  // the player left
        }
    }
    ::close(fd);
    stream.close();
}

}  // namespace

struct MediaServer::Impl {
    const asset_files::Scope& scope;
    http::RouteToken token = http::RouteToken::generate();
    std::string host;  // "127.0.0.1:{port}"
    std::string base;
    // Requests can arrive on the server's thread before start has written host and base; both
    // strings are left unread there until this flag is seen set.
    std::atomic<bool> ready{false};  // host and base are set: the server knows its own port
    // The run time outlives the server: its handler's tasks end before the threads do.
    platform::runtime::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    std::optional<http::Server> server;

    explicit Impl(const asset_files::Scope& s) : scope(s) {}
    ~Impl() {
        if (server) server->stop();
    }

    // The answer to a request that may not go on, from its head alone.
    std::optional<http::ServerResponse> refusal(const http::ServerRequest& head) const {
        // ready is tested first because host may still be being written. The match is exact, so
        // "localhost:{port}" gets 403 just as a wrong port does.
        if (!ready.load(std::memory_order_acquire) || head.header("Host") != std::optional<std::string_view>(host))
            return plain(403, "refused");
        if (!http::route_rest(head.path(), "/m/", token) || !head.query().empty()) return plain(404, "not found");
        return std::nullopt;
    }

    asio::awaitable<http::ServerResponse> answer(http::ServerRequest request) const {
        // The same test as the server's head_check, repeated so that the path below is known to
        // carry the token.
        if (auto refused = refusal(request)) co_return std::move(*refused);
        auto rest = http::route_rest(request.path(), "/m/", token);
        const bool head = request.method == "HEAD";
        if (!head && request.method != "GET") {
            http::ServerResponse refused = plain(405, "only GET and HEAD");
            refused.headers.push_back({"Allow", "GET, HEAD"});
            co_return refused;
        }
        auto file = asset_files::file_of_path(*rest);
        if (!file || !scope.contains(*file)) co_return plain(403, "refused");
        auto opened = asset_files::open_regular(*file);
        if (!opened.has_value()) co_return plain(404, "not found");
        // From here the descriptor belongs to this coroutine: the 416 and HEAD branches close it,
        // and otherwise feed does.
        const int fd = opened->fd;
        const std::uint64_t size = opened->size;

        std::vector<http::Header> headers = {{"Content-Type", std::string(mime_for(*file))},
                                             {"Accept-Ranges", "bytes"},
                                             {"Cache-Control", "no-store"},
                                             {"X-Content-Type-Options", "nosniff"}};
        asset_files::Range range{0, size};
        unsigned status = 200;
        if (auto asked = request.header("Range")) {
            auto parsed = asset_files::parse_range(*asked, size, std::numeric_limits<std::uint64_t>::max());
            if (!parsed) {
                ::close(fd);
                http::ServerResponse unmet = plain(416, "range not satisfiable");
                unmet.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
                co_return unmet;
            }
            range = *parsed;
            status = 206;
            // The last position is inclusive: start 100 and length 50 of 1000 bytes give "bytes
            // 100-149/1000".
            headers.push_back({"Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.start + range.length - 1) + "/" +
                                                    std::to_string(size)});
        }
        http::ServerResponse reply = http::ServerResponse::streamed(status, std::move(headers), kPiecesAhead);
        // Set before the HEAD branch, so HEAD reports the length a GET would send although its
        // stream is closed empty.
        reply.content_length = range.length;
        if (head) {
            ::close(fd);
            reply.stream->close();
            co_return reply;
        }
        // feed gets its own copy of the stream handle and now owns fd; the reply is returned
        // without waiting for the file to be read.
        asio::co_spawn(co_await asio::this_coro::executor, feed(fd, range.start, range.length, *reply.stream),
                       asio::detached);
        co_return reply;
    }
};

mivo::Result<std::unique_ptr<MediaServer>, std::string> MediaServer::start(const asset_files::Scope& scope) {
    auto impl = std::make_unique<Impl>(scope);
    // Stays valid when the unique_ptr is moved into the MediaServer below, as the Impl itself does
    // not move.
    const Impl* self = impl.get();
    auto handler = [self](http::ServerRequest request) { return self->answer(std::move(request)); };
    http::ServerSettings settings;
    // A stranger without the token costs no more than its head.
    settings.head_check = [self](const http::ServerRequest& head) { return self->refusal(head); };
    auto server = http::Server::start(impl->runtime.executor(), settings, std::move(handler));
    if (!server.has_value()) return mivo::fail(http::error_text(server.error()));
    // The port is known only once the server has started, which is why requests can come in before
    // this string exists.
    impl->host = "127.0.0.1:" + std::to_string(server->port());
    impl->base = server->base_url() + "/m/" + impl->token.text();
    // Release pairs with the acquire in refusal: a thread that sees true also sees host and base
    // complete.
    impl->ready.store(true, std::memory_order_release);
    impl->server.emplace(std::move(server).value());
    return std::make_unique<MediaServer>(std::move(impl));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaServer::~MediaServer() = default;

const std::string& MediaServer::base() const { return impl_->base; }
std::string MediaServer::origin() const { return "http://" + impl_->host; }

}  // namespace platform::shell

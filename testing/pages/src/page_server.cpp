/*
 * Answers HTTP requests from a map of pages that tests may change while it runs. One coroutine
 * accepts connections and starts another for each, all on a single thread; each looks its page up
 * through `page_for`, which also records the target. `mutex` guards the map and the targets, the
 * only state shared with the calling threads.
 */
#include "mivo_testing/page_server.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace mivo_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct PageServer::Impl {
    asio::io_context io;
    // Bound and listening on construction, so the port is known before the thread starts.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, Page, std::less<>> pages;
    std::vector<std::string> targets;

    // Records the target before the lookup, so requests answered 404 are listed too. For "/a?x=1"
    // the key is "/a"; without a "?" the whole target is used. The page is returned as a copy, so
    // `serve` can wait and write without the lock.
    std::optional<Page> page_for(std::string target) {
        std::lock_guard lock(mutex);
        targets.push_back(target);
        const std::string path = target.substr(0, target.find('?'));
        auto it = pages.find(path);
        if (it == pages.end())
            return std::nullopt;
        return it->second;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // Kept across requests, since a read may already take in bytes of the next one.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> request;
            auto [read_error, read] = co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
            if (read_error)
                co_return;
            std::optional<Page> page = page_for(std::string(request.target()));
            bhttp::response<bhttp::string_body> response;
            response.version(request.version());
            response.keep_alive(request.keep_alive());
            if (!page) {
                response.result(404);
                response.set(bhttp::field::content_type, "text/plain");
                response.body() = "not here";
            } else {
                if (page->delay.count() > 0) {
                    // Suspends only this connection. The target is already recorded, so a test can
                    // see the request while its answer is pending.
                    asio::steady_timer timer(socket.get_executor(), page->delay);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                response.result(page->status);
                if (!page->content_type.empty())
                    response.set(bhttp::field::content_type, page->content_type);
                for (const auto& [name, value] : page->headers)
                    response.insert(name, value);
                response.body() = request.method() == bhttp::verb::head ? "" : page->body;
            }
            // Has to follow the body, whose length it puts in the header; on a kept connection the
            // client finds the end by it.
            response.prepare_payload();
            auto [write_error, written] = co_await bhttp::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
            if (write_error || !response.keep_alive())
                co_return;
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

PageServer::PageServer() : impl_(std::make_shared<Impl>()) {
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

PageServer::~PageServer() {
    // Answers still being delayed or written are abandoned. The join is required: destroying a
    // joinable std::thread terminates the program.
    impl_->io.stop();
    impl_->thread.join();
}

// A request that has already looked up its page still gets the old one.
void PageServer::put(std::string path, Page page) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages.insert_or_assign(std::move(path), std::move(page));
}

std::string PageServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", impl_->acceptor.local_endpoint().port(), path);
}

std::vector<std::string> PageServer::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

// Queries are cut from the recorded targets but not from `path`, so a `path` with a query never
// matches.
bool PageServer::was_asked(std::string_view path) const {
    for (const std::string& target : targets())
        if (std::string_view(target).substr(0, target.find('?')) == path)
            return true;
    return false;
}

}  // namespace mivo_testing

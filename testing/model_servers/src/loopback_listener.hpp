#pragma once
// What the loopback fake servers share: listening on 127.0.0.1 at a free port, plain or over TLS
// with the test CA, on one I/O thread of their own, and writing whole buffers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "mivo_testing/temp_dir.hpp"
#include "test_ca.hpp"

namespace mivo_testing::loopback {

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Hands each accepted connection to the server's plain or TLS `serve`. The server calls stop()
// first thing in its destructor, before the state its connections use goes away.
class Listener {
public:
    using PlainServe = std::function<asio::awaitable<void>(tcp::socket&)>;
    using TlsServe = std::function<asio::awaitable<void>(TlsStream&)>;

    // `ca_folder`: the name of the temporary folder holding a TLS listener's CA file.
    Listener(bool tls, const char* ca_folder) : tls_(tls) {
        if (tls_) {
            TestCertificates certs = make_test_certificates();
            dir_.emplace(ca_folder);
            ca_path_ = dir_->write("ca.pem", certs.ca_pem).string();
            ssl_.use_certificate_chain(asio::buffer(certs.server_cert_pem));
            ssl_.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
        }
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void start(PlainServe plain, TlsServe tls) {
        plain_ = std::move(plain);
        tls_serve_ = std::move(tls);
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void stop() {
        io_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    bool tls() const { return tls_; }
    unsigned short port() const { return port_; }
    const std::string& ca_path() const { return ca_path_; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            socket.set_option(tcp::no_delay(true));
            if (tls_)
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            else
                asio::co_spawn(io_, serve_plain(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve_plain(tcp::socket socket) { co_await plain_(socket); }
    asio::awaitable<void> serve_tls(tcp::socket socket) {
        TlsStream stream(std::move(socket), ssl_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        co_await tls_serve_(stream);
    }

    bool tls_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::optional<TempDir> dir_;
    std::string ca_path_;
    unsigned short port_ = 0;
    PlainServe plain_;
    TlsServe tls_serve_;
};

template <class Stream>
asio::awaitable<bool> write(Stream& stream, std::string_view bytes) {
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace mivo_testing::loopback

#include "mivo_testing/git_http_server.hpp"

#include <unistd.h>

#include <mutex>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "loopback_listener.hpp"
#include "mivo_testing/git_repo.hpp"
#include "platform/fs/file.hpp"
#include "platform/process/process.hpp"

namespace mivo_testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct GitHttpServer::Impl {
    Impl(const GitHome& h, std::filesystem::path r, std::string a)
        : home(h), root(std::move(r)), authorization(std::move(a)) {}
    const GitHome& home;
    std::filesystem::path root;
    std::string authorization;
    loopback::Listener listener{true, "mivo-git-http-ca"};
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    std::size_t refused = 0;

    // The CGI exchange with git http-backend, run to its end (the bodies of a test's small
    // repositories fit the pipes' buffers).
    bhttp::response<bhttp::string_body> backend(const bhttp::request<bhttp::string_body>& request) {
        bhttp::response<bhttp::string_body> response{bhttp::status::internal_server_error, request.version()};
        const std::string target(request.target());
        const auto query = target.find('?');
        platform::process::SpawnOptions spawn;
        spawn.argv = {"git", "http-backend"};
        spawn.env = platform::process::current_environment();
        for (const auto& entry : home.env()) spawn.env.push_back(entry);
        auto header = [&request](bhttp::field f) { return std::string(request[f]); };
        spawn.env.insert(spawn.env.end(),
                         {"GIT_PROJECT_ROOT=" + root.string(), "GIT_HTTP_EXPORT_ALL=1",
                          "REQUEST_METHOD=" + std::string(request.method_string()),
                          "PATH_INFO=" + target.substr(0, query),
                          "QUERY_STRING=" + (query == std::string::npos ? std::string() : target.substr(query + 1)),
                          "CONTENT_TYPE=" + header(bhttp::field::content_type),
                          "CONTENT_LENGTH=" + std::to_string(request.body().size()), "REMOTE_ADDR=127.0.0.1",
                          "REMOTE_USER=x-access-token", "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1"});
        if (auto p = request.find("Git-Protocol"); p != request.end())
            spawn.env.push_back("HTTP_GIT_PROTOCOL=" + std::string(p->value()));
        if (auto e = request.find(bhttp::field::content_encoding); e != request.end())
            spawn.env.push_back("HTTP_CONTENT_ENCODING=" + std::string(e->value()));
        spawn.stdin_mode = platform::process::Input::Pipe;
        spawn.stdout_mode = platform::process::Output::Pipe;
        auto child = platform::process::spawn(spawn);
        if (!child.has_value()) return response;
        {
            auto in = child->take_stdin();
            if (!platform::fs::write_all(in.get(), request.body()).has_value()) return response;
        }
        auto out = child->take_stdout();
        std::string cgi;
        char buf[65536];
        for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) cgi.append(buf, static_cast<std::size_t>(n));
        child->wait().ignore();
        std::size_t split = cgi.find("\r\n\r\n");
        std::size_t skip = 4;
        if (split == std::string::npos) {
            split = cgi.find("\n\n");
            skip = 2;
        }
        if (split == std::string::npos) return response;
        response.result(bhttp::status::ok);
        std::string_view head(cgi.data(), split);
        while (!head.empty()) {
            auto end = head.find('\n');
            std::string_view line = head.substr(0, end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            if (name == "Status") {
                response.result(static_cast<unsigned>(std::atoi(std::string(value).c_str())));
            } else {
                response.set(name, value);
            }
        }
        response.body() = cgi.substr(split + skip);
        response.prepare_payload();
        return response;
    }

    asio::awaitable<void> serve(loopback::TlsStream& stream) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto request = parser.release();
            const std::string given(request[bhttp::field::authorization]);
            bool allowed = false;
            {
                std::lock_guard lock(mutex);
                seen.push_back(given);
                allowed = given == authorization;
                if (!allowed) ++refused;
            }
            bhttp::response<bhttp::string_body> response{bhttp::status::unauthorized, request.version()};
            if (allowed) {
                response = backend(request);
            } else {
                response.set(bhttp::field::www_authenticate, "Basic realm=\"git\"");
                response.prepare_payload();
            }
            response.keep_alive(request.keep_alive());
            auto [wec, wn] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            if (wec || !request.keep_alive()) co_return;
        }
    }
};

GitHttpServer::GitHttpServer(const GitHome& home, std::filesystem::path root, std::string authorization)
    : impl_(std::make_unique<Impl>(home, std::move(root), std::move(authorization))) {
    impl_->listener.start([](loopback::tcp::socket&) -> asio::awaitable<void> { co_return; },
                          [this](loopback::TlsStream& stream) { return impl_->serve(stream); });
}

GitHttpServer::~GitHttpServer() { impl_->listener.stop(); }

unsigned short GitHttpServer::port() const { return impl_->listener.port(); }
std::string GitHttpServer::host() const { return fmt::format("127.0.0.1:{}", port()); }
const std::string& GitHttpServer::ca_path() const { return impl_->listener.ca_path(); }

std::vector<std::string> GitHttpServer::authorizations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t GitHttpServer::refused() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

}  // namespace mivo_testing

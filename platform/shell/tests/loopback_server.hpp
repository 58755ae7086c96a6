#pragma once
// A loopback HTTP server for the isolation tests: answers every GET with one fixed page and
// records the paths asked for. One thread, one connection at a time, closed after each answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

class LoopbackServer {
public:
    explicit LoopbackServer(std::string page) : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The address was bound with port 0, so getsockname is what tells which port was given;
        // url() needs it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        // Started last: serve() uses the listening socket, the page and the mutex, all of which
        // are ready by now.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept4 fail, which is how serve() returns and the join can
    // finish. The descriptor is closed after the join, so the thread never accepts on a number
    // already reused.
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mu_);
        return paths_;
    }

private:
    void serve() {
        while (true) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            size_t start = request.find(' ');
            // For "GET /a.html HTTP/1.1" the spaces are at 3 and 11, so substr(4, 7) records
            // "/a.html". A request without two spaces is answered but not recorded.
            size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
            if (end != std::string::npos) {
                std::lock_guard lock(mu_);
                paths_.push_back(request.substr(start + 1, end - start - 1));
            }
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
            ssize_t ignored = ::write(client, answer.data(), answer.size());
            (void)ignored;
            ::close(client);
        }
    }

    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

}  // namespace shell_test

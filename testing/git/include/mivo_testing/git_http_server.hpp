#pragma once
// A loopback HTTPS git server: git's smart HTTP protocol served by `git http-backend` for
// the bare repositories below one folder, over TLS with the test CA. A request whose
// Authorization header differs from the expected one is answered 401; the headers that came
// are recorded, so a test can see what the client sent.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mivo_testing {

class GitHome;

class GitHttpServer {
public:
    // Serves `root` (its bare repositories as /<path>); `authorization` is the one header
    // value accepted. git runs with `home`'s isolated set-up.
    GitHttpServer(const GitHome& home, std::filesystem::path root, std::string authorization);
    ~GitHttpServer();
    GitHttpServer(const GitHttpServer&) = delete;
    GitHttpServer& operator=(const GitHttpServer&) = delete;

    unsigned short port() const;
    // "127.0.0.1:<port>": the host part of the server's addresses.
    std::string host() const;
    const std::string& ca_path() const;
    // Every Authorization header received ("" when a request had none).
    std::vector<std::string> authorizations() const;
    std::size_t refused() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo_testing

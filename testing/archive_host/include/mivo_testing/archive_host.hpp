#pragma once
// A loopback stand-in for the repository archive service (127.0.0.1, port 0), plain or TLS
// with the test CA: it serves test-built archives at "/{owner}/{repo}/tar.gz/{ref}" and
// records every request target as it arrived (escaped as the client sent it). A target it was
// not given answers 404. A test scripts faults per target: another status, a redirect, a
// chunked body, a Content-Length that announces more than is sent, a body cut off or stalled
// after some bytes (the connection then stays open until the client leaves).
//
// One request per connection ("Connection: close"). The server runs on a thread of its own;
// every member function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo_testing {

struct ArchiveReply {
    enum class Ending { Complete, Cut, Stall };
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", ...}
    bool chunked = false;
    std::optional<std::uint64_t> content_length;  // announced in place of body.size()
    Ending ending = Ending::Complete;
    std::size_t sent_bytes = std::numeric_limits<std::size_t>::max();  // of the body, for Cut and Stall

    static ArchiveReply archive(std::string bytes);
    static ArchiveReply status_only(unsigned status);
    static ArchiveReply redirect(std::string location);
};

class ArchiveHost {
public:
    explicit ArchiveHost(bool tls = false);
    ~ArchiveHost();
    ArchiveHost(const ArchiveHost&) = delete;
    ArchiveHost& operator=(const ArchiveHost&) = delete;

    // The archive at "/{owner}/{repo}/tar.gz/{ref}" (ref as the client escapes it).
    void put(std::string_view owner, std::string_view repo, std::string_view ref, std::string bytes);
    // Any reply at a target ("/a/b/tar.gz/main").
    void serve(std::string target, ArchiveReply reply);

    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
    std::string base_url() const;
    // The CA's PEM file (TLS only).
    const std::string& ca_bundle() const;
    std::vector<std::string> targets() const;
    // The User-Agent of each request, in the order of targets() ("" where there was none).
    std::vector<std::string> user_agents() const;
    // Connections that went away while the server still had body to send or was stalling.
    std::size_t clients_gone() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mivo_testing

#pragma once
// A loopback web server of fixed pages (127.0.0.1, port 0, plain HTTP) for tests that load
// pages into real web views: each path answers what was put there, anything else 404. It
// records every request target as it arrived. Connections are kept alive as the client asks
// and served concurrently on a thread of the server's own; every member is any-thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo_testing {

struct Page {
    unsigned status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The answer waits this long (a page that is slow to arrive).
    std::chrono::milliseconds delay{0};

    static Page html(std::string body) { return Page{200, "text/html; charset=utf-8", std::move(body), {}, {}}; }
};

class PageServer {
public:
    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Serves `page` at `path` (without the query, which is ignored), replacing what was there.
    void put(std::string path, Page page);
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;
    // Request targets in arrival order, queries included.
    std::vector<std::string> targets() const;
    bool was_asked(std::string_view path) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mivo_testing

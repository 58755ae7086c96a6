#pragma once
// A loopback HTTP/1.1 server (Beast, 127.0.0.1, port 0) that answers with scripted replies, for
// tests of the HTTP client and the model providers. Plain or TLS: with TLS it makes a test CA
// and a server certificate for 127.0.0.1 when it starts, and `ca_bundle()` names the CA's PEM
// file for the client's CA-bundle setting, so verification stays on.
//
// Each connection carries one request and one reply ("Connection: close"). Replies are served
// in the order they were queued; without one left the server answers 500. Bodies go out with
// chunked transfer encoding, one write per scripted piece (or per byte), and can end cleanly,
// break off without the final chunk, stall until the client leaves, or stream without end.
// Every request is recorded (method, target, headers in order, body).
//
// The server runs on a thread of its own; every member function may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo_testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
};

struct ScriptedReply {
    enum class Ending {
        Complete,    // the final zero-length chunk
        CloseEarly,  // the connection is closed without it: the body breaks off
        Stall,       // nothing more is sent; the connection stays open until the client leaves
    };

    unsigned status = 200;  // 0: no reply at all, the connection just stays silent
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/event-stream"}};
    std::vector<std::string> pieces;  // the body, one write each
    bool split_every_byte = false;    // one write per byte instead
    Ending ending = Ending::Complete;
    // When set, called with 0, 1, 2, ... after the pieces; each text is written until the
    // client stops reading or leaves. Serves endless or very long streams.
    std::function<std::string(std::size_t)> endless;
    // When valid, nothing of the reply is written until it is ready (other connections go on
    // meanwhile): a test acts while the client waits for its answer.
    std::shared_future<void> hold;

    static ScriptedReply stream(std::vector<std::string> pieces);
    static ScriptedReply text(unsigned status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {});
};

class FakeModelServer {
public:
    enum class Transport { Plain, Tls };
    struct Options {
        Transport transport = Transport::Plain;
        std::size_t body_limit = 8u << 20;  // larger request bodies are answered 413
    };

    FakeModelServer();
    explicit FakeModelServer(Options options);
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}", without a trailing slash.
    std::string base_url() const;
    unsigned short port() const;
    // The CA file to trust (TLS only; empty for a plain server).
    std::string ca_bundle() const;

    void push(ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;

    // Body bytes written so far over all replies (chunk framing not counted).
    std::size_t body_bytes_sent() const;
    // Waits until `count` connections have been closed by their clients while the server was
    // still writing or stalling; false when that has not happened within `timeout`.
    bool wait_clients_gone(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `count` requests have been recorded.
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Wire helpers for scripted streams.
// "event: {name}\ndata: {data}\n\n"
std::string sse_event(std::string_view name, std::string_view data);
// "data: {data}\n\n"
std::string sse_data(std::string_view data);
// The same text with every "\n" written as "\r\n".
std::string with_crlf(std::string_view text);
// The same text with every "\n" written as "\r".
std::string with_cr(std::string_view text);

}  // namespace mivo_testing

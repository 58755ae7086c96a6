#pragma once
// A loopback MCP server over streamable HTTP (Beast, 127.0.0.1, port 0), plain or TLS, for
// the HTTP transport and the client tests. With TLS it makes a test CA and a certificate for
// 127.0.0.1 when it starts; `ca_bundle()` names the CA's PEM file for the client's CA-bundle
// setting, so verification stays on.
//
// By default it behaves as a small MCP server: "initialize" answers with the protocol version
// "2025-06-18" and hands out the session id of the options in "mcp-session-id";
// "tools/list" lists one tool "echo", which "tools/call" runs; "ping" gets {}; notifications
// and answers to our own requests get 202; DELETE gets 200; anything else a JSON-RPC error.
// Replies come as event streams or as JSON bodies, as the options say.
//
// A test scripts faults through a handler, asked first for every request: the reply it gives
// is served instead (status, headers, body pieces written one by one or byte by byte, a piece
// held back until a number of requests has arrived, a slow head, a body that breaks off or
// stalls). Each connection carries one request ("Connection: close"); every request is
// recorded.
//
// The server runs on a thread of its own; every member function may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo_testing/fake_model_server.hpp"

namespace mivo_testing {

struct McpHttpReply {
    enum class Ending {
        Complete,    // the body ends cleanly
        CloseEarly,  // the connection is closed mid-body
        Stall,       // nothing more is sent; the connection stays open until the client leaves
    };
    struct Piece {
        std::string bytes;
        // Written only once this many requests have arrived (0: at once).
        std::size_t after_requests = 0;
    };

    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Piece> pieces;
    bool split_every_byte = false;  // one write per byte
    bool chunked = true;            // false: a Content-Length body
    Ending ending = Ending::Complete;
    std::chrono::milliseconds delay{0};  // before the head is written

    // A JSON body (Content-Length).
    static McpHttpReply json(unsigned status, std::string body);
    // An event stream made of these texts (each one piece).
    static McpHttpReply stream(std::vector<std::string> texts);
    static McpHttpReply empty(unsigned status);
};

class FakeMcpHttpServer {
public:
    enum class Transport { Plain, Tls };
    enum class Style { EventStream, Json };
    struct Options {
        Transport transport = Transport::Plain;
        Style style = Style::EventStream;
        std::string session_id = "fake-session-1";  // empty: none is handed out
    };
    // The reply to serve for a request, or nullopt for the default behaviour.
    using Handler = std::function<std::optional<McpHttpReply>(const RecordedRequest&, std::size_t index)>;

    FakeMcpHttpServer();
    explicit FakeMcpHttpServer(Options options);
    ~FakeMcpHttpServer();
    FakeMcpHttpServer(const FakeMcpHttpServer&) = delete;
    FakeMcpHttpServer& operator=(const FakeMcpHttpServer&) = delete;

    // Set before the traffic it should see.
    void set_handler(Handler handler);

    // "http://127.0.0.1:{port}/mcp" or "https://..."
    std::string url() const;
    unsigned short port() const;
    std::string ca_bundle() const;  // TLS only

    std::vector<RecordedRequest> requests() const;
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections whose client left while the server was still writing or stalling.
    bool wait_clients_gone(std::size_t count, std::chrono::milliseconds timeout) const;

    // The default reply to a JSON-RPC request (its result as an event stream or a JSON body,
    // as the options say), for handlers that change only part of the behaviour.
    McpHttpReply result_reply(const nlohmann::json& id, const nlohmann::json& result) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The body of a recorded request as JSON (discarded when it is not JSON).
nlohmann::json body_json(const RecordedRequest& request);

}  // namespace mivo_testing

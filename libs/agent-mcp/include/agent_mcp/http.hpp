#pragma once
// HttpTransport: JSON-RPC to a remote MCP server over streamable HTTP. Every message is one
// POST to the server's URL; a request's answer is either one JSON body or an event stream on
// that POST's response, inside which the server may ask things of us ("ping" is answered by a
// second POST while the stream stays open). The session id the server hands out in
// "mcp-session-id" goes back on every later POST; close() ends the session with a DELETE.
//
// Requests go to the URL as a browser would serialise it (so what validation saw is what is
// contacted), redirects are never followed, TLS verification is always on, and a server on
// this machine is reached directly, never through a proxy. Each exchange has a limit on the
// whole of it (connecting, sending, the answer's head and body); reply bodies and pending
// event text are bounded by kMaxReplyBytes. Error texts made from HTTP failures show
// "<server>" instead of the URL, and texts from HTTP failures or a server's answer have the
// configured secret values removed.
//
// The transport owns an HTTP client (with its I/O thread) and takes no lock: its operations
// need exclusive use, which the client session gives it behind its own lock. Dropping a
// pending operation drops its HTTP exchange.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_mcp/error.hpp"
#include "mivo/result.hpp"

namespace agent_mcp {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpSettings {
    static constexpr std::chrono::milliseconds kNotifyTimeout{10'000};
    static constexpr std::chrono::milliseconds kAnswerTimeout{10'000};
    static constexpr std::chrono::milliseconds kCloseTimeout{3'000};

    // Whole exchange of a notification's POST, of the POST answering a server request found
    // in an event stream, and of the DELETE that ends the session.
    std::chrono::milliseconds notify_timeout = kNotifyTimeout;
    std::chrono::milliseconds answer_timeout = kAnswerTimeout;
    std::chrono::milliseconds close_timeout = kCloseTimeout;
    // PEM file of the certificate authorities to trust instead of the system's (tests).
    std::optional<std::string> ca_bundle;
};

class HttpTransport {
public:
    static constexpr std::size_t kMaxReplyBytes = 16u << 20;
    static constexpr std::string_view kUserAgent = "mivo-agent-mcp/5.15.28";
    // Longest piece of a non-2xx body quoted in an error, in characters.
    static constexpr std::size_t kErrorBodyChars = 200;

    // Checks the URL (Config "the URL is not valid") and the header pairs (Config "{} is not a
    // valid header name", "the value of header {} is not valid"; a later pair replaces an
    // earlier one of the same name) and builds the HTTP client (Http on failure). `headers`
    // carry their secret values filled in; `secrets` are those values. No traffic.
    static mivo::Result<HttpTransport, McpError> create(std::string_view url, const HeaderPairs& headers,
                                                        std::vector<std::string> secrets,
                                                        std::chrono::milliseconds connect_timeout,
                                                        HttpSettings settings = {});

    HttpTransport(HttpTransport&&) noexcept;
    HttpTransport& operator=(HttpTransport&&) noexcept;
    ~HttpTransport();

    // From now on every POST carries "mcp-protocol-version: {version}".
    void set_protocol(std::string version);

    // POSTs a request (ids 1, 2, 3, ... per transport) and reads its reply within `timeout`
    // (the whole exchange): its "result", McpError::Server for an error reply, Timeout (whole
    // seconds of `timeout`; nothing is sent to the server then), Http for HTTP failures and
    // statuses outside 2xx, Protocol for a body that is not JSON, Lost for an event stream
    // that ends before the reply, TooLarge past kMaxReplyBytes.
    boost::asio::awaitable<mivo::Result<nlohmann::json, McpError>> request(std::string method, nlohmann::json params,
                                                                          std::chrono::milliseconds timeout);
    // POSTs a notification and waits for the server to accept it (a 2xx head).
    boost::asio::awaitable<mivo::Result<void, McpError>> notify(std::string method, nlohmann::json params);
    // Ends the session at the server (DELETE with the session id) when one is known; the id
    // is forgotten either way. Never fails.
    boost::asio::awaitable<void> close();

    // The session id last received, if any.
    const std::optional<std::string>& session_id() const;
    // The text requests are sent to: the URL as a browser serialises it, without a fragment.
    const std::string& url_text() const;
    std::uint64_t next_id() const;

    struct State;

private:
    explicit HttpTransport(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace agent_mcp

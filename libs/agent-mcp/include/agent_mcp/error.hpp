#pragma once
// McpError: the one error of the MCP client. Its display text is what the user and the model
// see in server statuses, tool results and command answers, so whoever shows it first passes
// it through the server's redaction (every text here may carry what a server wrote).
//
// Config: a configuration (or URL, or header) refused before anything was started. Start: a
// stdio server could not be started. Timeout: a time limit ran out (whole seconds of it).
// Lost: the connection ended or broke. Protocol: the server broke the protocol. Server: the
// server answered with a JSON-RPC error (its code and message). Http: an HTTP failure or a
// status outside 2xx. TooLarge: a reply over its byte limit.

#include <cstdint>
#include <string>

namespace agent_mcp {

class McpError {
public:
    enum class Kind : std::uint8_t { Config, Start, Timeout, Lost, Protocol, Server, Http, TooLarge };

    static McpError config(std::string text) { return McpError(Kind::Config, std::move(text)); }
    static McpError start(std::string text) { return McpError(Kind::Start, std::move(text)); }
    static McpError timeout(std::uint64_t seconds) { return McpError(Kind::Timeout, {}, 0, seconds); }
    static McpError lost(std::string text) { return McpError(Kind::Lost, std::move(text)); }
    static McpError protocol(std::string text) { return McpError(Kind::Protocol, std::move(text)); }
    static McpError server(std::int64_t code, std::string message) {
        return McpError(Kind::Server, std::move(message), code);
    }
    static McpError http(std::string text) { return McpError(Kind::Http, std::move(text)); }
    static McpError too_large(std::uint64_t limit) { return McpError(Kind::TooLarge, {}, 0, limit); }

    Kind kind() const { return kind_; }
    // The carried text: Config, Start, Lost, Protocol and Http their text, Server its message.
    const std::string& text() const { return text_; }
    // Server: the JSON-RPC error code.
    std::int64_t code() const { return code_; }
    // Timeout: the whole seconds of the limit; TooLarge: the byte limit exceeded.
    std::uint64_t number() const { return number_; }

    // "invalid server configuration: {}", "could not start the server: {}", "the server did
    // not answer within {} s", "connection to the server was lost: {}", "protocol error: {}",
    // "the server returned an error ({code}): {message}", "http error: {}", "the server's reply
    // was too large (over {} bytes)".
    std::string display() const;

    friend bool operator==(const McpError&, const McpError&) = default;

private:
    McpError(Kind kind, std::string text, std::int64_t code = 0, std::uint64_t number = 0)
        : kind_(kind), text_(std::move(text)), code_(code), number_(number) {}

    Kind kind_;
    std::string text_;
    std::int64_t code_;
    std::uint64_t number_;
};

}  // namespace agent_mcp

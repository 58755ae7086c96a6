#pragma once
// QuarleError: the one error of the built-in engine. A kind plus its payload; `display` gives
// the fixed text of each kind ("Provider error: {}", "Rate limit exceeded", ...). HTTP status
// failures of a running model request travel as stream Error events, not as ProviderStatus.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quarle_types {

// The start of a stream Error event's text when nothing answered the request (no reply head
// came); the network library's words follow.
inline constexpr std::string_view kUnreached = "the server could not be reached: ";

struct QuarleError {
    enum class Kind {
        Provider,
        ProviderStatus,
        Authentication,
        Tool,
        PermissionDenied,
        RateLimited,
        ContextOverflow,
        Cancelled,
        Configuration,
        Mcp,
        Io,
        Json,
        Http,
        Other,
    };

    Kind kind = Kind::Other;
    std::string message;        // the text payload (Io: the system's words)
    std::uint16_t status = 0;   // ProviderStatus
    std::uint64_t used = 0;     // ContextOverflow
    std::uint64_t limit = 0;    // ContextOverflow
    std::error_code io;         // Io

    static QuarleError make(Kind kind, std::string text) {
        QuarleError e;
        e.kind = kind;
        e.message = std::move(text);
        return e;
    }
    static QuarleError provider(std::string text) { return make(Kind::Provider, std::move(text)); }
    static QuarleError provider_status(std::uint16_t status, std::string text) {
        QuarleError e = make(Kind::ProviderStatus, std::move(text));
        e.status = status;
        return e;
    }
    static QuarleError authentication(std::string text) { return make(Kind::Authentication, std::move(text)); }
    static QuarleError tool(std::string text) { return make(Kind::Tool, std::move(text)); }
    static QuarleError permission_denied(std::string text) { return make(Kind::PermissionDenied, std::move(text)); }
    static QuarleError rate_limited() { return make(Kind::RateLimited, {}); }
    static QuarleError context_overflow(std::uint64_t used, std::uint64_t limit) {
        QuarleError e = make(Kind::ContextOverflow, {});
        e.used = used;
        e.limit = limit;
        return e;
    }
    static QuarleError cancelled() { return make(Kind::Cancelled, {}); }
    static QuarleError configuration(std::string text) { return make(Kind::Configuration, std::move(text)); }
    static QuarleError mcp(std::string text) { return make(Kind::Mcp, std::move(text)); }
    static QuarleError io_error(std::error_code code) {
        QuarleError e = make(Kind::Io, code.message());
        e.io = code;
        return e;
    }
    static QuarleError json(std::string text) { return make(Kind::Json, std::move(text)); }
    static QuarleError http(std::string text) { return make(Kind::Http, std::move(text)); }
    static QuarleError other(std::string text) { return make(Kind::Other, std::move(text)); }

    std::string display() const;
};

}  // namespace quarle_types

#pragma once
// The route token of a loopback endpoint: the only credential a per-run server checks. Stable
// interface: both external engines' endpoints (tool server, relay, shim) use it.
//
// A token is 64 lowercase hexadecimal characters: two fresh random version-4 UUIDs, each written
// as 32 digits without hyphens, joined. It is compared in constant time, so the time a wrong
// guess takes says nothing about how much of it was right. Never log or show it.

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

class RouteToken {
public:
    static RouteToken generate();

    const std::string& text() const { return text_; }
    // True when `candidate` is exactly this token; constant time in the token's length.
    bool matches(std::string_view candidate) const;

private:
    explicit RouteToken(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// When `path` is "{lead}{token}{rest}" with this token, the rest (possibly empty); otherwise
// nullopt. E.g. route_rest("/r/<token>/v1/models", "/r/", token) is "/v1/models".
std::optional<std::string_view> route_rest(std::string_view path, std::string_view lead, const RouteToken& token);

}  // namespace platform::http

/*
 * Builds random route tokens and splits a request path into lead, token and rest, giving the rest
 * only when the token matches.
 */
#include "platform/http/route_token.hpp"

#include <openssl/crypto.h>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/uuid.hpp"

namespace platform::http {

RouteToken RouteToken::generate() {
    std::string text;
    for (int i = 0; i < 2; ++i)
        text += crypto::to_hex(crypto::Uuid::v4().bytes());
    return RouteToken(std::move(text));
}

bool RouteToken::matches(std::string_view candidate) const {
    // The length is no secret (it is fixed); the bytes are compared without an early exit.
    return candidate.size() == text_.size() && CRYPTO_memcmp(candidate.data(), text_.data(), text_.size()) == 0;
}

std::optional<std::string_view> route_rest(std::string_view path, std::string_view lead, const RouteToken& token) {
    const std::size_t length = token.text().size();
    // Checked first so the slice below is always a full token long.
    if (!path.starts_with(lead) || path.size() < lead.size() + length)
        return std::nullopt;
    if (!token.matches(path.substr(lead.size(), length)))
        return std::nullopt;
    // A view into path, valid only while its buffer lives; empty when the path ends at the token.
    return path.substr(lead.size() + length);
}

}  // namespace platform::http

/*
 * Checks that a hosted run has a gateway address and a session token, and supplies that token as a
 * request header. hosted_ready does the check up front, token_may_go_to refuses an address that
 * may not carry credentials, and SessionAuth asks the session for a token each time credentials
 * are needed. Failures come back as error results with text for the user.
 */
#include "agent_core/engine/session.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/http/credentials.hpp"

namespace agent_core::engine {

std::string_view to_string(CredentialHeader header) {
    // Indexed by the enum value, so the names must follow the enumerators' order, and a new
    // enumerator needs an entry here.
    static constexpr std::array<std::string_view, 3> kNames{"XApiKey", "GoogApiKey", "Bearer"};
    return kNames[static_cast<std::size_t>(header)];
}

mivo::Result<void, agent_types::AgentError> token_may_go_to(std::string_view base) {
    if (platform::http::may_carry_credentials(base)) return {};
    return mivo::fail(plain_gateway(base));
}

agent_types::AgentError plain_gateway(std::string_view base) {
    return agent_types::AgentError::provider_error(fmt::format(
        "the Gateway URL in Settings (Where: Model gateway) is {}: your access token goes only to an https address, "
        "or to plain http on this machine (localhost, 127.0.0.1 or ::1), so it is not sent there. This is a setting "
        "to change, not a fault in Mivo: enter such an address and save",
        base));
}

agent_types::AgentError no_gateway() {
    return agent_types::AgentError::provider_error(
        "the Gateway URL in Settings (Where: Model gateway) is empty, so there is no model gateway to ask. Enter your "
        "gateway's address there and save, or choose Local Ollama under Where");
}

boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> hosted_ready(std::string_view proxy_base_url,
                                                                                SessionProvider* session) {
    // Holds the first character that is neither white space nor a slash; a base such as " / " has
    // none and counts as empty.
    const auto blank = proxy_base_url.find_first_not_of(" \t\r\n/");
    if (blank == std::string_view::npos) co_return mivo::fail(no_gateway());
    // Without a session there is no token to check, so the address alone decides.
    if (session == nullptr) co_return mivo::Result<void, agent_types::AgentError>{};
    // The token is fetched only to learn whether it can be had; its value is dropped.
    auto token = co_await session->access_token();
    if (!token.has_value()) co_return mivo::fail(std::move(token).error());
    co_return mivo::Result<void, agent_types::AgentError>{};
}

// Prints the header kind and leaves the token out, so the text can be logged without it.
std::string SessionAuth::debug() const { return fmt::format("SessionAuth {{ header: {}, .. }}", to_string(header_)); }

boost::asio::awaitable<quarle_types::Result<quarle_types::Credential>> SessionAuth::get_credentials() {
    auto token = co_await session_->access_token();
    if (!token.has_value()) {
        // An Unauthorized error reads "Unauthorized: ..." once the run maps it back: its detail only.
        const agent_types::AgentError& why = token.error();
        co_return mivo::fail(quarle_types::QuarleError::authentication(
            why.kind() == agent_types::AgentError::Kind::Unauthorized ? why.detail() : why.display()));
    }
    switch (header_) {
    case CredentialHeader::XApiKey:
        co_return quarle_types::Credential{"x-api-key", std::move(*token)};
    case CredentialHeader::GoogApiKey:
        co_return quarle_types::Credential{"x-goog-api-key", std::move(*token)};
    case CredentialHeader::Bearer:
        break;
    }
    // Bearer puts a scheme before the token, "Bearer abc" for abc; the two key headers carry the
    // bare token.
    co_return quarle_types::Credential{"authorization", "Bearer " + *token};
}

// Succeeds without doing anything, as get_credentials holds no token that could go stale.
boost::asio::awaitable<quarle_types::Result<void>> SessionAuth::refresh() { co_return quarle_types::Result<void>(); }

}  // namespace agent_core::engine

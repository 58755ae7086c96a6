#pragma once
// The signed-in session as the run side sees it, and SessionAuth: the credential source of
// the built-in engine's hosted providers, which asks the session for the account's access
// token on every request and presents it the way the provider's gateway route expects.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_types/errors.hpp"
#include "mivo/result.hpp"
#include "quarle_types/provider.hpp"

namespace agent_core::engine {

// Implemented by the host's sign-in session, which renews itself inside access_token when
// that is due. Called from any run-time thread, concurrently.
class SessionProvider {
public:
    virtual ~SessionProvider() = default;
    virtual boost::asio::awaitable<mivo::Result<std::string, agent_types::AgentError>> access_token() = 0;
};

// Whether the account's token may go to the model gateway at `base` (its address as the run
// gives it, trailing slashes dropped): only to https, or to plain http on this machine.
// Otherwise the run fails with plain_gateway(base), before any request leaves.
mivo::Result<void, agent_types::AgentError> token_may_go_to(std::string_view base);

// The gateway address is the person's setting (Settings, Where, Gateway URL), so both errors
// say which field to change and what it takes, in the words of the Account form.
// A gateway the token may not go to: a refusal of the setting (a provider error, like the empty field).
agent_types::AgentError plain_gateway(std::string_view base);
// A run with neither a local model server nor a gateway address: the field is empty.
agent_types::AgentError no_gateway();

// What a hosted run needs before its model is asked: a gateway address (`proxy_base_url`, blank
// for none) and a signed-in account (`session` null: there is none to ask). No request leaves.
boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> hosted_ready(std::string_view proxy_base_url,
                                                                                SessionProvider* session);

enum class CredentialHeader : std::uint8_t { XApiKey, GoogApiKey, Bearer };
// "XApiKey", "GoogApiKey", "Bearer".
std::string_view to_string(CredentialHeader header);

// Immutable and shared by the providers that hold it; keeps no copy of any token.
class SessionAuth final : public quarle_types::AuthProvider {
public:
    SessionAuth(std::shared_ptr<SessionProvider> session, CredentialHeader header)
        : session_(std::move(session)), header_(header) {}

    // "SessionAuth { header: Bearer, .. }".
    std::string debug() const override;
    // ("x-api-key", t), ("x-goog-api-key", t) or ("authorization", "Bearer t"); a session
    // failure becomes an Authentication error carrying its display text.
    boost::asio::awaitable<quarle_types::Result<quarle_types::Credential>> get_credentials() override;
    // Renewal happens inside the session.
    boost::asio::awaitable<quarle_types::Result<void>> refresh() override;

    CredentialHeader header() const { return header_; }

private:
    std::shared_ptr<SessionProvider> session_;
    CredentialHeader header_;
};

}  // namespace agent_core::engine

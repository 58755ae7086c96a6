#pragma once
// The two ways to the signed-in account's tokens, each renewing the session first when that is
// due (and announcing a change on "session://changed"):
//
// - HostSession, the engines' SessionProvider: access_token hands out the bearer token of
//   every hosted model and image request. A rejected renewal fails with Unauthorized; any other
//   renewal failure leaves the current token in use. The token comes from the cache (or the
//   credential store when the cache is empty), never from the row.
// - auth_get_tokens, for the user interface and the remote-browser relay: the row's tokens
//   (copied into the cache), else the cache's or the credential store's, else "No token found".
//
// ensure_fresh_session is the host commands' renewal: like access_token's, but every failure
// is returned. Events are emitted from the caller's task after the renewal lock is released.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_core/engine/session.hpp"
#include "agent_host/events/event_sink.hpp"
#include "agent_host/session/renewal.hpp"

namespace agent_host::session {

inline constexpr const char* kNoActiveSession = "no active session — sign in to continue";

Task<void> ensure_fresh_session(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                                SessionConfig config, std::shared_ptr<EventSink> sink);

Task<AuthTokens> auth_get_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                                 SessionConfig config, std::shared_ptr<EventSink> sink);

class HostSession final : public agent_core::engine::SessionProvider {
public:
    // `sink` may be null (no events).
    HostSession(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                std::shared_ptr<const SessionConfig> config, std::shared_ptr<EventSink> sink)
        : core_(std::move(core)), store_(std::move(store)), config_(std::move(config)), sink_(std::move(sink)) {}

    boost::asio::awaitable<mivo::Result<std::string, agent_types::AgentError>> access_token() override;

private:
    std::shared_ptr<SessionCore> core_;
    agent_store::StoreActorHandle store_;
    std::shared_ptr<const SessionConfig> config_;
    std::shared_ptr<EventSink> sink_;
};

}  // namespace agent_host::session

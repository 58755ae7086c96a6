#include "agent_host/session/host_session.hpp"

#include "platform/runtime/runtime.hpp"

namespace agent_host::session {

namespace auth = agent_core::auth;
using agent_types::AgentError;

namespace {

// The cache, else the credential store (off the run time unless in Memory mode).
boost::asio::awaitable<auth::Result<AuthTokens>> current_tokens(const std::shared_ptr<SessionCore>& core) {
    if (auto cached = core->auth().cached()) co_return std::move(*cached);
    if (core->auth().mode() == auth::AuthStoreMode::Memory) co_return core->auth().get_tokens();
    auto read = [core] { return core->auth().get_tokens(); };
    co_return co_await platform::runtime::run_blocking(core->blocking(), read);
}

void announce(const RenewOutcome& outcome, const std::shared_ptr<EventSink>& sink) {
    if (sink == nullptr) return;
    if (auto payload = session_change_of(outcome)) sink->emit(kSessionChangedEvent, *payload);
}

}  // namespace

Task<void> ensure_fresh_session(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                                SessionConfig config, std::shared_ptr<EventSink> sink) {
    auto outcome = co_await renew_session_reporting(core, std::move(store), std::move(config));
    announce(outcome, sink);
    if (!outcome.has_value()) co_return mivo::fail(std::move(outcome).error());
    co_return HostResult<void>();
}

Task<AuthTokens> auth_get_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                                 SessionConfig config, std::shared_ptr<EventSink> sink) {
    auto fresh = co_await ensure_fresh_session(core, store, std::move(config), std::move(sink));
    if (!fresh.has_value() && fresh.error().kind == HostError::Kind::NotAuthorized)
        co_return mivo::fail(std::move(fresh).error());

    // A sign-out while the row is read must not be undone by the copy into the cache.
    const std::uint64_t version = core->auth().cache_version();
    MIVO_CO_TRY(std::optional<AuthTokens> stored, co_await read_stored_tokens(store));
    if (stored) {
        core->auth().write_cache_if_unchanged(*stored, version);
        co_return std::move(*stored);
    }
    auto tokens = co_await current_tokens(core);
    if (!tokens.has_value()) co_return mivo::fail(HostError::not_found("No token found"));
    co_return std::move(*tokens);
}

boost::asio::awaitable<mivo::Result<std::string, AgentError>> HostSession::access_token() {
    auto outcome = co_await renew_session_reporting(core_, store_, *config_);
    announce(outcome, sink_);
    if (!outcome.has_value() && outcome.error().kind == HostError::Kind::NotAuthorized)
        co_return mivo::fail(AgentError::unauthorized(outcome.error().message));
    // Any other failure leaves the current token in use.
    auto tokens = co_await current_tokens(core_);
    if (!tokens.has_value()) co_return mivo::fail(AgentError::unauthorized(kNoActiveSession));
    co_return std::move(tokens->access_token);
}

}  // namespace agent_host::session

#pragma once
// The session's store of record: one row of the settings table, key "auth_tokens", holding the
// AuthTokens record as compact JSON. Every write and clear made here also updates the token
// cache: write_tokens changes the row first and the cache after it; clear_session empties the
// cache first. The row and the cache are not under one lock; the renewal re-reads the row
// under its own lock before it deletes anything.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent_core/auth/auth_tokens.hpp"
#include "agent_host/error/host_error.hpp"
#include "agent_host/session/session_core.hpp"
#include "agent_store/actor.hpp"

namespace agent_host::session {

using agent_core::auth::AuthTokens;

template <class T>
using Task = boost::asio::awaitable<HostResult<T>>;

// The row's tokens; none when there is no row or its value does not read (not reported).
// Internal "failed to read tokens: {}" when the store fails.
Task<std::optional<AuthTokens>> read_stored_tokens(agent_store::StoreActorHandle store);

// A sign-in: upserts the row, then caches a copy, as a new version of the session. Internal
// "failed to serialize tokens: {}" or "failed to store tokens: {}"; the cache is untouched then.
Task<void> write_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store, AuthTokens tokens);

// A renewal's answer: stored and cached as write_tokens does, but only while the session is
// still at `version` (no sign-out or sign-in came in between); whether it was stored.
Task<bool> write_renewed_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                                AuthTokens tokens, std::uint64_t version);

// Sign-out, a new version of the session: empties the cache (always, first), deletes the row, and deletes the credential
// store's entries, so nothing can bring the tokens back. A failure of either delete is
// reported as internal "failed to clear tokens: {}" (the cache is empty all the same).
Task<void> clear_session(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store);

}  // namespace agent_host::session

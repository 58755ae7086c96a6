/*
 * Keeps the session's tokens in one row of the `settings` table and holds the cache in step with
 * it. Sign-in and renewal both end in `store_tokens`, which differs for them only in the version
 * handling: a sign-in raises the session version, a renewal must find the version it started from.
 * `clear_session` raises the version too, which is how a renewal in flight learns that its result
 * is no longer wanted. The write lock covers the version, the row and the cache, so they change
 * together.
 */
#include "agent_host/session/tokens_row.hpp"

#include <limits>

#include "platform/runtime/runtime.hpp"

namespace agent_host::session {

namespace {

constexpr const char* kRowKey = "auth_tokens";

}  // namespace

// Rounds down to whole seconds: 1,999 ms after the epoch gives 1. A time before the epoch gives 0.
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
    if (seconds > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds);
}

std::int64_t now_seconds() { return seconds_since_epoch(std::chrono::system_clock::now()); }

// An error means only that the query failed. No row, a value that is not text and text that does
// not read as tokens all come back as an empty optional, so callers treat them like a session that
// is not there.
Task<std::optional<AuthTokens>> read_stored_tokens(agent_store::StoreActorHandle store) {
    auto rows = co_await store.query("SELECT value FROM settings WHERE key = ?1", agent_store::sql_values(kRowKey));
    if (!rows.has_value()) co_return mivo::fail(HostError::internal("failed to read tokens: " + rows.error().display()));
    if (rows->empty() || rows->front().empty() || !rows->front().front().is_text())
        co_return std::optional<AuthTokens>();
    auto tokens = agent_core::auth::read_auth_tokens_text(rows->front().front().text());
    if (!tokens.has_value()) co_return std::optional<AuthTokens>();
    co_return std::optional<AuthTokens>(std::move(*tokens));
}

namespace {

const HostError kCancelled = HostError::internal("the session change was cancelled");

// Under the write lock: `expected` none for a sign-in (a new version), else the version a
// renewal started from.
Task<bool> store_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store, AuthTokens tokens,
                        std::optional<std::uint64_t> expected) {
    // Done before the lock is taken, so a failure here touches neither row nor cache.
    auto text = agent_core::auth::auth_tokens_json(tokens);
    if (!text.has_value()) co_return mivo::fail(HostError::internal("failed to serialize tokens: " + text.error()));
    auto guard = co_await core->write_lock().lock();
    if (!guard.has_value()) co_return mivo::fail(kCancelled);
    // Compared under the write lock, which a sign-in also holds while it writes the row and raises
    // the version. False is not an error: it says that the session changed and nothing was
    // written.
    if (expected && core->session_version() != *expected) co_return false;
    auto stored = co_await store.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        agent_store::sql_values(kRowKey, std::move(*text)));
    if (!stored.has_value()) co_return mivo::fail(HostError::internal("failed to store tokens: " + stored.error().display()));
    // Version and cache follow only after the row was written, so a failed write leaves the
    // earlier token in use. A renewal does not raise the version, because it continues the same
    // session.
    if (!expected) core->next_session_version();
    core->auth().write_cache(std::move(tokens));
    co_return true;
}

}  // namespace

Task<void> write_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store, AuthTokens tokens) {
    MIVO_CO_TRY_OK(co_await store_tokens(std::move(core), std::move(store), std::move(tokens), std::nullopt));
    co_return HostResult<void>();
}

Task<bool> write_renewed_tokens(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                                AuthTokens tokens, std::uint64_t version) {
    co_return co_await store_tokens(std::move(core), std::move(store), std::move(tokens), version);
}

// Works through the row and then the credential store, and a failure in the first does not skip
// the second. Their texts are joined by "; " into one error.
Task<void> clear_session(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store) {
    std::string failures;
    {
        auto guard = co_await core->write_lock().lock();
        // These two steps come before the look at the guard: even when waiting for the lock was
        // cancelled, the cached token is gone and a renewal in flight can no longer store its
        // result. The row is deleted only with the lock held.
        core->next_session_version();
        core->auth().write_cache(std::nullopt);
        if (!guard.has_value()) co_return mivo::fail(kCancelled);
        auto deleted = co_await store.execute("DELETE FROM settings WHERE key = ?1", agent_store::sql_values(kRowKey));
        if (!deleted.has_value()) failures = deleted.error().display();
    }

    // Memory mode never reaches the credential store, so it need not leave the run time.
    auto clear = [core] { return core->auth().clear_tokens(); };
    std::optional<agent_core::auth::Result<void>> cleared;
    if (core->auth().mode() == agent_core::auth::AuthStoreMode::Memory)
        cleared.emplace(clear());
    else
        cleared.emplace(co_await platform::runtime::run_blocking(core->blocking(), clear));
    if (!cleared->has_value()) failures += (failures.empty() ? "" : "; ") + cleared->error().display();

    if (!failures.empty()) co_return mivo::fail(HostError::internal("failed to clear tokens: " + failures));
    co_return HostResult<void>();
}

}  // namespace agent_host::session

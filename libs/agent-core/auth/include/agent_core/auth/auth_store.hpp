#pragma once
// AuthStore: the process-wide token cache, filled on demand from the OS credential store.
//
// The settings row "auth_tokens" is the session's store of record; the session code keeps the
// cache equal to it through write_cache. get_tokens answers the cache, or, when it is empty,
// the credential-store entry "auth_tokens" under "com.mivo.agent", moving the tokens of the
// older one-secret-per-entry layout ("access_token", "refresh_token") into it on the way.
// In Memory mode (MIVO_AGENT_AUTH_STORE=memory) the credential store is never touched.
//
// Sign-out goes through clear_tokens: it empties the cache and deletes all three entries, and
// a get_tokens that read the credential store before the delete cannot put what it read back
// into the cache afterwards (every explicit write or clear moves the cache's version, and a
// fill from the credential store, like the session's copies of the row, only lands when the
// version is still the one it started from).
//
// Calls that reach the credential store block on D-Bus: callers on the run time use the
// blocking pool. The cache lock is held only to copy a value in or out, never across a
// credential-store call. One AuthStore per process (the host makes it; tests make their own).
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/auth/auth_tokens.hpp"
#include "mivo/result.hpp"
#include "platform/keyring/keyring.hpp"

namespace agent_core::auth {

inline constexpr const char* kAuthStoreVariable = "MIVO_AGENT_AUTH_STORE";
inline constexpr std::string_view kService = "com.mivo.agent";
inline constexpr std::string_view kTokensEntry = "auth_tokens";
inline constexpr std::string_view kLegacyAccessEntry = "access_token";
inline constexpr std::string_view kLegacyRefreshEntry = "refresh_token";

enum class AuthStoreMode { CredentialStore, Memory };

// Memory exactly when MIVO_AGENT_AUTH_STORE is "memory". Call at start-up, before threads start.
AuthStoreMode auth_store_mode_from_environment();

struct AuthStoreError {
    enum class Kind { CredentialStore, NotFound, Json };
    Kind kind = Kind::NotFound;
    std::string message;  // the credential store's or the JSON reader's words; never a secret

    // "credential store error: {}", "no tokens found", "stored tokens are unreadable: {}".
    std::string display() const;
};

template <class T>
using Result = mivo::Result<T, AuthStoreError>;

class AuthStore {
public:
    // `keyring` must outlive the store; null reads as an unreachable credential store.
    AuthStore(platform::keyring::Keyring* keyring, AuthStoreMode mode);
    AuthStore(const AuthStore&) = delete;
    AuthStore& operator=(const AuthStore&) = delete;

    AuthStoreMode mode() const { return mode_; }

    // The cached tokens, else the credential store's (which then fill the cache). Blocking.
    Result<AuthTokens> get_tokens();
    // Caches the tokens, then (not in Memory mode) writes the current entry and removes the
    // older ones. Blocking.
    Result<void> save_tokens(const AuthTokens& tokens);
    // Empties the cache, deletes the three entries (not in Memory mode; a missing one is
    // fine) and empties the cache again. Every entry is tried; the first failure is returned.
    // Blocking.
    Result<void> clear_tokens();

    // Replaces the cached value (none empties it). Never blocks on the credential store.
    void write_cache(std::optional<AuthTokens> tokens);
    std::optional<AuthTokens> cached() const;
    // Moves with every write_cache and clear_tokens.
    std::uint64_t cache_version() const;
    // Caches `tokens` only when nothing was written or cleared since `version` was read;
    // answers whether it did.
    bool write_cache_if_unchanged(const AuthTokens& tokens, std::uint64_t version);

private:
    Result<std::optional<AuthTokens>> read_credential_store();
    Result<void> store_in_credential_store(const AuthTokens& tokens);

    platform::keyring::Keyring* keyring_;
    AuthStoreMode mode_;

    mutable std::mutex cache_mutex_;
    std::optional<AuthTokens> cache_;
    std::uint64_t version_ = 0;
    // Orders get_tokens' reads and migration against clear_tokens' deletes.
    std::mutex credential_mutex_;
};

}  // namespace agent_core::auth

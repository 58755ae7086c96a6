/*
 * Serves the session tokens from a memory cache placed in front of the platform keyring. Reads try
 * the cache first and fall back to the keyring; saves and sign-outs change the cache first and the
 * keyring second. A version counter, raised by each save or sign-out, lets a slow keyring read
 * find out that its result is out of date. One mutex guards the cache and counter, another is held
 * across keyring calls. Where both are held the keyring one is taken first, so code holding the
 * cache lock must not go on to take the other.
 */
#include "agent_core/auth/auth_store.hpp"

#include <cstdlib>
#include <cstring>

#include "agent_types/record.hpp"

namespace agent_core::auth {

namespace {

using platform::keyring::KeyringError;

AuthStoreError credential_error(const KeyringError& e) {
    return AuthStoreError{AuthStoreError::Kind::CredentialStore, e.message};
}

AuthStoreError not_found() { return AuthStoreError{AuthStoreError::Kind::NotFound, {}}; }

}  // namespace

AuthStoreMode auth_store_mode_from_environment() {
    const char* value = std::getenv(kAuthStoreVariable);
    // Only the exact lower-case word selects memory mode; an unset variable, an empty one or
    // "Memory" gives the credential store.
    return value != nullptr && std::strcmp(value, "memory") == 0 ? AuthStoreMode::Memory
                                                                 : AuthStoreMode::CredentialStore;
}

std::string AuthStoreError::display() const {
    switch (kind) {
        case Kind::CredentialStore: return "credential store error: " + message;
        case Kind::NotFound: return "no tokens found";
        case Kind::Json: return "stored tokens are unreadable: " + message;
    }
    return message;
}

AuthStore::AuthStore(platform::keyring::Keyring* keyring, AuthStoreMode mode) : keyring_(keyring), mode_(mode) {}

void AuthStore::write_cache(std::optional<AuthTokens> tokens) {
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(tokens);
    ++version_;
}

std::optional<AuthTokens> AuthStore::cached() const {
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

std::uint64_t AuthStore::cache_version() const {
    std::lock_guard lock(cache_mutex_);
    return version_;
}

// Comparison and write share one lock, so no other write can slip in between. The caller takes the
// version before reading its source: if it took 7 and a sign-out followed, version_ is 8 and the
// tokens are dropped with false.
bool AuthStore::write_cache_if_unchanged(const AuthTokens& tokens, std::uint64_t version) {
    std::lock_guard lock(cache_mutex_);
    if (version_ != version) return false;
    cache_ = tokens;
    ++version_;
    return true;
}

Result<AuthTokens> AuthStore::get_tokens() {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(cache_mutex_);
        if (cache_) return *cache_;
        version = version_;
    }
    if (mode_ == AuthStoreMode::Memory) return mivo::fail(not_found());

    // The cache lock is not held here, so a slow keyring does not block cached() or write_cache();
    // the version taken above shows afterwards whether a write happened meanwhile.
    MIVO_TRY(std::optional<AuthTokens> found, read_credential_store());
    if (!found) return mivo::fail(not_found());

    std::lock_guard lock(cache_mutex_);
    if (version_ == version) {
        // Filling the cache from the keyring leaves the version alone, so two readers that both
        // started at version 3 can both land their result.
        cache_ = *found;
        return *found;
    }
    // A sign-in or sign-out happened while the credential store was read: it wins.
    if (cache_) return *cache_;
    return mivo::fail(not_found());
}

Result<std::optional<AuthTokens>> AuthStore::read_credential_store() {
    if (keyring_ == nullptr)
        return mivo::fail(AuthStoreError{AuthStoreError::Kind::CredentialStore, "no credential store"});
    std::lock_guard lock(credential_mutex_);
    auto current = keyring_->get(kService, kTokensEntry);
    if (!current.has_value()) return mivo::fail(credential_error(current.error()));
    // A current entry settles the answer: if it cannot be parsed the call fails with Json, and the
    // older entries are not consulted.
    if (*current) {
        auto tokens = read_auth_tokens_text(**current);
        if (!tokens.has_value()) return mivo::fail(AuthStoreError{AuthStoreError::Kind::Json, tokens.error().message});
        return std::optional<AuthTokens>(std::move(*tokens));
    }

    // The older layout: one secret per token, moved into the current entry once read.
    std::string secrets[2];
    const std::string_view entries[2] = {kLegacyAccessEntry, kLegacyRefreshEntry};
    for (int i = 0; i < 2; ++i) {
        auto secret = keyring_->get(kService, entries[i]);
        if (!secret.has_value()) return mivo::fail(credential_error(secret.error()));
        // Half a pair is no session: if either entry is missing the answer is empty, and nothing
        // is moved or deleted.
        if (!*secret) return std::optional<AuthTokens>();
        secrets[i] = std::move(**secret);
    }
    AuthTokens tokens{std::move(secrets[0]), std::move(secrets[1]), std::nullopt, std::nullopt};
    // The tokens are used even when they cannot be moved.
    store_in_credential_store(tokens).ignore();
    return std::optional<AuthTokens>(std::move(tokens));
}

// Called with credential_mutex_ held.
Result<void> AuthStore::store_in_credential_store(const AuthTokens& tokens) {
    auto text = auth_tokens_json(tokens);
    if (!text.has_value()) return mivo::fail(AuthStoreError{AuthStoreError::Kind::Json, text.error()});
    // The new entry is written before the older ones are deleted, so a failed write leaves them in
    // place. A failed delete can be ignored because reads look at the current entry first.
    auto set = keyring_->set(kService, kTokensEntry, *text);
    if (!set.has_value()) return mivo::fail(credential_error(set.error()));
    for (std::string_view entry : {kLegacyAccessEntry, kLegacyRefreshEntry}) keyring_->clear(kService, entry).ignore();
    return {};
}

Result<void> AuthStore::save_tokens(const AuthTokens& tokens) {
    // The cache is filled before anything can fail, so after a keyring error the caller gets the
    // error but get_tokens() still returns the new tokens.
    write_cache(tokens);
    if (mode_ == AuthStoreMode::Memory) return {};
    if (keyring_ == nullptr)
        return mivo::fail(AuthStoreError{AuthStoreError::Kind::CredentialStore, "no credential store"});
    std::lock_guard lock(credential_mutex_);
    return store_in_credential_store(tokens);
}

Result<void> AuthStore::clear_tokens() {
    write_cache(std::nullopt);
    if (mode_ == AuthStoreMode::Memory) return {};
    if (keyring_ == nullptr)
        return mivo::fail(AuthStoreError{AuthStoreError::Kind::CredentialStore, "no credential store"});
    std::optional<AuthStoreError> first;
    {
        std::lock_guard lock(credential_mutex_);
        // A failing entry does not end the loop: the others are still tried, and the first error
        // is the one reported.
        for (std::string_view entry : {kTokensEntry, kLegacyAccessEntry, kLegacyRefreshEntry}) {
            auto cleared = keyring_->clear(kService, entry);
            if (!cleared.has_value() && !first) first = credential_error(cleared.error());
        }
        // A read that began before the first emptying and filled the cache in between.
        write_cache(std::nullopt);
    }
    if (first) return mivo::fail(std::move(*first));
    return {};
}

}  // namespace agent_core::auth

/*
 * Checks the token store against two keyrings: an in-memory one that counts calls, can be made
 * unreachable and can pause an operation, and the real Secret Service one. The memory keyring
 * covers cache behaviour, error kinds and the race between a read and a sign-out. The Secret
 * Service tests run their checks only inside a private session; elsewhere they hand over to a
 * rerun helper and return.
 */
#include "agent_core/auth/auth_store.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/keyring/testing/memory_keyring.hpp"
#include "platform/keyring/testing/private_session.hpp"

namespace agent_core::auth {
namespace {

namespace kt = platform::keyring::testing;
using Kind = AuthStoreError::Kind;

const AuthTokens kTokens{"access-1", "refresh-1", "device-1", 1700000000};

TEST(AuthStoreMemory, KeepsTokensInTheCacheOnlyAndNeverTouchesTheCredentialStore) {
    kt::MemoryKeyring keyring;
    // A readable entry is planted so that a wrong fallback to the keyring would show up as the
    // token "kept" instead of NotFound.
    keyring.put(kService, kTokensEntry, R"({"access_token":"kept","refresh_token":"r"})");
    AuthStore store(&keyring, AuthStoreMode::Memory);

    auto empty = store.get_tokens();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, Kind::NotFound);

    ASSERT_TRUE(store.save_tokens(kTokens).has_value());
    auto got = store.get_tokens();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kTokens);

    ASSERT_TRUE(store.clear_tokens().has_value());
    EXPECT_FALSE(store.get_tokens().has_value());
    // Covers the whole sequence of reads, save and sign-out; put() above is not counted as a call.
    EXPECT_EQ(keyring.calls(), 0);
}

TEST(AuthStoreCache, FollowsWritesAndAsksTheCredentialStoreOnlyWhenEmpty) {
    kt::MemoryKeyring keyring;
    keyring.put(kService, kTokensEntry, R"({"access_token":"stored","refresh_token":"r"})");
    AuthStore store(&keyring, AuthStoreMode::CredentialStore);

    // The cached and the stored access tokens differ on purpose, so the value returned tells which
    // source answered.
    store.write_cache(kTokens);
    EXPECT_EQ(store.get_tokens()->access_token, "access-1");
    EXPECT_EQ(keyring.calls(), 0);

    // Emptied: the next read goes to the credential store and fills the cache from it.
    store.write_cache(std::nullopt);
    EXPECT_EQ(store.get_tokens()->access_token, "stored");
    EXPECT_EQ(store.cached()->access_token, "stored");
    // The count is taken after the fill, so an unchanged count proves that the second read came
    // from the cache.
    const int calls = keyring.calls();
    EXPECT_EQ(store.get_tokens()->access_token, "stored");
    EXPECT_EQ(keyring.calls(), calls);

    // A copy of the session's row lands only when nothing was written since it was read.
    const std::uint64_t version = store.cache_version();
    store.write_cache(kTokens);
    // The version was taken before the last write_cache(), so it is one behind: the stale copy is
    // refused and kTokens stays. The next attempt passes the current version and lands.
    EXPECT_FALSE(store.write_cache_if_unchanged(AuthTokens{"stale", "r", {}, {}}, version));
    EXPECT_EQ(store.cached(), kTokens);
    EXPECT_TRUE(store.write_cache_if_unchanged(AuthTokens{"fresh", "r", {}, {}}, store.cache_version()));
    EXPECT_EQ(store.cached()->access_token, "fresh");
}

TEST(AuthStoreCache, UnreadableEntryAndUnreachableStoreAreErrorsThatLeaveTheCacheEmpty) {
    kt::MemoryKeyring keyring;
    // Valid JSON without the required refresh_token, so the keyring read succeeds and the failure
    // comes from parsing.
    keyring.put(kService, kTokensEntry, R"({"access_token":"a"})");
    AuthStore store(&keyring, AuthStoreMode::CredentialStore);
    auto bad = store.get_tokens();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Kind::Json);
    EXPECT_EQ(bad.error().display(), "stored tokens are unreadable: missing field `refresh_token`");
    EXPECT_FALSE(store.cached().has_value());

    keyring.set_unreachable(true);
    // The failed read before this cached nothing, so this call has to go to the keyring again and
    // meets the outage.
    auto down = store.get_tokens();
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().kind, Kind::CredentialStore);
    // Sign-out still empties the cache, and says the entries could not be deleted.
    store.write_cache(kTokens);
    auto cleared = store.clear_tokens();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().kind, Kind::CredentialStore);
    EXPECT_FALSE(store.cached().has_value());

    // Without a keyring the store reports an error in this mode; it does not quietly act like
    // memory mode.
    AuthStore without(nullptr, AuthStoreMode::CredentialStore);
    EXPECT_EQ(without.get_tokens().error().kind, Kind::CredentialStore);
}

// Sign-out while a read of the credential store is under way: what the read found must not
// come back into the cache after the entries are gone.
TEST(AuthStoreCache, ARunningReadCannotUndoASignOut) {
    kt::MemoryKeyring keyring;
    keyring.put(kService, kTokensEntry, R"({"access_token":"old","refresh_token":"r"})");
    AuthStore store(&keyring, AuthStoreMode::CredentialStore);

    std::promise<void> reading, release;
    std::shared_future<void> released = release.get_future().share();
    // Makes only the first Get pause. Later ones, such as those of the last get_tokens() below,
    // pass straight through.
    std::atomic<bool> first = true;
    // The hook runs inside the keyring call, while the reader holds credential_mutex_. That is
    // what keeps the sign-out from deleting entries until the read is released.
    keyring.set_hook([&](kt::MemoryKeyring::Op op, std::string_view) {
        if (op == kt::MemoryKeyring::Op::Get && first.exchange(false)) {
            reading.set_value();
            released.wait();
        }
    });

    const std::uint64_t before = store.cache_version();
    auto read = std::async(std::launch::async, [&] { return store.get_tokens(); });
    // Once this returns, the reader has already noted the cache version and is inside the keyring,
    // so the sign-out started next is certain to come after that point.
    reading.get_future().wait();
    auto sign_out = std::async(std::launch::async, [&] { return store.clear_tokens(); });
    // The sign-out has emptied the cache and now waits for the read to leave the store.
    while (store.cache_version() == before) std::this_thread::yield();
    // Released only after the version has moved. The reader then still obtains "old" from the
    // keyring, but finds a different version and an empty cache, and so answers NotFound.
    release.set_value();

    auto got = read.get();
    EXPECT_TRUE(sign_out.get().has_value());
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(store.cached().has_value());
    EXPECT_EQ(keyring.size(), 0u);
    EXPECT_EQ(store.get_tokens().error().kind, Kind::NotFound);
}

TEST(AuthStoreSecretService, MovesTheOlderEntriesIntoTheCurrentOne) {
    if (!kt::in_private_session()) {
        kt::rerun_in_private_session();
        return;
    }
    platform::keyring::SecretServiceKeyring keyring;
    AuthStore store(&keyring, AuthStoreMode::CredentialStore);

    EXPECT_EQ(store.get_tokens().error().kind, Kind::NotFound);

    // Only one of the two: not found, and nothing is changed.
    ASSERT_TRUE(keyring.set(kService, kLegacyAccessEntry, "old-access").has_value());
    // The access entry is found, the refresh entry is not, so the read ends before the step that
    // writes the current entry.
    EXPECT_EQ(store.get_tokens().error().kind, Kind::NotFound);
    EXPECT_EQ(keyring.get(kService, kLegacyAccessEntry)->value_or(""), "old-access");
    EXPECT_FALSE(keyring.get(kService, kTokensEntry)->has_value());

    ASSERT_TRUE(keyring.set(kService, kLegacyRefreshEntry, "old-refresh").has_value());
    // Both older entries now exist: the read joins them into one record, writes it as the current
    // entry and then deletes the two, which the checks below follow in turn.
    auto moved = store.get_tokens();
    ASSERT_TRUE(moved.has_value()) << moved.error().display();
    EXPECT_EQ(*moved, (AuthTokens{"old-access", "old-refresh", std::nullopt, std::nullopt}));
    EXPECT_EQ(keyring.get(kService, kTokensEntry)->value_or(""),
              R"({"access_token":"old-access","refresh_token":"old-refresh"})");
    EXPECT_FALSE(keyring.get(kService, kLegacyAccessEntry)->has_value());
    EXPECT_FALSE(keyring.get(kService, kLegacyRefreshEntry)->has_value());

    // Read back after the cache is emptied: both optional members stay absent.
    store.write_cache(std::nullopt);
    // This read has only the current entry to go on, so it also proves that the text written by
    // the move can be parsed again.
    auto again = store.get_tokens();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->device_id.has_value());
    EXPECT_FALSE(again->expires_at.has_value());
}

TEST(AuthStoreSecretService, SaveWritesTheCurrentEntryAndSignOutRemovesEveryEntry) {
    if (!kt::in_private_session()) {
        kt::rerun_in_private_session();
        return;
    }
    platform::keyring::SecretServiceKeyring keyring;
    AuthStore store(&keyring, AuthStoreMode::CredentialStore);
    // A lone older entry from before the save; storing the current entry must sweep it away too.
    ASSERT_TRUE(keyring.set(kService, kLegacyRefreshEntry, "stray").has_value());

    ASSERT_TRUE(store.save_tokens(kTokens).has_value());
    EXPECT_EQ(keyring.get(kService, kTokensEntry)->value_or(""),
              R"({"access_token":"access-1","refresh_token":"refresh-1","device_id":"device-1","expires_at":1700000000})");
    EXPECT_FALSE(keyring.get(kService, kLegacyRefreshEntry)->has_value());

    // With the entry saved above, all three entries now exist, so the sign-out has something to
    // delete under each name.
    ASSERT_TRUE(keyring.set(kService, kLegacyAccessEntry, "a").has_value());
    ASSERT_TRUE(keyring.set(kService, kLegacyRefreshEntry, "r").has_value());
    ASSERT_TRUE(store.clear_tokens().has_value());
    for (std::string_view entry : {kTokensEntry, kLegacyAccessEntry, kLegacyRefreshEntry})
        EXPECT_FALSE(keyring.get(kService, entry)->has_value()) << entry;
    // The cache is empty after the sign-out, so this answer comes from looking in the keyring
    // itself.
    EXPECT_EQ(store.get_tokens().error().kind, Kind::NotFound);
    // Signing out twice is fine.
    EXPECT_TRUE(store.clear_tokens().has_value());
}

TEST(AuthStoreSecretService, UnreachableServiceIsACredentialStoreError) {
    if (!kt::in_private_session()) {
        // Uses a different helper from the tests above, since here the service has to be out of
        // reach.
        kt::rerun_without_bus();
        return;
    }
    platform::keyring::SecretServiceKeyring keyring;
    AuthStore store(&keyring, AuthStoreMode::CredentialStore);
    auto got = store.get_tokens();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::CredentialStore);
    EXPECT_FALSE(store.clear_tokens().has_value());
    // Memory mode does not care.
    AuthStore memory(&keyring, AuthStoreMode::Memory);
    // Given the same unreachable keyring, saving succeeds because memory mode returns before the
    // keyring is used.
    EXPECT_TRUE(memory.save_tokens(kTokens).has_value());
    EXPECT_EQ(memory.get_tokens()->access_token, "access-1");
}

}  // namespace
}  // namespace agent_core::auth

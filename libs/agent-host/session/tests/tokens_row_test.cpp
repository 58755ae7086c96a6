/*
 * Checks that the token row in the settings table, the token cache in memory and, where one is
 * used, the credential store agree after tokens are written, read and cleared. The fixture runs
 * each coroutine to its end over a temporary store, then compares the raw row text with what the
 * cache holds. Failures are provoked by shutting the store down or making the keyring unreachable,
 * to show which of the places still change. The last test stands apart and covers the clock
 * functions.
 */
#include "agent_host/session/tokens_row.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_store.hpp"
#include "print_host_error.hpp"
#include "platform/keyring/testing/memory_keyring.hpp"
#include "platform/keyring/testing/private_session.hpp"

namespace agent_host::session {
namespace {

namespace auth = agent_core::auth;
namespace kt = platform::keyring::testing;
using mivo_testing::run_to_end;

// One record has all four fields and the other only the two required ones, so writing the second
// over the first shows whether an old device id or expiry lingers.
const AuthTokens kFirst{"access-1", "refresh-1", "device-1", 1700000000};
const AuthTokens kSecond{"access-2", "refresh-2", std::nullopt, std::nullopt};

class TokensRowTest : public ::testing::Test {
protected:
    // The defaults give a store in Memory mode with no keyring; a derived fixture passes its own
    // mode and keyring, because core_ is built here and not replaced later.
    explicit TokensRowTest(auth::AuthStoreMode mode = auth::AuthStoreMode::Memory,
                           platform::keyring::Keyring* keyring = nullptr)
        : core_(std::make_shared<SessionCore>(std::make_shared<auth::AuthStore>(keyring, mode), pool_)) {}

    // Writes the row directly, past write_tokens, so a test can plant text the writer would not
    // produce. The upsert lets one test call it repeatedly. A failed ASSERT leaves only this
    // helper, not the calling test.
    void set_row_value(const std::string& value) {
        ASSERT_TRUE(run_to_end(store_.handle().execute(
                                   "INSERT INTO settings (key, value) VALUES ('auth_tokens', ?1) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                   agent_store::sql_values(value)))
                        .has_value());
    }
    // The outer result says whether the store could be read, the inner optional whether it held
    // tokens. A failed read is recorded as a test failure before it turns into nullopt, so it
    // cannot pass for an absent row.
    std::optional<AuthTokens> row() {
        auto r = run_to_end(read_stored_tokens(store_.handle()));
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? *r : std::nullopt;
    }
    std::string row_text() { return store_.scalar("SELECT value FROM settings WHERE key = ?1", "auth_tokens"); }

    mivo_testing::TempStore store_;
    // Must stay above core_: members are initialised in the order of declaration, and core_ is
    // built with the pool.
    boost::asio::thread_pool pool_{1};
    std::shared_ptr<SessionCore> core_;
};

TEST_F(TokensRowTest, RowValuesThatAreNotARecordReadAsNoTokens) {
    EXPECT_FALSE(row().has_value());
    const std::string full = R"({"access_token":"a","refresh_token":"r","device_id":"d","expires_at":5})";
    // In turn: an object without the required keys, text that is no JSON, and a complete record
    // followed by a stray word or by a second object. row() also expects each read to succeed, so
    // none of these may surface as an error.
    for (const std::string& value : {std::string("{}"), std::string("not json"), full + " x", full + "{}"}) {
        SCOPED_TRACE(value);
        set_row_value(value);
        EXPECT_FALSE(row().has_value());
    }
    // White space after the object is the one kind of trailing text accepted here.
    set_row_value(full + " \n");
    EXPECT_EQ(row(), (AuthTokens{"a", "r", "d", 5}));
}

TEST_F(TokensRowTest, WritesReplaceTheOneRowAndTheCacheFollows) {
    ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), kFirst)).has_value());
    // The exact text is compared, so key order and compact form are part of what is checked.
    EXPECT_EQ(row_text(), R"({"access_token":"access-1","refresh_token":"refresh-1","device_id":"device-1","expires_at":1700000000})");
    EXPECT_EQ(core_->auth().cached(), kFirst);

    // A fixed time in the past makes the next write's new time visible without waiting for the
    // clock to move on.
    ASSERT_TRUE(run_to_end(store_.handle().execute("UPDATE settings SET updated_at = '2000-01-01 00:00:00'", {}))
                    .has_value());
    ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), kSecond)).has_value());
    // Empty optionals are left out, not written as null.
    EXPECT_EQ(row_text(), R"({"access_token":"access-2","refresh_token":"refresh-2"})");
    // Appending '' turns the count into text, to be compared with a string.
    EXPECT_EQ(store_.scalar("SELECT count(*) || '' FROM settings WHERE key = ?1", "auth_tokens"), "1");
    EXPECT_NE(store_.scalar("SELECT updated_at FROM settings WHERE key = ?1", "auth_tokens"), "2000-01-01 00:00:00");
    EXPECT_EQ(core_->auth().cached(), kSecond);

    // Text that cannot be written as JSON changes nothing.
    auto broken = run_to_end(write_tokens(core_, store_.handle(), AuthTokens{"a\xff", "r", {}, {}}));
    ASSERT_FALSE(broken.has_value());
    // The byte 0xff cannot occur in UTF-8, so writing fails at the access token, and the message
    // names that field. Row and cache keep the second record.
    EXPECT_EQ(broken.error(), HostError::internal("failed to serialize tokens: access_token is not valid UTF-8"));
    EXPECT_EQ(row(), kSecond);
    EXPECT_EQ(core_->auth().cached(), kSecond);

    ASSERT_TRUE(run_to_end(clear_session(core_, store_.handle())).has_value());
    EXPECT_FALSE(row().has_value());
    EXPECT_FALSE(core_->auth().cached().has_value());
    // Without a row it succeeds as well.
    EXPECT_TRUE(run_to_end(clear_session(core_, store_.handle())).has_value());
}

TEST_F(TokensRowTest, AFailingStoreIsReportedAndSignOutStillEmptiesTheCache) {
    ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), kFirst)).has_value());
    // The tokens were written first, so the cache is full when each following call meets a closed
    // store.
    store_.shutdown();

    auto read = run_to_end(read_stored_tokens(store_.handle()));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), HostError::internal("failed to read tokens: Migration error: Actor closed"));

    auto written = run_to_end(write_tokens(core_, store_.handle(), kSecond));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), HostError::internal("failed to store tokens: Migration error: Actor closed"));
    // A failed write leaves the cache alone, so it does not get ahead of the row. Clearing
    // differs: below, the cache is emptied although the row could not be.
    EXPECT_EQ(core_->auth().cached(), kFirst);

    // The next start would load the row again, so the user must hear that sign-out failed.
    auto cleared = run_to_end(clear_session(core_, store_.handle()));
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), HostError::internal("failed to clear tokens: Migration error: Actor closed"));
    EXPECT_FALSE(core_->auth().cached().has_value());
}

// The same fixture over a credential store held in memory, so sign-out has a third place to empty.
class SignOutTest : public TokensRowTest {
protected:
    SignOutTest() : TokensRowTest(auth::AuthStoreMode::CredentialStore, &keyring_) {}
    kt::MemoryKeyring keyring_;
};

TEST_F(SignOutTest, LeavesNoTokenInCacheRowOrCredentialStore) {
    // The current entry and both legacy ones are planted, since a sign-out that missed one would
    // leave a usable token behind.
    keyring_.put(auth::kService, auth::kTokensEntry, R"({"access_token":"kept","refresh_token":"r"})");
    keyring_.put(auth::kService, auth::kLegacyAccessEntry, "old-a");
    keyring_.put(auth::kService, auth::kLegacyRefreshEntry, "old-r");
    ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), kFirst)).has_value());

    ASSERT_TRUE(run_to_end(clear_session(core_, store_.handle())).has_value());
    EXPECT_FALSE(row().has_value());
    EXPECT_FALSE(core_->auth().cached().has_value());
    // Counting entries also catches one left under a name this test does not list.
    EXPECT_EQ(keyring_.size(), 0u);
    EXPECT_EQ(core_->auth().get_tokens().error().kind, auth::AuthStoreError::Kind::NotFound);

    // A credential store that cannot be reached makes the sign-out a reported failure.
    ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), kFirst)).has_value());
    keyring_.set_unreachable(true);
    auto cleared = run_to_end(clear_session(core_, store_.handle()));
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(),
              HostError::internal("failed to clear tokens: credential store error: the credential store is unreachable"));
    // The unreachable keyring does not stop the rest: row and cache are emptied even though the
    // call reports failure.
    EXPECT_FALSE(row().has_value());
    EXPECT_FALSE(core_->auth().cached().has_value());
}

TEST(SignOutSecretService, LeavesNoTokenInTheRealCredentialStore) {
    // Outside a private session the test only starts the rerun and returns; the checks below run
    // where in_private_session() holds.
    if (!kt::in_private_session()) {
        kt::rerun_in_private_session();
        return;
    }
    platform::keyring::SecretServiceKeyring keyring;
    ASSERT_TRUE(keyring.set(auth::kService, auth::kTokensEntry, R"({"access_token":"a","refresh_token":"r"})").has_value());
    // The legacy refresh entry is not set, so clearing must also succeed when one of the entries
    // is absent.
    ASSERT_TRUE(keyring.set(auth::kService, auth::kLegacyAccessEntry, "old-a").has_value());
    mivo_testing::TempStore store;
    boost::asio::thread_pool pool{1};
    auto core = std::make_shared<SessionCore>(
        std::make_shared<auth::AuthStore>(&keyring, auth::AuthStoreMode::CredentialStore), pool);
    ASSERT_TRUE(run_to_end(write_tokens(core, store.handle(), kFirst)).has_value());

    ASSERT_TRUE(run_to_end(clear_session(core, store.handle())).has_value());
    // An absent entry is a successful read holding an empty optional, hence the second has_value()
    // behind the arrow.
    for (std::string_view entry : {auth::kTokensEntry, auth::kLegacyAccessEntry, auth::kLegacyRefreshEntry})
        EXPECT_FALSE(keyring.get(auth::kService, entry)->has_value()) << entry;
    EXPECT_FALSE(core->auth().get_tokens().has_value());
}

TEST(SessionClock, CountsWholeSecondsFromTheEpochAndNothingBeforeIt) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    // Times before the epoch give 0 and not a negative count. Later ones are cut to whole seconds,
    // not rounded: 1999 ms gives 1.
    EXPECT_EQ(seconds_since_epoch(epoch - seconds(5)), 0);
    EXPECT_EQ(seconds_since_epoch(epoch - nanoseconds(1)), 0);
    EXPECT_EQ(seconds_since_epoch(epoch + milliseconds(1999)), 1);
    EXPECT_GT(now_seconds(), 1700000000);
}

}  // namespace
}  // namespace agent_host::session

/*
 * Runs `HostSession` and `auth_get_tokens` against a scripted sign-in server, a temporary store
 * and a keyring in memory. Each test prepares the row, the keyring and the server's replies, asks
 * for a token, and then checks the three places where an effect can show: the returned value, the
 * requests received and the events emitted. The clock stands still, so whether a session is due
 * depends only on the expiry a test stores.
 */
#include "agent_host/session/host_session.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_store.hpp"
#include "platform/keyring/testing/memory_keyring.hpp"
#include "print_host_error.hpp"

namespace agent_host::session {
namespace {

namespace auth = agent_core::auth;
namespace kt = platform::keyring::testing;
using mivo_testing::FakeModelServer;
using mivo_testing::run_to_end;
using mivo_testing::ScriptedReply;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;
// Expires at the present second, which is inside the 60 s margin, so reading it leads to a
// renewal.
const AuthTokens kDue{"access-1", "refresh-1", "device-1", kNow};
// An hour ahead: now is less than now + 3600 - 60, so no request is made for it.
const AuthTokens kFresh{"access-1", "refresh-1", "device-1", kNow + 3600};

class HostSessionTest : public ::testing::Test {
protected:
    HostSessionTest() {
        SessionSettings settings;
        // Two pauses allow three attempts, and 1 ms each keeps the failing cases short.
        settings.pauses = {1ms, 1ms};
        settings.clock = [] { return kNow; };
        core_ = std::make_shared<SessionCore>(
            std::make_shared<auth::AuthStore>(&keyring_, auth::AuthStoreMode::CredentialStore), pool_, settings);
        config_ = std::make_shared<const SessionConfig>(SessionConfig{server_.base_url(), "5.15.28", "linux"});
        session_ = std::make_shared<HostSession>(core_, store_.handle(), config_, sink_);
    }
    // Goes through the real sign-in path, so it fills the cache and raises the session version
    // besides writing the row.
    void store_row(const AuthTokens& tokens) {
        ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), tokens)).has_value());
    }
    mivo::Result<std::string, agent_types::AgentError> access_token() { return run_to_end(session_->access_token()); }
    HostResult<AuthTokens> get_tokens() {
        return run_to_end(auth_get_tokens(core_, store_.handle(), *config_, sink_));
    }
    // Each event becomes its name, a space and the payload's JSON. The JSON type sorts object
    // keys, hence `deviceId`, `expiresAt`, `signedIn` in the expected texts.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : sink_->events()) out.push_back(e.name + " " + e.payload.dump());
        return out;
    }

    // Declared before `core_`, whose token store keeps a pointer to it: members are destroyed in
    // reverse order, so the keyring is still there when the core goes. The same holds for `pool_`.
    kt::MemoryKeyring keyring_;
    mivo_testing::TempStore store_;
    boost::asio::thread_pool pool_{1};
    FakeModelServer server_;
    std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
    std::shared_ptr<SessionCore> core_;
    std::shared_ptr<const SessionConfig> config_;
    std::shared_ptr<HostSession> session_;
};

TEST_F(HostSessionTest, HandsOutTheCachedTokenAndRenewsWhenDue) {
    auto none = access_token();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), agent_types::AgentError::unauthorized(kNoActiveSession));
    EXPECT_EQ(none.error().display(), "Unauthorized: no active session — sign in to continue");

    store_row(kFresh);
    EXPECT_EQ(access_token().value_or(""), "access-1");
    EXPECT_TRUE(server_.requests().empty());

    store_row(kDue);
    // A lifetime of 60 gives the expiry 1800000060 in the event below. The answer names no device,
    // so the stored `device-1` is carried on.
    server_.push(ScriptedReply::text(200, R"({"accessToken":"access-2","refreshToken":"refresh-2","expiresIn":60})"));
    EXPECT_EQ(access_token().value_or(""), "access-2");
    EXPECT_EQ(events(), std::vector<std::string>{
                            R"(session://changed {"deviceId":"device-1","expiresAt":1800000060,"signedIn":true})"});
}

TEST_F(HostSessionTest, AnUnreachableServiceOrAFailingStoreLeavesTheCachedTokenInUse) {
    store_row(kDue);
    // One reply for each of the three attempts; with fewer, the last attempt would have no
    // scripted answer.
    for (int i = 0; i < 3; ++i) server_.push(ScriptedReply::text(503, "busy"));
    EXPECT_EQ(access_token().value_or(""), "access-1");
    EXPECT_EQ(server_.requests().size(), 3u);
    // The user interface still gets the stored tokens.
    for (int i = 0; i < 3; ++i) server_.push(ScriptedReply::text(503, "busy"));
    EXPECT_EQ(get_tokens().value_or(AuthTokens{}), kDue);
    EXPECT_TRUE(events().empty());

    // From here the row cannot be read. The access token still comes from the cache, while the
    // call for the user interface reports the read error.
    store_.shutdown();
    EXPECT_EQ(access_token().value_or(""), "access-1");
    EXPECT_EQ(get_tokens().error(), HostError::internal("failed to read tokens: Migration error: Actor closed"));
}

TEST_F(HostSessionTest, ARejectionEndsTheSessionForGood) {
    // Put there so that the end of the test means something: if the rejection cleared only the
    // row, `get_tokens` would return `from-keyring` instead of NotFound.
    keyring_.put(auth::kService, auth::kTokensEntry, R"({"access_token":"from-keyring","refresh_token":"r"})");
    store_row(kDue);
    server_.push(ScriptedReply::text(401, R"({"message":"revoked"})"));
    auto rejected = access_token();
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), agent_types::AgentError::unauthorized("Session expired — sign in again"));
    EXPECT_EQ(events(), std::vector<std::string>{R"(session://changed {"signedIn":false})"});

    // Nothing is left to renew, and the credential store's entry went with the row.
    auto again = access_token();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().detail(), kNoActiveSession);
    // Still one: the 401 was not retried, and the second call found no row to renew.
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(get_tokens().error(), HostError::not_found("No token found"));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(HostSessionTest, SignedOutMeansSignedOut) {
    keyring_.put(auth::kService, auth::kTokensEntry, R"({"access_token":"from-keyring","refresh_token":"r"})");
    store_row(kFresh);
    EXPECT_EQ(access_token().value_or(""), "access-1");
    // Called directly, without a rejection from the server. The keyring entry has to go as well,
    // or the last line would find it.
    ASSERT_TRUE(run_to_end(clear_session(core_, store_.handle())).has_value());
    EXPECT_EQ(access_token().error().detail(), kNoActiveSession);
    EXPECT_EQ(get_tokens().error(), HostError::not_found("No token found"));
}

TEST_F(HostSessionTest, TokensForTheInterfaceComeFromTheRowElseTheCredentialStore) {
    keyring_.put(auth::kService, auth::kTokensEntry, R"({"access_token":"from-keyring","refresh_token":"r"})");
    // No row has been written yet, so the credential store is the only source.
    EXPECT_EQ(get_tokens()->access_token, "from-keyring");

    // A row is copied into the cache.
    store_row(kFresh);
    // With the cache emptied, the next result can only come from the row, and the check after it
    // shows that the cache was filled again.
    core_->auth().write_cache(std::nullopt);
    EXPECT_EQ(get_tokens().value_or(AuthTokens{}), kFresh);
    EXPECT_EQ(core_->auth().cached(), kFresh);

    // A row that does not read falls back to the cache; the row is not written.
    ASSERT_TRUE(run_to_end(store_.handle().execute("UPDATE settings SET value = '{}' WHERE key = 'auth_tokens'", {}))
                    .has_value());
    // `{}` is valid text but holds no tokens, so `read_stored_tokens` reports none. The cached
    // tokens come before the keyring here, otherwise `from-keyring` would be returned.
    EXPECT_EQ(get_tokens().value_or(AuthTokens{}), kFresh);
    EXPECT_EQ(store_.scalar("SELECT value FROM settings WHERE key = ?1", "auth_tokens"), "{}");
}

TEST_F(HostSessionTest, AFailedRowWriteKeepsThePreviousTokenInUse) {
    store_row(kFresh);
    store_.shutdown();
    // The write fails before `store_tokens` reaches the cache, which is why `access-1` is still
    // handed out below and not `other`.
    EXPECT_FALSE(run_to_end(write_tokens(core_, store_.handle(), AuthTokens{"other", "r", {}, {}})).has_value());
    EXPECT_EQ(access_token().value_or(""), "access-1");
}

}  // namespace
}  // namespace agent_host::session

/*
 * Tests the renewal from the stored row to the request, the answer and the row that results, with
 * a scripted server in place of the sign-in service. Simple cases run one renewal to its end on
 * the test's thread. Cases about timing run it on a `Loop` thread with a held reply: the test
 * waits until the request has arrived, changes the session or cancels the caller, and only then
 * releases the answer. Most checks look at the outcome, the row, the cache and the number of
 * requests, since a retry too many or a write too late shows only there.
 */
#include "agent_host/session/renewal.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "mivo_testing/fake_model_server.hpp"
#include "print_host_error.hpp"
#include "mivo_testing/temp_store.hpp"
#include "platform/keyring/testing/memory_keyring.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_host::session {
namespace {

namespace asio = boost::asio;
namespace auth = agent_core::auth;
namespace kt = platform::keyring::testing;
using mivo_testing::FakeModelServer;
using mivo_testing::run_to_end;
using mivo_testing::ScriptedReply;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;
// Sits exactly on the edge of the margin: now < now + 60 - 60 is false, so the session is due. One
// second more and it would not be.
const AuthTokens kDue{"access-1", "refresh-1", "device-1", kNow + 60};

ScriptedReply json_reply(unsigned status, std::string body) {
    return ScriptedReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

bool is_no_change(const RenewOutcome& outcome) {
    return outcome.has_value() && std::holds_alternative<NoChange>(*outcome);
}
std::optional<Renewed> renewed_of(const RenewOutcome& outcome) {
    if (!outcome.has_value() || !std::holds_alternative<Renewed>(*outcome)) return std::nullopt;
    return std::get<Renewed>(*outcome);
}

// `extra` is placed before the closing brace, so it must begin with a comma, as in
// `,"expiresIn":60`.
ScriptedReply renewed_reply(std::string extra = "") {
    return json_reply(200, R"({"accessToken":"access-2","refreshToken":"refresh-2")" + extra + "}");
}

// A run time on a thread of its own, for tests that act while a renewal waits for its answer.
class Loop {
public:
    Loop() : thread_([this] { io_.run(); }) {}
    // Letting go of the work guard allows `run` to return once nothing is left to do, and the join
    // waits for that. Tasks still running are therefore finished when the destructor ends, but a
    // reply still held at that point would keep a renewal, and so the join, waiting for it.
    ~Loop() {
        guard_.reset();
        thread_.join();
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> task, asio::cancellation_slot slot = {}) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // The slot is bound to the completion handler, which is where `co_spawn` looks for it;
        // emitting the signal then cancels the coroutine. An exception from the task reaches the
        // test through the future.
        asio::co_spawn(io_, std::move(task),
                       asio::bind_cancellation_slot(slot, [promise](std::exception_ptr e, T value) {
                           if (e)
                               promise->set_exception(e);
                           else
                               promise->set_value(std::move(value));
                       }));
        return future;
    }
    // A cancellation signal may not be emitted while the loop's thread is using its slot, so tests
    // send the emit through here.
    void post(std::function<void()> f) { asio::post(io_, std::move(f)); }

private:
    asio::io_context io_;
    // Keeps `run` from returning while no task is there yet, or between two tasks.
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    // Must stay the last member: the thread starts in the constructor and uses `io_` at once, so
    // the members above have to exist by then.
    std::thread thread_;
};

class RenewalTest : public ::testing::Test {
protected:
    // The options reach the server before anything asks for its address, which lets the TLS
    // fixture reuse everything else.
    explicit RenewalTest(FakeModelServer::Options server = {}) : server_(server) {
        SessionSettings settings;
        // Two pauses, so a failing service sees three requests per renewal. The request counts in
        // the tests rest on this.
        settings.pauses = {1ms, 2ms};
        // Read through an atomic, because a renewal may ask for the time on the `Loop` thread.
        settings.clock = [this] { return now_.load(); };
        // Filled when the server speaks TLS; without the bundle the client would have no reason to
        // accept the test server's certificate.
        if (!server_.ca_bundle().empty()) settings.client.ca_bundle = server_.ca_bundle();
        core_ = std::make_shared<SessionCore>(
            std::make_shared<auth::AuthStore>(&keyring_, auth::AuthStoreMode::CredentialStore), pool_, settings);
    }
    SessionConfig config() const { return {server_.base_url(), "5.15.28", "linux"}; }
    void store_row(const AuthTokens& tokens) {
        ASSERT_TRUE(run_to_end(write_tokens(core_, store_.handle(), tokens)).has_value());
    }
    // A failed query fails the test, while an absent row comes back as an empty optional that the
    // test can compare.
    std::optional<AuthTokens> row() {
        auto r = run_to_end(read_stored_tokens(store_.handle()));
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? *r : std::nullopt;
    }
    RenewOutcome renew(SessionConfig with) { return run_to_end(renew_session_reporting(core_, store_.handle(), with)); }
    RenewOutcome renew() { return renew(config()); }

    kt::MemoryKeyring keyring_;
    mivo_testing::TempStore store_;
    boost::asio::thread_pool pool_{1};
    FakeModelServer server_;
    std::atomic<std::int64_t> now_{kNow};
    // Comes last so that it is destroyed first, while the keyring and the pool it was built on
    // still exist.
    std::shared_ptr<SessionCore> core_;
};

TEST_F(RenewalTest, RenewsOnlyADueSessionWithDeviceIdAndExpiry) {
    struct Case {
        const char* name;
        AuthTokens stored;
    };
    // Each row lacks one thing. At 61 s ahead, now < now + 61 - 60 still holds, so it is one
    // second too early; the row without a device id has an expiry long past, so the missing id
    // alone stops it.
    const Case never[] = {
        {"61 s ahead", AuthTokens{"a", "r", "d", kNow + 61}},
        {"no device id", AuthTokens{"a", "r", std::nullopt, 0}},
        {"no expiry", AuthTokens{"a", "r", "d", std::nullopt}},
        {"lowest expiry, no device id", AuthTokens{"a", "r", std::nullopt, std::numeric_limits<std::int64_t>::min()}},
    };
    EXPECT_TRUE(is_no_change(renew()));  // no row
    for (const Case& c : never) {
        SCOPED_TRACE(c.name);
        store_row(c.stored);
        EXPECT_TRUE(is_no_change(renew()));
        // The row must come back unchanged, since NoChange promises that nothing was written.
        EXPECT_EQ(row(), c.stored);
    }
    EXPECT_TRUE(server_.requests().empty());

    // Exactly 60 s ahead is due.
    server_.push(renewed_reply());
    store_row(kDue);
    auto outcome = renew();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // 900 is the default lifetime, used because the reply carries no `expiresIn`.
    EXPECT_EQ(renewed_of(outcome), (Renewed{kNow + 900, "device-1"}));
    ASSERT_EQ(server_.requests().size(), 1u);
    const auto request = server_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/agent/v1/auth/refresh");
    // Compared as exact text, so the order in which `request_body` writes its fields is part of
    // the check.
    EXPECT_EQ(request.body, R"({"appVersion":"5.15.28","deviceId":"device-1","platform":"linux","refreshToken":"refresh-1"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The refresh token travels in the body; no bearer header goes with it.
    EXPECT_FALSE(request.header("Authorization").has_value());
    // The sent device id is kept when the answer has none; the lifetime defaults to 900 s.
    const AuthTokens renewed{"access-2", "refresh-2", "device-1", kNow + 900};
    EXPECT_EQ(row(), renewed);
    EXPECT_EQ(core_->auth().cached(), renewed);
    EXPECT_EQ(session_change_of(outcome)->dump(), R"({"deviceId":"device-1","expiresAt":1800000900,"signedIn":true})");
}

TEST_F(RenewalTest, AcceptsTheAnswersOwnLifetimeAndDeviceIdEvenWhenNotPositive) {
    // Zero and negative lifetimes are stored as given: -5 leads to an expiry five seconds in the
    // past, which makes the session due again and is not an error.
    for (std::int64_t lifetime : {3600, 0, -5}) {
        SCOPED_TRACE(lifetime);
        store_row(kDue);
        server_.push(renewed_reply(R"(,"expiresIn":)" + std::to_string(lifetime) + R"(,"deviceId":"device-9")"));
        ASSERT_TRUE(renew().has_value());
        EXPECT_EQ(row(), (AuthTokens{"access-2", "refresh-2", "device-9", kNow + lifetime}));
    }
    // The array form in field order reads too; the stored session is due again at once.
    server_.push(json_reply(200, R"(["access-3","refresh-3",null,"device-3"])"));
    ASSERT_TRUE(renew().has_value());
    EXPECT_EQ(row(), (AuthTokens{"access-3", "refresh-3", "device-3", kNow + 900}));
}

TEST_F(RenewalTest, AMalformedAnswerIsNotRetriedAndNeverQuotesTheBody) {
    // Bodies paired with the reason expected after the common prefix. The last one is a complete
    // object of 52 characters, then a space, so the stray text begins at column 54.
    const std::pair<const char*, const char*> cases[] = {
        {"", "the answer is not JSON (line 1, column 1)"},
        {R"({"accessToken":"secret-a","refreshToken":"secret-r","expiresIn":"secret-e"})",
         "`expiresIn` is a string, not a whole number"},
        {R"({"accessToken":"secret-a"})", "`refreshToken` is missing"},
        {R"({"accessToken":"secret-a","accessToken":"secret-b","refreshToken":"r"})", "`accessToken` is given twice"},
        {R"(["secret-a","secret-r",1])", "the answer is an array of 3 values, not 4"},
        {R"("secret-a")", "the answer is a string, not an object"},
        {R"({"accessToken":"secret-a","refreshToken":"secret-r"} secret-x)", "the answer is not JSON (line 1, column 54)"},
    };
    store_row(kDue);
    for (const auto& [body, reason] : cases) {
        SCOPED_TRACE(body);
        // The server counts requests over all cases, so each case compares with the count before
        // it.
        const std::size_t before = server_.requests().size();
        server_.push(json_reply(200, body));
        auto outcome = renew();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), HostError::internal(std::string("malformed refresh response: ") + reason));
        // The planted values begin with `secret`, so one search shows whether a failure text
        // carries a piece of the body.
        EXPECT_EQ(outcome.error().message.find("secret"), std::string::npos);
        // One request, although the pauses would allow three: a 2xx answer that cannot be read is
        // not asked for again.
        EXPECT_EQ(server_.requests().size(), before + 1);
        EXPECT_FALSE(session_change_of(outcome).has_value());
        // The untouched row also keeps the next case going, as it is still due without being
        // stored again.
        EXPECT_EQ(row(), kDue);
    }
}

TEST_F(RenewalTest, RetriesThreeTimesThenKeepsTheSession) {
    store_row(kDue);
    // Three different statuses show which one is reported: each attempt replaces the answer before
    // it, so the text names the last, 503.
    for (unsigned status : {500u, 502u, 503u}) server_.push(json_reply(status, "{}"));
    auto outcome = renew();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), HostError::internal("could not reach the sign-in service (HTTP 503 Service Unavailable) "
                                                   "— still signed in, will retry"));
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_FALSE(session_change_of(outcome).has_value());
    EXPECT_EQ(row(), kDue);
    // Cache and row both keep the old tokens, which is what "still signed in" in the message rests
    // on.
    EXPECT_EQ(core_->auth().cached(), kDue);

    // 400, 404 and 429 are retried like any failure; a later success ends the series.
    for (unsigned status : {400u, 404u, 429u}) server_.push(json_reply(status, "{}"));
    EXPECT_EQ(renew().error().message,
              "could not reach the sign-in service (HTTP 429 Too Many Requests) — still signed in, will retry");
    EXPECT_EQ(server_.requests().size(), 6u);
    // One failure and then a success: the series stops at its second request, which takes the
    // count from 6 to 8.
    server_.push(json_reply(500, "{}"));
    server_.push(renewed_reply());
    EXPECT_TRUE(renew().has_value());
    EXPECT_EQ(server_.requests().size(), 8u);
    EXPECT_EQ(row()->access_token, "access-2");
}

TEST_F(RenewalTest, ARejectionSignsOutEverywhere) {
    for (unsigned status : {401u, 403u}) {
        SCOPED_TRACE(status);
        // Stored afresh in each round, because the rejection of the round before deleted it.
        store_row(kDue);
        // An entry to be removed: the size of 0 below shows that the sign-out reached the
        // credential store and not only the row.
        keyring_.put(auth::kService, auth::kTokensEntry, R"({"access_token":"old","refresh_token":"r"})");
        server_.push(json_reply(status, R"({"error":"revoked"})"));
        auto outcome = renew();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), HostError::not_authorized("Session expired — sign in again"));
        EXPECT_EQ(session_change_of(outcome)->dump(), R"({"signedIn":false})");
        EXPECT_FALSE(row().has_value());
        EXPECT_FALSE(core_->auth().cached().has_value());
        EXPECT_EQ(keyring_.size(), 0u);
    }
    // One request for each status, so neither 401 nor 403 was retried.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(RenewalTest, ARejectionKeepsARowThatWasReplacedWhileTheRequestWasOut) {
    std::promise<void> release;
    ScriptedReply held = json_reply(401, "{}");
    // The server keeps this reply back until the promise is fulfilled, which gives the test time
    // to act while the request is out.
    held.hold = release.get_future().share();
    server_.push(std::move(held));
    store_row(kDue);

    Loop loop;
    auto outcome = loop.start(renew_session_reporting(core_, store_.handle(), config()));
    // Once the request has arrived, the renewal has read the old row. Replacing the row earlier
    // could let it start from the new sign-in, and the case would not be tested.
    ASSERT_TRUE(server_.wait_requests(1, 60s));
    const AuthTokens signed_in{"access-new", "refresh-new", "device-new", kNow + 3600};
    store_row(signed_in);
    // Emptied so that the last check proves something: the cache can hold the new tokens again
    // only if the rejection branch copied them from the row.
    core_->auth().write_cache(std::nullopt);
    release.set_value();

    auto got = outcome.get();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The 401 concerned the old token, so the outcome is Renewed with the values of the new row,
    // and the session is not cleared.
    EXPECT_EQ(renewed_of(got), (Renewed{kNow + 3600, "device-new"}));
    EXPECT_EQ(row(), signed_in);
    EXPECT_EQ(core_->auth().cached(), signed_in);
}

// A sign-out, or a new sign-in, while a renewal's request is out: the renewal's answer is
// dropped, the session stays as the user left it.
TEST_F(RenewalTest, ASessionChangedWhileTheRequestWasOutKeepsTheChange) {
    const AuthTokens signed_in{"access-new", "refresh-new", "device-new", kNow + 3600};
    for (bool sign_in_again : {false, true}) {
        SCOPED_TRACE(sign_in_again ? "signed in again" : "signed out");
        std::promise<void> release;
        ScriptedReply held = renewed_reply();
        held.hold = release.get_future().share();
        server_.push(std::move(held));
        store_row(kDue);

        Loop loop;
        auto outcome = loop.start(renew_session_reporting(core_, store_.handle(), config()));
        // The count covers both rounds, so the second has to wait for two requests; waiting for
        // one would return at once on the request of the first round.
        ASSERT_TRUE(server_.wait_requests(sign_in_again ? 2 : 1, 60s));
        // Raises the session version, so `write_renewed_tokens` finds another version than the one
        // the renewal began with and writes nothing. Signing in again raises it once more.
        ASSERT_TRUE(run_to_end(clear_session(core_, store_.handle())).has_value());
        if (sign_in_again) store_row(signed_in);
        release.set_value();

        auto got = outcome.get();
        ASSERT_TRUE(got.has_value()) << got.error().message;
        // The answer was a good one, yet the outcome is NoChange, so no event follows from it.
        EXPECT_TRUE(is_no_change(got));
        EXPECT_EQ(row(), sign_in_again ? std::optional(signed_in) : std::nullopt);
        EXPECT_EQ(core_->auth().cached(), sign_in_again ? std::optional(signed_in) : std::nullopt);
    }
}

TEST_F(RenewalTest, ConcurrentCallersMakeOneSeriesOfRequests) {
    // A success: the second caller finds the new expiry.
    std::promise<void> release;
    ScriptedReply held = renewed_reply();
    held.hold = release.get_future().share();
    server_.push(std::move(held));
    store_row(kDue);
    {
        Loop loop;
        auto first = loop.start(renew_session_reporting(core_, store_.handle(), config()));
        ASSERT_TRUE(server_.wait_requests(1, 60s));
        // Waits for the renewal lock, which the first renewal holds until its outcome is settled.
        auto second = loop.start(renew_session_reporting(core_, store_.handle(), config()));
        release.set_value();
        EXPECT_TRUE(renewed_of(first.get()).has_value());
        auto after = second.get();
        // It reads the row only after getting the lock and finds an expiry of now + 900, which is
        // not due.
        EXPECT_TRUE(is_no_change(after));
        EXPECT_FALSE(session_change_of(after).has_value());
    }
    EXPECT_EQ(server_.requests().size(), 1u);

    // Three failures leave the session due: the waiting caller makes its own three attempts.
    store_row(kDue);
    std::promise<void> release_failures;
    // Three replies for each caller. Holding the first is enough, because the others are asked for
    // only after it was answered.
    for (int i = 0; i < 6; ++i) {
        ScriptedReply failure = json_reply(500, "{}");
        if (i == 0) failure.hold = release_failures.get_future().share();
        server_.push(std::move(failure));
    }
    {
        Loop loop;
        auto first = loop.start(renew_session_reporting(core_, store_.handle(), config()));
        // Two, since the request of the first half is counted as well.
        ASSERT_TRUE(server_.wait_requests(2, 60s));
        auto second = loop.start(renew_session_reporting(core_, store_.handle(), config()));
        release_failures.set_value();
        EXPECT_FALSE(first.get().has_value());
        EXPECT_FALSE(second.get().has_value());
    }
    // One from the first half and three from each of the two callers. A failure is not shared: the
    // row is still due when the second caller gets the lock.
    EXPECT_EQ(server_.requests().size(), 7u);
}

TEST_F(RenewalTest, AnAnswerOnItsWayIsStoredWhenTheCallerHasGone) {
    std::promise<void> release;
    ScriptedReply held = renewed_reply();
    held.hold = release.get_future().share();
    server_.push(std::move(held));
    store_row(kDue);

    // Declared outside the block so that it outlives the loop, whose coroutine is bound to its
    // slot.
    asio::cancellation_signal cancel;
    {
        Loop loop;
        auto outcome = loop.start(renew_session_reporting(core_, store_.handle(), config()), cancel.slot());
        ASSERT_TRUE(server_.wait_requests(1, 60s));
        loop.post([&] { cancel.emit(asio::cancellation_type::terminal); });
        // The caller's result arrives while the reply is still held, which shows that a cancelled
        // caller does not wait for the service.
        auto got = outcome.get();
        EXPECT_FALSE(got.has_value());
        // Released before the loop is destroyed, because its destructor waits for the renewal task
        // and that task waits for this reply.
        release.set_value();
    }  // the loop runs until the renewal task has ended
    // Written by the renewal task on its own, as nobody was left to receive its outcome.
    EXPECT_EQ(row()->refresh_token, "refresh-2");
    EXPECT_EQ(core_->auth().cached()->refresh_token, "refresh-2");
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RenewalTest, TheRefreshTokenGoesOnlyToHttpsOrThisMachine) {
    store_row(kDue);
    // Each base has to be refused. Some only look local, with the loopback address in the user
    // part ahead of the real host; others may lead to this machine but carry a user name or write
    // the host as one decimal number, which the check does not accept.
    for (const char* base : {"http://sign-in.example.com", "ftp://127.0.0.1", "not an address", "http://127.0.0.1:@evil.test",
                             "http://evil.test\\@127.0.0.1", "http://user@localhost:1", "http://2130706433:1"}) {
        SCOPED_TRACE(base);
        auto outcome = renew(SessionConfig{base, "5.15.28", "linux"});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, HostError::Kind::Internal);
        // This wording comes from `check_refresh_address`, so the refusal happened before a
        // request was built and not through a failed connection.
        EXPECT_NE(outcome.error().message.find("must use https"), std::string::npos);
    }
    EXPECT_EQ(row(), kDue);
}

TEST_F(RenewalTest, NoAnswerIsReportedWithTheClientsWords) {
    store_row(kDue);
    // Nothing listens on the port of a server that is gone.
    std::string base;
    {
        // Used only to obtain a port that was in use a moment ago; the end of the block closes it.
        FakeModelServer gone;
        base = gone.base_url();
    }
    auto refused = renew(SessionConfig{base, "5.15.28", "linux"});
    ASSERT_FALSE(refused.has_value());
    // Only the start is compared, because the text in the brackets is the client's and can differ
    // between systems.
    EXPECT_TRUE(refused.error().message.starts_with("could not reach the sign-in service (")) << refused.error().message;

    // A service that never answers runs into the time limit.
    SessionSettings settings = core_->settings();
    // Applies to each attempt, so the three attempts below take about 600 ms together, plus the
    // pauses.
    settings.request_limit = 200ms;
    // A second core with the shorter limit, on the same store, so it reads the row stored above.
    // Memory mode needs no keyring, hence the null pointer.
    auto patient = std::make_shared<SessionCore>(
        std::make_shared<auth::AuthStore>(nullptr, auth::AuthStoreMode::Memory), pool_, settings);
    ScriptedReply no_answer;
    no_answer.status = 0;
    for (int i = 0; i < 3; ++i) server_.push(no_answer);
    auto silent = run_to_end(renew_session_reporting(patient, store_.handle(), config()));
    ASSERT_FALSE(silent.has_value());
    // "timed out" is the text for a head that did not come in time; a missing body would have been
    // reported as a malformed answer.
    EXPECT_EQ(silent.error().message, "could not reach the sign-in service (timed out) — still signed in, will retry");
    EXPECT_EQ(row(), kDue);
}

// The same fixture with a TLS server: the base constructor finds a certificate bundle and passes
// it to the client settings.
class RenewalTlsTest : public RenewalTest {
protected:
    RenewalTlsTest() : RenewalTest(FakeModelServer::Options{.transport = FakeModelServer::Transport::Tls}) {}
};

TEST_F(RenewalTlsTest, RenewsOverHttps) {
    store_row(kDue);
    server_.push(renewed_reply());
    auto outcome = renew();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(row()->access_token, "access-2");
}

// Covers the payload without any server: outcomes that leave the session alone give none, and a
// Renewed without device id and expiry gives `signedIn` alone.
TEST(SessionChange, PayloadsFollowTheOutcome) {
    EXPECT_FALSE(session_change_of(RenewOutcome(NoChange{})).has_value());
    EXPECT_FALSE(session_change_of(RenewOutcome(mivo::fail(HostError::internal("x")))).has_value());
    EXPECT_EQ(session_change_of(RenewOutcome(mivo::fail(HostError::not_authorized("x"))))->dump(), R"({"signedIn":false})");
    EXPECT_EQ(session_change_of(RenewOutcome(Renewed{}))->dump(), R"({"signedIn":true})");
    EXPECT_EQ(session_change_of(RenewOutcome(Renewed{7, "d"}))->dump(), R"({"deviceId":"d","expiresAt":7,"signedIn":true})");
}

TEST(SessionChange, StatusTexts) {
    EXPECT_EQ(http_status_text(503), "HTTP 503 Service Unavailable");
    EXPECT_EQ(http_status_text(418), "HTTP 418 I'm a teapot");
    // No reason phrase is known for 599, so the text ends after the number, without a trailing
    // space.
    EXPECT_EQ(http_status_text(599), "HTTP 599");
}

}  // namespace
}  // namespace agent_host::session

/*
 * Renews the stored session by posting its refresh token to the sign-in service.
 * `renew_session_reporting` takes the renewal lock, reads the row, decides whether it is due and
 * hands lock and tokens to `refresh`, a separate task that answers over a oneshot. `refresh`
 * repeats `attempt` while the service cannot be reached, then stores the new tokens or, on a
 * rejection, clears the session. Two versions guard against changes made meanwhile: the session
 * version for the row, the cache version for the cache. `session_change_of` turns the outcome into
 * the payload of a change event, or into nothing when there is nothing to tell.
 */
#include "agent_host/session/renewal.hpp"

#include <expected>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/http/credentials.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "refresh_response.hpp"

namespace agent_host::session {

namespace asio = boost::asio;
namespace http = platform::http;
namespace rt = platform::runtime;

namespace {

using Value = std::variant<NoChange, Renewed>;
// What the refresh task hands back. A plain expected: an answer nobody waits for any more is
// dropped without being looked at.
using Carried = std::expected<Value, HostError>;

// Appended to `api_base` as it stands, so the base must not end in a slash.
constexpr std::string_view kRefreshPath = "/agent/v1/auth/refresh";

// The refresh token goes only where it cannot be read on the way.
HostResult<void> check_refresh_address(const std::string& base) {
    if (http::may_carry_credentials(base)) return {};
    return mivo::fail(HostError::internal(
        fmt::format("refusing to send the refresh token to {}: the sign-in service must use https", base)));
}

// Reads `stored.device_id` without a check: `renew_session_reporting` has already returned for a
// row that lacks one.
std::string request_body(const AuthTokens& stored, const SessionConfig& config) {
    platform::json::JsonWriter w;
    w.begin_object()
        .field("appVersion", config.app_version)
        .field("deviceId", *stored.device_id)
        .field("platform", config.platform)
        .field("refreshToken", stored.refresh_token)
        .end_object();
    return w.take();
}

// One attempt's outcome.
struct Answer {
    // Starts as Failed, so an early return in `attempt` needs to set only the text. Failed without
    // `malformed` is the one state that `refresh` tries again.
    enum class Kind { Success, Rejected, Failed } kind = Kind::Failed;
    std::string body;     // Success
    std::string failure;  // Failed: the text for "could not reach" or, with `malformed`, the body's fault
    bool malformed = false;
};

// One deadline covers the head and the body together: with a limit of 200 ms, a head that takes
// 150 ms leaves 50 ms for the body.
asio::awaitable<Answer> attempt(const http::Client& client, http::Request request, const SessionSettings& settings) {
    Answer out;
    auto started = client.start(std::move(request));
    if (!started.has_value()) {
        out.failure = http::error_text(started.error());
        co_return out;
    }
    http::Transfer transfer = std::move(*started);
    const auto deadline = rt::Clock::now() + settings.request_limit;
    auto head = co_await rt::with_deadline(transfer.head(), deadline);
    // Two layers: the outer result is empty when the deadline passed, the inner one holds the
    // transfer's own error.
    if (!head.has_value()) {
        out.failure = "timed out";
        co_return out;
    }
    if (!head->has_value()) {
        out.failure = http::error_text(head->error());
        co_return out;
    }
    const unsigned status = (*head)->status;
    // These two end the session and are not retried. Other statuses outside 200 to 299, such as
    // 400, 404 or 429, count as a failed attempt.
    if (status == 401 || status == 403) {
        out.kind = Answer::Kind::Rejected;
        co_return out;
    }
    if (status < 200 || status > 299) {
        out.failure = http_status_text(status);
        co_return out;
    }
    auto body = co_await rt::with_deadline(transfer.read_all(settings.body_limit), deadline);
    // Set before the body's result is looked at, so that a late or broken body after a 2xx head
    // also ends the retries. On success the flag has no effect, because the kind is then no longer
    // Failed.
    out.malformed = true;
    if (!body.has_value()) {
        out.failure = "the answer did not arrive in time";
    } else if (!body->has_value()) {
        out.failure = http::error_text(body->error());
    } else {
        out.kind = Answer::Kind::Success;
        out.body = std::move(**body);
    }
    co_return out;
}

// Steps from building the client to storing the answer; runs as a task of its own holding the
// renewal lock (`guard`), so an answer that is on its way is stored even when the caller has
// stopped waiting (`gone` is then cancelled, and no further attempt starts).
asio::awaitable<void> refresh(std::shared_ptr<SessionCore> core, agent_store::StoreActorHandle store,
                              SessionConfig config, AuthTokens stored, std::uint64_t version,
                              rt::AsyncMutex::Guard guard, rt::Oneshot<Carried>::Sender reply,
                              rt::CancellationToken gone) {
    // The lock is let go before the caller hears the outcome (it emits after the release).
    auto finish = [&](Carried value) {
        // `guard` lives in this coroutine's frame, so the lock would otherwise be held until the
        // frame is destroyed, after the reply was sent.
        guard.unlock();
        reply.send(std::move(value)).ignore();
    };
    const SessionSettings& settings = core->settings();

    http::ClientSettings client_settings = settings.client;
    // Connecting gets the same limit as a whole request, in place of whatever the client settings
    // carried.
    client_settings.connect_timeout = settings.request_limit;
    auto client = http::Client::create(client_settings);
    if (!client.has_value()) co_return finish(std::unexpected(HostError::internal(http::error_text(client.error()))));

    http::Request request;
    request.method = "POST";
    request.url = config.api_base + std::string(kRefreshPath);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = request_body(stored, config);

    Answer answer;
    // `n` is the number of the current attempt, and there is one attempt more than there are
    // pauses: pauses of 1 ms and 2 ms give three requests, with `pauses[0]` after the first and
    // `pauses[1]` after the second.
    for (std::size_t n = 1;; ++n) {
        // Leaves without `finish`, since the caller has already returned its own error. The lock
        // goes with the guard when the frame ends.
        if (gone.is_cancelled()) co_return;
        // `request` is copied for each attempt, because `attempt` moves its argument into the
        // client.
        answer = co_await attempt(*client, request, settings);
        if (answer.kind != Answer::Kind::Failed || answer.malformed) break;
        if (n == 1 + settings.pauses.size())
            co_return finish(std::unexpected(HostError::internal(fmt::format(
                "could not reach the sign-in service ({}) — still signed in, will retry", answer.failure))));
        auto paused = co_await rt::sleep_for(settings.pauses[n - 1], gone);
        if (!paused.has_value()) co_return;
    }

    if (answer.kind == Answer::Kind::Failed)
        co_return finish(std::unexpected(HostError::internal("malformed refresh response: " + answer.failure)));

    if (answer.kind == Answer::Kind::Rejected) {
        // Kept when a new sign-in replaced the row while the request was out.
        const std::uint64_t version = core->auth().cache_version();
        // The cache version was read before this query, so that a cache write landing during the
        // query can be told apart and is not replaced by an older row.
        auto now_stored = co_await read_stored_tokens(store);
        // The refresh token identifies the session: if the row still holds the one just rejected,
        // nobody signed in meanwhile. A failed read or an absent row also goes on to the clearing
        // below.
        if (now_stored.has_value() && *now_stored && (*now_stored)->refresh_token != stored.refresh_token) {
            core->auth().write_cache_if_unchanged(**now_stored, version);
            co_return finish(Renewed{(*now_stored)->expires_at, (*now_stored)->device_id});
        }
        (co_await clear_session(core, store)).ignore();
        co_return finish(std::unexpected(HostError::not_authorized("Session expired — sign in again")));
    }

    auto parsed = read_refresh_response(answer.body);
    if (!parsed.has_value())
        co_return finish(std::unexpected(HostError::internal("malformed refresh response: " + parsed.error())));
    const std::int64_t now = settings.clock();
    const std::int64_t lifetime = parsed->expires_in.value_or(kDefaultLifetime);
    std::int64_t expires_at = 0;
    // `now` is added to a lifetime the service chose, so the sum can leave the range. The sign of
    // the lifetime tells which end was passed: with now at 1,800,000,000 and the largest 64-bit
    // lifetime, the expiry becomes the largest value.
    if (__builtin_add_overflow(now, lifetime, &expires_at))
        expires_at = lifetime < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // A device id in the answer replaces the stored one; without it the stored one is carried
    // over, so that the next renewal still has one to send.
    AuthTokens renewed{std::move(parsed->access_token), std::move(parsed->refresh_token),
                       parsed->device_id ? std::move(parsed->device_id) : stored.device_id, expires_at};
    // Copied out before `renewed` is moved into the write.
    Renewed announced{renewed.expires_at, renewed.device_id};
    // A sign-out (or another sign-in) while the request was out wins over its answer.
    auto written = co_await write_renewed_tokens(core, store, std::move(renewed), version);
    if (!written.has_value()) co_return finish(std::unexpected(std::move(written).error()));
    if (!*written) co_return finish(NoChange{});
    co_return finish(std::move(announced));
}

}  // namespace

std::string http_status_text(unsigned status) {
    const std::string_view phrase = platform::http::reason_phrase(status);
    return phrase.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, phrase);
}

// Failures come in two strengths: a NotAuthorized error means the session is over, an Internal one
// that it could not be renewed this time. NoChange covers having nothing to renew, not being due
// yet, and losing to a sign-in or sign-out.
asio::awaitable<RenewOutcome> renew_session_reporting(std::shared_ptr<SessionCore> core,
                                                      agent_store::StoreActorHandle store, SessionConfig config) {
    // Taken before the row is read, so a second caller waits and then sees what the first one
    // stored; after a success it finds the new expiry and sends nothing.
    auto guard = co_await core->renew_lock().lock();
    if (!guard.has_value()) co_return mivo::fail(HostError::internal("the session renewal was cancelled"));

    // Must come before the read. A sign-in between the two lines then makes the version too old
    // and the renewal's write is refused; in the opposite order old tokens could be paired with
    // the new version.
    const std::uint64_t version = core->session_version();
    MIVO_CO_TRY(std::optional<AuthTokens> stored, co_await read_stored_tokens(store));
    if (!stored || !stored->device_id || !stored->expires_at) co_return NoChange{};
    // now < expiry - 60, without overflow at the bottom of the range.
    if (static_cast<__int128>(core->settings().clock()) < static_cast<__int128>(*stored->expires_at) - kRenewMargin)
        co_return NoChange{};
    // Comes before the task is spawned, so a refused address means no request at all, and the row
    // stays as it is.
    MIVO_CO_TRY_OK(check_refresh_address(config.api_base));

    auto [reply, answer] = rt::Oneshot<Carried>::create();
    rt::CancellationToken gone;
    // The guard moves into the task, which keeps other renewals out until `refresh` is done, even
    // when this coroutine is cancelled while waiting.
    rt::spawn(co_await asio::this_coro::executor,
              refresh(core, std::move(store), std::move(config), std::move(*stored), version, std::move(*guard),
                      std::move(reply), gone),
              "session renewal");
    auto got = co_await answer.receive();
    if (!got.has_value()) {
        // Only keeps further attempts from starting; a request already out still runs to its end
        // and its answer is stored.
        gone.cancel();
        co_return mivo::fail(HostError::internal("the session renewal was cancelled"));
    }
    if (!got->has_value()) co_return mivo::fail(std::move(*got).error());
    co_return std::move(**got);
}

// Gives no payload for NoChange and for Internal errors, since the user is still signed in as
// before. Absent optionals are left out of the payload instead of being written as null.
std::optional<nlohmann::json> session_change_of(const RenewOutcome& outcome) {
    if (!outcome.has_value()) {
        if (outcome.error().kind != HostError::Kind::NotAuthorized) return std::nullopt;
        return nlohmann::json{{"signedIn", false}};
    }
    const auto* renewed = std::get_if<Renewed>(&*outcome);
    if (renewed == nullptr) return std::nullopt;
    nlohmann::json payload = {{"signedIn", true}};
    if (renewed->device_id) payload["deviceId"] = *renewed->device_id;
    if (renewed->expires_at) payload["expiresAt"] = *renewed->expires_at;
    return payload;
}

}  // namespace agent_host::session

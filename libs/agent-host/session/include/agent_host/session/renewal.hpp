#pragma once
// Renewal of the signed-in session at the account API, shortly before the access token
// expires: one procedure for the runs' token requests and the host's commands, serialised by
// the core's renewal lock, which is held across the refresh request, its retries and the
// write or delete of the row. A caller that waited for the lock reads the row anew and finds
// the new expiry, so concurrent callers cause one refresh (or one series of attempts).
//
// Due: the row has a device id and an expiry, and now >= expiry - 60 s. The request is a POST
// of {"appVersion","deviceId","platform","refreshToken"} to "{api base}/agent/v1/auth/refresh",
// at most 3 attempts 500 and 1000 ms apart, each limited to 15 s; only an https base, or http
// on a loopback host, is ever sent the refresh token. 2xx: the answer's tokens replace the row
// and the cache. 401/403: the row is deleted (with the cache and the credential store's
// entries) unless it was replaced while the request was out, in which case the replacement is
// kept and cached.
//
// Cancellation: a caller cancelled while it waits for the lock or the row ends the renewal
// there. Once a refresh request has been sent, the renewal goes on without the caller: the
// service may already have spent the refresh token it was sent, so its answer is stored even
// when nobody waits for it (no further attempt starts after the caller has gone).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_host/error/host_error.hpp"
#include "agent_host/session/session_core.hpp"
#include "agent_host/session/tokens_row.hpp"
#include "agent_store/actor.hpp"

namespace agent_host::session {

// A session that is renewed (or was replaced meanwhile): what "session://changed" announces.
struct Renewed {
    std::optional<std::int64_t> expires_at;
    std::optional<std::string> device_id;
    friend bool operator==(const Renewed&, const Renewed&) = default;
};

struct NoChange {
    friend bool operator==(NoChange, NoChange) = default;
};

// No change, Renewed, or the HostError (NotAuthorized for a rejection, Internal otherwise).
using RenewOutcome = HostResult<std::variant<NoChange, Renewed>>;

inline constexpr std::int64_t kRenewMargin = 60;
inline constexpr std::int64_t kDefaultLifetime = 900;
inline constexpr const char* kSessionChangedEvent = "session://changed";

// Renews the row when it is due; never emits an event.
boost::asio::awaitable<RenewOutcome> renew_session_reporting(std::shared_ptr<SessionCore> core,
                                                             agent_store::StoreActorHandle store, SessionConfig config);

// The payload of "session://changed" for a renewal's outcome, or none (no event).
std::optional<nlohmann::json> session_change_of(const RenewOutcome& outcome);

// "HTTP 503 Service Unavailable", "HTTP 599" for a code without a standard phrase.
std::string http_status_text(unsigned status);

}  // namespace agent_host::session

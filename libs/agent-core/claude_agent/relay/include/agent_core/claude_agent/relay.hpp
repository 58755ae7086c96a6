#pragma once
// The Claude Agent model relay: a loopback endpoint per run whose URL is the child's model base
// URL. It forwards the child's Anthropic Messages requests to the account's model gateway
// (adding the account's bearer token and the run's headers) or to a local model runtime, and
// streams the reply back byte for byte (no decoding), 64 chunks at most in flight.
//
// Stable rules the Codex model shim reuses: `StallLimits` and `kLocalModelStalled` (local models
// only: a time limit for the reply head and the first body chunk, another for each later chunk,
// and no other limit), `upstream_url` (the path rest is "" or "/…" without dot segments, and the
// address keeps the base's origin), `is_passthrough_header` (what the child may not set or read:
// credentials, cookies, hop-by-hop and framing headers, our own X-Mivo-* headers), and the kept
// failure (`FailureSlot`: the last upstream failure; a successful reply head clears it).
//
// The child never holds a credential: whatever authorization it sends is dropped. Dropping the
// `Relay` stops it: the port closes, connections drop and upstream transfers are aborted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_core/engine/gateway_failure.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "agent_core/engine/session.hpp"
#include "agent_types/errors.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/cancellation.hpp"
#include "quarle_types/message.hpp"

namespace agent_core::claude_agent {
class StallWatch;
}

namespace agent_core::claude_agent::relay {

inline constexpr std::size_t kBodyLimit = 67'108'864;
// Error bodies are read whole to find their message, up to this much.
inline constexpr std::size_t kErrorBodyLimit = 1u << 20;
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::string_view kLocalModelStalled =
    "The local model stopped responding. This computer may be low on memory or too slow for this model. Close "
    "other apps, pick a smaller model, or switch to a cloud model.";

struct StallLimits {
    static constexpr std::chrono::seconds kFirstWait{300};
    static constexpr std::chrono::seconds kChunkWait{120};
    std::chrono::steady_clock::duration first_wait = kFirstWait;  // the head, then the first chunk
    std::chrono::steady_clock::duration chunk_wait = kChunkWait;  // each later chunk
};

using engine::FailureOrigin;

struct UpstreamFailure {
    std::string message;
    std::uint16_t status = 0;
    FailureOrigin origin = FailureOrigin::Answer;
    bool operator==(const UpstreamFailure&) const = default;
};

// The status a bridge answers its child with for an upstream (or session) failure of `status`:
// 401 and 403 become 400, which neither program retries (a rejected credential stays rejected),
// a status outside 100-999 becomes 502; any other is kept.
unsigned answered_status(unsigned status);

// The last upstream failure, shared by the endpoint's tasks and its handle; any thread.
class FailureSlot {
public:
    void record(std::uint16_t status, std::string message, FailureOrigin origin = FailureOrigin::Answer);
    void clear();
    std::optional<UpstreamFailure> take();
    std::optional<UpstreamFailure> peek();

private:
    std::mutex mutex_;
    std::optional<UpstreamFailure> failure_;
};

struct RelayConfig {
    std::string base_url;  // trimmed, without trailing "/"
    std::optional<float> compression_ratio;
    std::optional<StallLimits> stall_limits;           // set for a local model only
    std::shared_ptr<engine::SessionProvider> session;  // set for the gateway only
    platform::crypto::Uuid run_id;
    std::optional<std::string> ca_bundle;  // the certificate authorities to trust instead of the system's
    // The run's model requests: one is taken per Messages request; none left, the request is
    // refused with a status the program does not retry. None: no bound.
    std::shared_ptr<engine::RequestBudget> budget;
    // Told the usage of each successful reply passed on (read from its body as it goes by), before
    // the child has the end of that reply; `stop` ends with the relay. None: replies are not read.
    std::function<boost::asio::awaitable<void>(quarle_types::Usage usage, platform::runtime::CancellationToken stop)>
        on_reply_usage;
};

// The address a request goes to: base_url + rest + "?query" (when there is a query). None when
// the rest is neither empty nor "/…", holds a "." or ".." segment (also percent-encoded or
// after a backslash), or the address would leave the base's origin.
std::optional<std::string> upstream_url(std::string_view base_url, std::string_view rest, std::string_view query);

// False for headers the child may not pass on (and the upstream may not pass back).
bool is_passthrough_header(std::string_view name);

// The message of an upstream error body: "user_message", else "message", else "error"."message",
// whichever is present first; a string, cut to 2,000 characters; none otherwise.
std::optional<std::string> upstream_error_message(std::string_view body);

// {"type": "error", "error": {"type": "api_error", "message": message}} with that status.
platform::http::ServerResponse error_response(unsigned status, std::string_view message);

// An error reply's body, at most kErrorBodyLimit bytes; each chunk re-arms `watch` (when there is
// one) with the limits' chunk wait. What could not be read is missing.
boost::asio::awaitable<std::string> read_error_body(platform::http::Transfer& transfer,
                                                    const std::shared_ptr<StallWatch>& watch,
                                                    const std::optional<StallLimits>& limits);

// The client both model bridges call upstream with: the connect limit and no silence limit (a
// gateway reply may take as long as it takes; local models have their stall limits).
mivo::Result<platform::http::Client, platform::http::HttpError> upstream_client(std::optional<std::string> ca_bundle);

// "1" for 1.0, "0.25", ...: the shortest decimal form.
std::string ratio_text(float ratio);

class Relay {
public:
    // Fails with Internal "could not open the local model relay: {}" or "could not build the
    // relay's HTTP client: {}".
    static mivo::Result<Relay, agent_types::AgentError> start(boost::asio::any_io_executor executor, RelayConfig config);

    Relay(Relay&&) noexcept;
    Relay& operator=(Relay&&) noexcept;
    ~Relay();

    // "http://127.0.0.1:{port}/r/{route token}/anthropic": a secret; never log or show it.
    const std::string& url() const { return url_; }
    // The kept failure, taken out.
    std::optional<UpstreamFailure> take_failure() { return failures_->take(); }
    // The kept failure, left in place (what a retry of it is about).
    std::optional<UpstreamFailure> last_failure() { return failures_->peek(); }

    struct State;

private:
    Relay(std::shared_ptr<State> state, platform::http::Server server, std::string url);
    std::shared_ptr<State> state_;
    std::shared_ptr<FailureSlot> failures_;
    platform::http::Server server_;
    std::string url_;
};

}  // namespace agent_core::claude_agent::relay

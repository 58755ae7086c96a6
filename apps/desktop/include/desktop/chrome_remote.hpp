#pragma once
// Chrome on a linked device, driven through the hosted browser-link service.
//
// ChromeOnDemand is the Chrome connector of one run (made by run_start when the request names
// a device): each connect opens a new RemoteChrome session by posting "begin". A session posts
// every browser operation unchanged to "{api base}/browser-link/browsers/{device}/call" with
// the account's bearer token, and a monitor task asks the service once a second how the run
// is doing on the device, broadcasting that as "browser://activity". Whatever leaves the
// outcome of a remote action unknown (no sign-in, the service unreachable or failing, a
// reply that could not be read) ends the session for good: "Disconnected" is broadcast, a
// "stop" is posted and the run is cancelled, and the agent is told not to replay the action.
//
// Ownership and threads: a session is shared by the run's browser host and its monitor task;
// the agent's calls, the monitor and the run's end may use it at once from any run-time
// thread. `ended` is set by one atomic swap, so exactly one of them does the closing work.
// The tab lock is held only while the remembered tab is read or replaced. The session holds
// the host weakly: once the host is gone, requests fail as not signed in and the session ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_tools/browser_prefer.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_host {
class HostState;
}
namespace platform::http {
class Client;
}

namespace desktop::chrome_remote {

using Duration = std::chrono::steady_clock::duration;

struct ChromeSettings {
    static constexpr std::chrono::seconds kBegin{8};
    static constexpr std::chrono::seconds kOperation{95};
    static constexpr std::chrono::seconds kStatus{4};
    static constexpr std::chrono::seconds kStopAfterFailure{4};
    static constexpr std::chrono::seconds kEnd{5};
    static constexpr std::chrono::seconds kPollEvery{1};

    Duration begin = kBegin;
    Duration operation = kOperation;
    Duration status = kStatus;
    Duration stop_after_failure = kStopAfterFailure;
    Duration end = kEnd;
    Duration poll_every = kPollEvery;
    // The HTTP client's trust store (tests' own CA) and proxy choice.
    std::optional<std::string> ca_bundle;
    bool direct = false;
};

inline constexpr std::string_view kActivityEvent = "browser://activity";
inline constexpr std::string_view kInvalidDevice = "Invalid Chrome device. Choose it under Settings → Browser use.";
inline constexpr std::string_view kRunEnded =
    "This Chrome run ended. Reconnect and start a new run; do not replay an action with an unknown result.";
inline constexpr std::string_view kSignIn = "Sign in to Mivo to use Chrome.";
inline constexpr std::string_view kUnreachable =
    "Chrome could not be reached. If an action was in flight its result is unknown; do not replay it.";
inline constexpr std::string_view kCouldNotDo = "Chrome could not do that.";
// The bearer token is never sent in the clear to another machine.
inline constexpr std::string_view kInsecureAddress =
    "Chrome could not be reached: the browser-link address must use https, so nothing was sent.";
inline constexpr std::uint16_t kInsecureStatus = 403;

// A relay failure: the reply's status (401 without sign-in, 504 when the service could not be
// reached or its answer was lost) and a message for the agent or the user.
struct RelayFailure {
    std::uint16_t status = 0;
    std::string message;
    bool refused_action() const { return status >= 200 && status <= 299; }
};
using RelayResult = mivo::Result<nlohmann::json, RelayFailure>;

// 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_device_id(std::string_view device_id);

// The reply of the service read as the relay's result: 2xx {"ok": true, "result"} is the
// value; any other 2xx is a refused action; other statuses carry the service's message.
RelayResult outcome(std::uint16_t status, const nlohmann::json& body);

// "scheme://host[:port]" of an absolute address with a tuple origin; none for addresses that
// do not parse or whose origin is opaque (data:, file:, ...).
std::optional<std::string> origin_of(std::string_view address);

class RemoteChrome final : public agent_tools::BrowserHost, public std::enable_shared_from_this<RemoteChrome> {
public:
    struct Private {};
    RemoteChrome(Private, boost::asio::any_io_executor executor, std::weak_ptr<agent_host::HostState> host,
                 std::string device_id, platform::crypto::Uuid run_id, platform::crypto::Uuid conversation_id,
                 ChromeSettings settings);
    ~RemoteChrome() override;

    // Checks the device id, posts "begin" and starts the monitor; the open session, or the
    // failure's message ("Disconnected" is broadcast when "begin" failed).
    static boost::asio::awaitable<mivo::Result<std::shared_ptr<RemoteChrome>, std::string>> start(
        boost::asio::any_io_executor executor, std::weak_ptr<agent_host::HostState> host, std::string device_id,
        platform::crypto::Uuid run_id, platform::crypto::Uuid conversation_id, ChromeSettings settings);

    bool is_connected_chrome() const override { return true; }
    bool offers_chrome() const override { return false; }
    bool chrome_is_default() const override { return false; }
    boost::asio::awaitable<agent_tools::BrowserResult> call(std::string action, nlohmann::json args) override;
    std::optional<std::string> page_url(std::optional<std::string> tab) override;
    boost::asio::awaitable<void> end(bool stopped) override;

    // One relay request: the action and its arguments, the run id, and for "act" the origin of
    // the page it targets.
    boost::asio::awaitable<RelayResult> send(std::string action, nlohmann::json args, Duration timeout);

    bool ended() const { return ended_.load(); }

private:
    boost::asio::awaitable<void> monitor();
    void emit(std::string_view label);
    // Broadcasts "Disconnected", posts "stop" and cancels the run: the closing work after a
    // lost outcome, done by whoever set `ended`.
    boost::asio::awaitable<void> close_disconnected();
    boost::asio::awaitable<void> cancel_run();

    boost::asio::any_io_executor executor_;
    std::weak_ptr<agent_host::HostState> host_;
    std::string device_id_;
    std::shared_ptr<platform::http::Client> client_;  // none when it could not be made
    mutable std::mutex tab_mutex_;
    std::optional<std::string> current_tab_;         // guarded by tab_mutex_
    std::map<std::string, std::string> tab_urls_;    // guarded by tab_mutex_; at most one pair
    platform::crypto::Uuid run_id_;
    platform::crypto::Uuid conversation_id_;
    ChromeSettings settings_;
    std::atomic<bool> ended_{false};
};

// The Chrome connector of one run. Immutable; the device id is checked by connect.
class ChromeOnDemand final : public agent_tools::ChromeConnector {
public:
    ChromeOnDemand(boost::asio::any_io_executor executor, std::weak_ptr<agent_host::HostState> host,
                   std::string device_id, platform::crypto::Uuid run_id, platform::crypto::Uuid conversation_id,
                   ChromeSettings settings = {});

    boost::asio::awaitable<mivo::Result<std::shared_ptr<agent_tools::BrowserHost>, std::string>> connect() override;

private:
    boost::asio::any_io_executor executor_;
    std::weak_ptr<agent_host::HostState> host_;
    std::string device_id_;
    platform::crypto::Uuid run_id_;
    platform::crypto::Uuid conversation_id_;
    ChromeSettings settings_;
};

}  // namespace desktop::chrome_remote

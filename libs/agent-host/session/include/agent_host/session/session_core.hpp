#pragma once
// SessionCore: what the session code of one process shares, made once by the host (tests make
// their own): the token cache (inside AuthStore), the renewal lock that serialises every
// renewal of the session (from a run or from a command), the blocking pool for the credential
// store, and the renewal's time limits and clock.
//
// The three texts of the host's configuration that the renewal needs travel with the calls
// as a SessionConfig; the settings row is reached through the store handle passed to each call.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "agent_core/auth/auth_store.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace agent_host::session {

// The whole-second wall clock of the session code: 0 before 1970.
std::int64_t now_seconds();
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point time);

// The host configuration's texts the renewal reads.
struct SessionConfig {
    std::string api_base;     // the agent API base address, used as it is
    std::string app_version;  // "5.15.28" in the desktop program
    std::string platform;     // "linux"
};

struct SessionSettings {
    static constexpr std::chrono::milliseconds kRequestLimit{15'000};
    static constexpr std::size_t kBodyLimit = 1u << 20;

    // One refresh request, connecting included, until its whole answer is in.
    std::chrono::milliseconds request_limit = kRequestLimit;
    // After the first and the second failed attempt; a third failure ends the renewal.
    std::array<std::chrono::milliseconds, 2> pauses = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    std::size_t body_limit = kBodyLimit;
    // The renewal's client (the CA bundle of the tests); its connect limit is request_limit.
    platform::http::ClientSettings client;
    // Read for the due check and the new expiry.
    std::function<std::int64_t()> clock = now_seconds;
};

class SessionCore {
public:
    // `auth` is the process's one token cache; `blocking` runs the credential-store calls and
    // must outlive every call made with this core.
    SessionCore(std::shared_ptr<agent_core::auth::AuthStore> auth, boost::asio::thread_pool& blocking,
                SessionSettings settings = {})
        : auth_(std::move(auth)), blocking_(blocking), settings_(std::move(settings)) {}
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    agent_core::auth::AuthStore& auth() const { return *auth_; }
    boost::asio::thread_pool& blocking() const { return blocking_; }
    const SessionSettings& settings() const { return settings_; }
    platform::runtime::AsyncMutex& renew_lock() { return renew_lock_; }
    // The session's version moves with every sign-in and sign-out, under the write lock,
    // which covers one change of the row and the cache together (never a network wait). A
    // renewal stores its answer only when the version it started from is still the current.
    platform::runtime::AsyncMutex& write_lock() { return write_lock_; }
    std::uint64_t session_version() const { return session_version_.load(); }
    void next_session_version() { session_version_.fetch_add(1); }

private:
    std::shared_ptr<agent_core::auth::AuthStore> auth_;
    boost::asio::thread_pool& blocking_;
    SessionSettings settings_;
    platform::runtime::AsyncMutex renew_lock_;
    platform::runtime::AsyncMutex write_lock_;
    std::atomic<std::uint64_t> session_version_{0};
};

}  // namespace agent_host::session

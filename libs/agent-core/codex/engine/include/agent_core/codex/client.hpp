#pragma once
// The program's end of the JSON-RPC conversation with a Codex app-server child: one compact JSON
// object per line each way, no "jsonrpc" member written or required. Requests wait for their
// replies (many may be outstanding, from many tasks); what the child starts itself, its
// notifications and its own requests, arrives in order on a bounded queue of `Incoming` items,
// which ends with one `Closed` when the child's output ends. A reader task of the client's own
// reads the child's output; while the queue is full it reads nothing, so the queue is the only
// back-pressure between the child and the run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_sandbox/line_session.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"

namespace agent_core::codex {

inline constexpr std::size_t kIncomingCapacity = 512;

struct RpcError {
    enum class Kind { NotRunning, Timeout, Refused };
    Kind kind = Kind::NotRunning;
    std::string method;   // Timeout, Refused
    std::int64_t code = 0;  // Refused
    std::string message;  // Refused

    static RpcError not_running() { return {}; }
    // "the Codex process is not running", "Codex did not answer {} in time", "Codex refused {}: {}".
    [[nodiscard]] std::string text() const;
    bool operator==(const RpcError&) const = default;
};

struct Incoming {
    enum class Kind { Notification, Request, Closed };
    Kind kind = Kind::Closed;
    std::string method;
    nlohmann::json id;  // Request only: as received, any type
    nlohmann::json params;
};

// The receiving end of the incoming queue; dropping it ends the reader task at its next push.
class IncomingQueue {
public:
    explicit IncomingQueue(platform::runtime::Channel<Incoming> channel) : channel_(std::move(channel)) {}
    IncomingQueue(IncomingQueue&& other) noexcept : channel_(std::move(other.channel_)) { other.channel_.reset(); }
    IncomingQueue& operator=(IncomingQueue&&) = delete;
    ~IncomingQueue() {
        if (channel_) channel_->close();
    }
    // The next item; `Closed` after the last one (also on every later call).
    boost::asio::awaitable<Incoming> next();
    // The same, or nothing when `cancel` fires first (no item is lost then).
    boost::asio::awaitable<std::optional<Incoming>> next(const platform::runtime::CancellationToken& cancel);
    // The next item when one is waiting (`Closed` once the queue has ended), else nothing.
    std::optional<Incoming> try_next();

private:
    std::optional<platform::runtime::Channel<Incoming>> channel_;
};

class RpcClient {
public:
    // Starts the reader task on `executor`; it owns the child's output lines.
    static std::pair<std::shared_ptr<RpcClient>, IncomingQueue> start(agent_sandbox::SessionProcess process,
                                                                       const boost::asio::any_io_executor& executor);

    // {"id":N,"method":...,"params":...}; the reply's "result" (null when it has none).
    boost::asio::awaitable<mivo::Result<nlohmann::json, RpcError>> request(std::string method, nlohmann::json params,
                                                                           std::chrono::steady_clock::duration limit);
    boost::asio::awaitable<mivo::Result<void, RpcError>> notify(std::string_view method,
                                                                std::optional<nlohmann::json> params = std::nullopt);
    boost::asio::awaitable<mivo::Result<void, RpcError>> respond(const nlohmann::json& id, const nlohmann::json& result);
    boost::asio::awaitable<mivo::Result<void, RpcError>> respond_error(const nlohmann::json& id, std::int64_t code,
                                                                       std::string_view message);
    // Drops a waiting request's entry; its waiter then sees NotRunning, and a late reply is ignored.
    void forget(std::uint64_t id);

    const std::shared_ptr<agent_sandbox::SessionControl>& control() const { return control_; }
    // Closes the child's standard input.
    boost::asio::awaitable<void> close_input() { return writer_.close(); }

    struct Pending;
    RpcClient(agent_sandbox::SessionWriter writer, std::shared_ptr<agent_sandbox::SessionControl> control,
              std::shared_ptr<Pending> pending);

private:
    boost::asio::awaitable<mivo::Result<void, RpcError>> write(std::string line);

    agent_sandbox::SessionWriter writer_;
    std::shared_ptr<agent_sandbox::SessionControl> control_;
    std::shared_ptr<Pending> pending_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace agent_core::codex

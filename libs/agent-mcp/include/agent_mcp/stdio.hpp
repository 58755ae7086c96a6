#pragma once
// StdioTransport: JSON-RPC to an MCP server that runs as our child, one line of compact JSON
// per message on its stdin, one message per line of its stdout. Its stderr is never parsed:
// the last part of it is quoted (secrets removed) when the connection is lost.
//
// The child is a ServiceProcess: a process group of its own, an environment made from
// scratch, three pipes. Dropping the transport kills the child's whole group and reaps the
// child, so a server started through a launcher (a shell, npx) leaves no process behind.
//
// A request writes its line and reads lines until its reply, answering "ping" on the way; its
// time limit covers the write as well as the wait, so a child that stops reading cannot hold a
// request. A message left half written (its write was cut off by a limit or by the caller
// dropping the operation) breaks the transport: the child would read the next message as the
// rest of that line, so every later operation fails at once with Lost.
//
// The transport owns no thread and takes no lock: its operations need exclusive use, which
// the client gives it behind its own lock, and must run on the executor given to start().
// An operation abandoned by its caller leaves the state consistent: bytes already read stay
// buffered for the next request. The program must ignore SIGPIPE.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_mcp/error.hpp"
#include "agent_sandbox/service_process.hpp"
#include "mivo/result.hpp"

namespace agent_mcp {

struct StdioSettings {
    static constexpr std::chrono::milliseconds kCloseGrace{300};
    static constexpr std::chrono::milliseconds kExitCheckInterval{20};
    static constexpr std::chrono::milliseconds kNotifyLimit{10'000};
    static constexpr std::chrono::milliseconds kCancelNoticeLimit{2'000};
    static constexpr std::chrono::milliseconds kStderrSettle{1'000};

    // close(): how long the child may take to exit by itself, and how often that is checked.
    std::chrono::milliseconds close_grace = kCloseGrace;
    std::chrono::milliseconds exit_check_interval = kExitCheckInterval;
    // How long the line of a notification may take to go out.
    std::chrono::milliseconds notify_limit = kNotifyLimit;
    // The same for the "notifications/cancelled" sent after a request timed out.
    std::chrono::milliseconds cancel_notice_limit = kCancelNoticeLimit;
    // When the connection is lost, how long to wait for the rest of the child's stderr (it
    // normally ends with the child) before quoting it.
    std::chrono::milliseconds stderr_settle = kStderrSettle;
};

class StdioTransport {
public:
    // Longest accepted output line, its line feed included.
    static constexpr std::size_t kMaxReplyBytes = 16u << 20;
    // Most bytes taken from the child's stdout in one read.
    static constexpr std::size_t kReadBufferBytes = 8192;
    // Longest piece of the child's stderr quoted in a Lost error, in characters.
    static constexpr std::size_t kStderrTailChars = 300;

    // Starts the child (no message is exchanged). Start "{program}: {kind}" ("entity not
    // found", "permission denied", ...) when it cannot be started, Start "the server's pipes
    // were not available" when its stdin or stdout is missing. `secrets` are removed from every
    // stderr text that enters an error.
    static mivo::Result<StdioTransport, McpError> start(const agent_sandbox::ServiceSpec& spec,
                                                        std::vector<std::string> secrets,
                                                        const boost::asio::any_io_executor& executor,
                                                        StdioSettings settings = {});

    StdioTransport(StdioTransport&&) noexcept;
    StdioTransport& operator=(StdioTransport&&) noexcept;
    // Kills the child's process group, then the child, and reaps it.
    ~StdioTransport();

    // Sends a request (ids 1, 2, 3, ... per transport) and waits for its reply: its "result",
    // McpError::Server for an error reply, Timeout (whole seconds of `limit`) when the limit
    // passes first (the child is then sent "notifications/cancelled"), Lost when the child
    // closes its output or a write or read fails, TooLarge for a line over kMaxReplyBytes.
    boost::asio::awaitable<mivo::Result<nlohmann::json, McpError>> request(std::string method, nlohmann::json params,
                                                                          std::chrono::milliseconds limit);
    // Writes a notification line (within `notify_limit`).
    boost::asio::awaitable<mivo::Result<void, McpError>> notify(std::string method, nlohmann::json params);
    // Waits up to the close grace for the child to exit by itself (its stdin stays open), then
    // kills its group and reaps it. Never fails.
    boost::asio::awaitable<void> close();

    // Asks without waiting whether the child still runs.
    bool is_running();
    // The child's process group (its own pid).
    std::optional<pid_t> pgid() const;
    // The id the next request will carry.
    std::uint64_t next_id() const;

    struct State;

private:
    explicit StdioTransport(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace agent_mcp

#pragma once
// A child program spoken to in lines: the caller writes one line at a time to its stdin and
// receives its stdout as lines, while the last lines of its stderr are kept for error
// messages. The three pieces (writer, line queue, control) may be used from different tasks.
//
// Stdout and stderr are read by separate tasks, so the end of stdout says nothing about how
// much of stderr has been read: an error message about a child that ended takes the tail with
// stderr_tail_at_end(), which waits for the stderr reader to reach the end of the pipe.
//
// The line queue holds at most 256 lines; when it is full the reader stops and the child
// blocks on its full pipe (back-pressure). Lines are decoded as UTF-8 with invalid bytes
// replaced, so a stray byte never ends the session early. The program must ignore SIGPIPE.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_sandbox/process_supervisor.hpp"
#include "agent_sandbox/service_process.hpp"
#include "mivo/result.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/write_lock.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/watch.hpp"

namespace agent_sandbox {

namespace detail {
class OwnedChild;
struct WriterState;
}  // namespace detail

inline constexpr std::size_t kSessionQueueLines = 256;
inline constexpr std::size_t kStderrTailLines = 40;

struct SessionSpec {
    std::string program;
    std::vector<std::string> args;
    EnvPairs env;  // the child's complete environment (start from base_os_env)
    std::optional<std::filesystem::path> cwd;
    // Set: the child and everything it starts write only where the lock allows
    // (platform/process/write_lock.hpp); spawn_session fails where the kernel cannot lock.
    std::optional<platform::process::WriteLock> write_lock;
    // Set: the child and everything it starts run inside the boundary
    // (platform/process/boundary.hpp); spawn_session fails where the machine cannot give one.
    std::optional<platform::process::Boundary> boundary;
};

struct SessionTimings {
    // How long kill() waits after SIGTERM before SIGKILL.
    std::chrono::nanoseconds kill_grace = std::chrono::milliseconds(1500);
    // How long stderr_tail_at_end() waits for the end of stderr: a descendant that escaped the
    // group may keep the pipe open long after the child ended.
    std::chrono::nanoseconds stderr_end_limit = std::chrono::seconds(5);
};

// Shared handle to the child's stdin; copies share one pipe, and lines of concurrent
// senders never interleave.
class SessionWriter {
public:
    // Writes `line` and a line feed. Io "stdin closed" after close().
    boost::asio::awaitable<mivo::Result<void, ProcessError>> send_line(std::string line);
    // Closes stdin so the child sees the end of its input; later sends fail.
    boost::asio::awaitable<void> close();

private:
    friend mivo::Result<struct SessionProcess, ProcessError> spawn_session(const SessionSpec&,
                                                                          const boost::asio::any_io_executor&,
                                                                          SessionTimings);
    std::shared_ptr<detail::WriterState> state_;
};

// The receiving end of the output lines. Dropping it stops the reader.
class SessionLines {
public:
    explicit SessionLines(platform::runtime::Channel<std::string> channel) : channel_(std::move(channel)) {}
    SessionLines(SessionLines&& other) noexcept : channel_(std::move(other.channel_)) { other.channel_.reset(); }
    SessionLines& operator=(SessionLines&&) = delete;
    ~SessionLines() {
        if (channel_)
            channel_->close();
    }

    // The next line; nothing once stdout has ended and every line was taken.
    boost::asio::awaitable<std::optional<std::string>> next();
    // The same, ending early with Cancelled when `cancel` fires (no line is lost then); Closed
    // once stdout has ended and every line was taken.
    boost::asio::awaitable<platform::runtime::Result<std::string>> next(const platform::runtime::CancellationToken& cancel);

private:
    std::optional<platform::runtime::Channel<std::string>> channel_;
};

class SessionControl {
public:
    SessionControl(std::optional<pid_t> pgid, std::unique_ptr<detail::OwnedChild> child, SessionTimings timings);
    ~SessionControl();

    std::optional<pid_t> pgid() const { return pgid_; }
    // The kept stderr lines joined with "\n" (no trailing line feed), as read so far.
    std::string stderr_tail() const;
    // The same once stderr has been read to its end, so that everything the child wrote before
    // it ended is in; after stderr_end_limit, what has been read by then. For a child that has
    // ended or been killed: a live one keeps its stderr open.
    boost::asio::awaitable<std::string> stderr_tail_at_end();
    // SIGTERM to the group, up to kill_grace for the child to exit, then SIGKILL to the
    // group (which reaches descendants left behind); the child is reaped.
    boost::asio::awaitable<void> kill();

    void push_stderr_line(std::string line);
    // Called by the stderr reader once it has reached the end of the pipe.
    void stderr_ended();

private:
    std::optional<pid_t> pgid_;
    SessionTimings timings_;
    mutable std::mutex tail_mutex_;
    std::deque<std::string> tail_;
    platform::runtime::Watch<bool> stderr_ended_{false};
    platform::runtime::AsyncMutex child_mutex_;
    std::unique_ptr<detail::OwnedChild> child_;
};

struct SessionProcess {
    SessionWriter writer;
    SessionLines lines;
    std::shared_ptr<SessionControl> control;
};

// The reader tasks run on `executor`.
mivo::Result<SessionProcess, ProcessError> spawn_session(const SessionSpec& spec,
                                                         const boost::asio::any_io_executor& executor,
                                                         SessionTimings timings = {});

}  // namespace agent_sandbox

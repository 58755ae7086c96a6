#pragma once
// One program under a pseudo-terminal: the user's interactive shell or an agent's command.
// The session owns the child (leader of a session of its own), the master side, a 4 MiB
// scrollback ring, the output not yet delivered to live viewers, the viewers themselves and
// the description shown to the user interface.
//
// Two threads per session: the reader moves output from the terminal into the ring and the
// pending buffer; it owns the master descriptor, waits in poll() on it and on a stop
// eventfd, and closes the descriptor itself once it has left its loop. The watcher notices
// the child's exit (through its pidfd) and records the end once the reader has drained.
//
// Ending a terminal ends its whole session: a shell with job control runs jobs in process
// groups of their own, so every group of the terminal's session is signalled. Shared by the
// manager's table, the two threads and any holder; every member is thread-safe.
//
// Lock order: pending before ring and before the output cell (the reader), pending before the
// end lock and the subscribers (attach); every other lock is taken alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_sandbox/pty_error.hpp"
#include "agent_sandbox/pty_registry.hpp"
#include "agent_sandbox/scrollback_ring.hpp"
#include "agent_sandbox/terminal_env.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/watch.hpp"

namespace agent_sandbox {

inline constexpr std::size_t kPendingLimit = 512 * 1024;

struct PtySpawnSpec {
    std::string cwd;
    std::optional<std::string> run_id;  // set: an agent run owns the session
    std::optional<std::string> title;
    std::optional<std::string> command;
    // The shell and all it starts can write no file (platform/process/write_lock.hpp); where
    // the kernel cannot lock, the session is not started.
    bool write_locked = false;
    std::shared_ptr<PidRegistry> registry;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

struct PtyStatus {
    enum class Kind { Running, Exited, Killed };
    Kind kind = Kind::Running;
    std::optional<std::int32_t> code;  // Exited
    friend bool operator==(const PtyStatus&, const PtyStatus&) = default;
};

struct PtySessionInfo {
    platform::crypto::Uuid terminal_id;
    platform::crypto::Uuid workspace_id;
    std::string title;
    std::string cwd;
    std::string shell;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::uint32_t> pid;
    PtyStatus status;
    std::int64_t created_at = 0;
    std::optional<std::string> degraded;
    std::optional<std::string> owner_run_id;  // absent: the user owns it
    std::string label;
    std::optional<std::string> command;
    std::int64_t started_at = 0;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> ended_at;
    bool write_locked = false;  // not in the JSON record: the tools read it, the page does not
};

// The record as JSON, keys in their fixed order; text that is not valid UTF-8 (a folder
// name, say) is written with U+FFFD so one odd session never breaks a whole list.
std::string to_json(const PtySessionInfo& info);

struct PtyEvent {
    enum class Kind { Output, Exited, Killed };
    Kind kind = Kind::Output;
    std::uint64_t seq = 0;
    std::uint64_t dropped_before = 0;
    std::string bytes;
    std::optional<std::int32_t> code;  // Exited
    friend bool operator==(const PtyEvent&, const PtyEvent&) = default;
};

// The receiving end of a viewer's event queue; dropping it closes the queue, so the
// session stops delivering to it.
class PtyEventReceiver {
public:
    PtyEventReceiver() = default;  // no queue: next() reports the end at once
    explicit PtyEventReceiver(platform::runtime::Channel<PtyEvent> channel) : channel_(std::move(channel)) {}
    PtyEventReceiver(PtyEventReceiver&& other) noexcept : channel_(std::move(other.channel_)) { other.channel_.reset(); }
    PtyEventReceiver& operator=(PtyEventReceiver&&) = delete;
    ~PtyEventReceiver() {
        if (channel_)
            channel_->close();
    }
    // The next event; nothing once the queue is closed and drained.
    boost::asio::awaitable<std::optional<PtyEvent>> next();
    // The same for plain threads.
    std::optional<PtyEvent> blocking_next();

private:
    std::optional<platform::runtime::Channel<PtyEvent>> channel_;
};

struct PtyRead {
    std::string bytes;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t oldest = 0;
};

struct PtyAttach {
    std::string snapshot;
    std::uint64_t offset = 0;  // where the live feed starts
    PtyEventReceiver events;
};

struct PtySessionTimings {
    std::chrono::milliseconds exit_poll{50};
    std::chrono::milliseconds drain_wait{500};
    std::chrono::milliseconds terminate_poll{25};
    std::chrono::milliseconds reap_wait{2000};
};

namespace detail {
struct SessionMembers;
}

class PtySession : public std::enable_shared_from_this<PtySession> {
public:
    static mivo::Result<std::shared_ptr<PtySession>, PtyError> spawn(
        const platform::crypto::Uuid& terminal_id, const platform::crypto::Uuid& workspace_id, PtySpawnSpec spec,
        const ShellSpec& shell, const SanitizedEnv& env, std::size_t ring_capacity = kScrollbackCapacity,
        std::size_t pending_limit = kPendingLimit, PtySessionTimings timings = {});
    ~PtySession();

    const platform::crypto::Uuid& terminal_id() const { return terminal_id_; }
    std::optional<pid_t> pgid() const { return pgid_; }

    PtySessionInfo info() const;
    PtyRead read(std::optional<std::uint64_t> from, std::size_t max) const;
    mivo::Result<void, PtyError> write(std::string_view bytes);
    mivo::Result<void, PtyError> resize(std::uint16_t cols, std::uint16_t rows);
    std::string capture(std::optional<std::size_t> lines) const;
    PtyAttach attach(std::size_t queue_capacity);
    // Adds a viewer from `start_offset` on (the manager's initial subscriber).
    void subscribe(platform::runtime::Channel<PtyEvent> queue, std::uint64_t start_offset);
    // Ends the program: SIGTERM and SIGHUP to every group of its session, the terminal
    // closed, up to `grace` for them to go, then SIGKILL; completes once the end is recorded.
    boost::asio::awaitable<void> terminate(std::chrono::milliseconds grace);
    // Whether anything of the session still runs: the shell, or what it left running after it
    // ended (a job that ignores the hang-up). Looks through /proc once the shell has ended.
    bool alive() const;

    // For the manager's delivery: the status cell, the output cell (set when output lands in
    // an empty pending buffer or is the first since an attach, so the delivery loop can sleep
    // while the terminal is quiet), one delivery round of pending output, and the final event
    // to every viewer.
    platform::runtime::Watch<PtyStatus>& status_watch() { return status_; }
    platform::runtime::Watch<std::uint64_t>& output_watch() { return output_; }
    // Whether a live viewer has joined since the last round that carried output for it, so
    // its first live output should not wait for the next regular round.
    bool viewer_awaits_output() const;
    boost::asio::awaitable<void> dispatch_pending();
    boost::asio::awaitable<void> deliver_end(PtyEvent end);
    // For an ended session whose delivery loop was stopped: hands every viewer still in the
    // list the end without waiting for room, and closes its queue, so no viewer waits forever.
    void close_subscribers();

private:
    struct Subscriber {
        platform::runtime::Channel<PtyEvent> queue;
        std::uint64_t start_offset;
    };

    PtySession(const platform::crypto::Uuid& terminal_id, std::size_t ring_capacity, std::size_t pending_limit,
               PtySessionTimings timings);
    void reader_loop(platform::fs::UniqueFd master);
    void watch_pidfd_loop(platform::fs::UniqueFd pidfd);
    void finalize(std::optional<std::int32_t> code);
    void stop_io();
    // Signals the session's groups, the shell's own only while its id is still ours.
    void signal_groups(const detail::SessionMembers& members, int sig);

    platform::crypto::Uuid terminal_id_;
    std::optional<pid_t> pgid_;
    PtySessionTimings timings_;
    std::shared_ptr<PidRegistry> registry_;
    platform::runtime::Watch<PtyStatus> status_{PtyStatus{}};
    platform::runtime::Watch<std::uint64_t> output_{0};  // the output offset when it was set
    platform::fs::UniqueFd stop_event_;  // eventfd: readable once the terminal is closing

    mutable std::mutex writer_mutex_;
    platform::fs::UniqueFd writer_;  // a second descriptor of the master side

    mutable std::mutex child_mutex_;
    std::optional<platform::process::Child> child_;

    mutable std::mutex ring_mutex_;
    ScrollbackRing ring_;

    mutable std::mutex pending_mutex_;
    std::string pending_;
    std::size_t pending_limit_;
    std::uint64_t seq_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t delivered_ = 0;  // the output offset at the end of the last round
    bool viewer_joined_ = false;   // an attach since the output cell was last set

    mutable std::mutex subscribers_mutex_;
    std::vector<Subscriber> subscribers_;

    // Held while the end is published and while a viewer checks the status and joins, so
    // no viewer that joined while running can miss the end event.
    mutable std::mutex end_mutex_;
    mutable std::mutex info_mutex_;
    PtySessionInfo info_;

    std::atomic<bool> killed_{false};
    std::atomic<bool> terminating_{false};
    std::atomic<bool> reader_done_{false};
};

}  // namespace agent_sandbox

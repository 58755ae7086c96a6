#pragma once
// The application's one table of terminal sessions, shared by the user's terminal panel and
// the agents' terminal tools. It creates sessions under per-workspace caps on running
// sessions (user and agent counted apart), keeps at most 63 finished sessions per
// workspace, runs one flush task per session that hands new output to live viewers in
// rounds at most every 16 ms (the first output after a quiet spell at once, the end event
// last), and ends everything at shutdown.
//
// Calls are coroutines on any executor; the table sits behind an asynchronous read-write
// lock (start holds it for writing across counting, spawning and insertion, so two
// creations never both pass a cap). Flush tasks run on strands of the manager's executor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent_sandbox/pty_session.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/rw_lock.hpp"

namespace agent_sandbox {

struct PtyManagerSettings {
    std::chrono::milliseconds flush_interval{16};  // the least time between two delivery rounds
    std::chrono::milliseconds stop_grace{1500};
    std::size_t max_finished_per_workspace = 63;
    std::size_t ring_capacity = kScrollbackCapacity;
    std::size_t pending_limit = kPendingLimit;
    PtySessionTimings session_timings;
};

struct PtyAttachment {
    PtySessionInfo info;
    std::string snapshot;
    std::uint64_t offset = 0;
    PtyEventReceiver events;
};

// An agent's command, as the process host asks for it.
struct PtyCommandSpec {
    platform::crypto::Uuid workspace_id;
    std::string workspace_root;
    std::string run_id;
    std::optional<std::string> title;
    std::string command;
    std::optional<std::string> cwd;  // unset: the workspace root
    std::optional<std::string> shell;
    bool write_locked = false;  // see PtySpawnSpec
    std::uint16_t cols = 120;
    std::uint16_t rows = 30;
    std::optional<platform::runtime::Channel<PtyEvent>> initial_subscriber;
};

using PtyStarted = std::pair<platform::crypto::Uuid, PtySessionInfo>;

class PtyManager {
public:
    PtyManager(boost::asio::any_io_executor executor, std::string app_version, PtyManagerSettings settings = {});
    ~PtyManager();
    PtyManager(const PtyManager&) = delete;
    PtyManager& operator=(const PtyManager&) = delete;

    boost::asio::awaitable<mivo::Result<PtyStarted, PtyError>> start(
        platform::crypto::Uuid workspace_id, PtySpawnSpec spec, ShellSpec shell,
        std::optional<platform::runtime::Channel<PtyEvent>> initial_subscriber);
    // The user's interactive shell in `cwd` (or the workspace root).
    boost::asio::awaitable<mivo::Result<PtyStarted, PtyError>> create(
        platform::crypto::Uuid workspace_id, std::string workspace_root, std::optional<std::string> cwd,
        std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows,
        std::optional<platform::runtime::Channel<PtyEvent>> initial_subscriber);
    boost::asio::awaitable<mivo::Result<PtyStarted, PtyError>> spawn_command(PtyCommandSpec spec);

    boost::asio::awaitable<mivo::Result<std::shared_ptr<PtySession>, PtyError>> session(platform::crypto::Uuid id);
    boost::asio::awaitable<mivo::Result<PtySessionInfo, PtyError>> info(platform::crypto::Uuid id);
    boost::asio::awaitable<std::vector<PtySessionInfo>> list(std::optional<platform::crypto::Uuid> workspace_id);
    boost::asio::awaitable<mivo::Result<PtyAttachment, PtyError>> attach(platform::crypto::Uuid id,
                                                                          std::size_t queue_capacity);
    boost::asio::awaitable<mivo::Result<void, PtyError>> write(platform::crypto::Uuid id, std::string bytes);
    boost::asio::awaitable<mivo::Result<void, PtyError>> resize(platform::crypto::Uuid id, std::uint16_t cols,
                                                                std::uint16_t rows);
    boost::asio::awaitable<mivo::Result<std::string, PtyError>> capture(platform::crypto::Uuid id,
                                                                        std::optional<std::size_t> lines);
    // Ends the program; the session stays in the table, read-only.
    boost::asio::awaitable<mivo::Result<PtySessionInfo, PtyError>> stop(platform::crypto::Uuid id);
    // Removes the session, ends it and stops its delivery.
    boost::asio::awaitable<mivo::Result<void, PtyError>> close(platform::crypto::Uuid id);
    boost::asio::awaitable<void> shutdown_all(std::chrono::milliseconds grace);
    // Set by shutdown_all before it ends the sessions, so a watcher can tell an end caused
    // by the program's exit from one of the process's own.
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    // Each clamped to 1..64; returns what was stored.
    std::pair<std::size_t, std::size_t> set_caps(std::size_t user, std::size_t agent);
    // Later sessions register in a fresh registry for `path` (the file is not read).
    void set_registry_path(std::optional<std::filesystem::path> path);

private:
    // A session and its delivery loop, which runs on `strand`. A record that is ended is let go
    // of on its strand once the loop has finished (`flush_ended`), never while the loop's last
    // completion may still run on another thread.
    struct Managed {
        std::shared_ptr<PtySession> session;
        std::shared_ptr<boost::asio::cancellation_signal> abort_flush;
        boost::asio::any_io_executor strand;
        std::shared_ptr<platform::runtime::Oneshot<std::monostate>::Receiver> flush_ended;
    };
    void start_flush(Managed& managed);
    static void abort_flush(const Managed& managed);
    // Stops the delivery loop, closes the viewers' queues, waits for the loop to finish; on the
    // record's strand.
    static boost::asio::awaitable<void> end_record(Managed& managed);
    void evict_oldest_finished(const platform::crypto::Uuid& workspace_id);

    boost::asio::any_io_executor executor_;
    std::string app_version_;
    PtyManagerSettings settings_;
    platform::runtime::RwLock lock_;
    std::unordered_map<std::string, Managed> sessions_;  // by terminal id text
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::size_t> user_cap_{10};
    std::atomic<std::size_t> agent_cap_{10};
    std::mutex registry_mutex_;
    std::shared_ptr<PidRegistry> registry_;
};

}  // namespace agent_sandbox

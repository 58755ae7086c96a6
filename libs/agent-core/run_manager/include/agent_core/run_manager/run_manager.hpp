#pragma once
// RunManager: owns the program's foreground runs. It holds the engines by EngineId, lets at
// most one run (or one exclusive hold, for compaction) have a conversation at a time,
// announces each run on the caller's event queue, runs the engine directly or, when the
// request carries limits, under the supervisor that meters cost, steps and time and ends the
// run with a tool-free wrap-up turn, and always gives the conversation back when the run ends.
//
// Made once by the host (make_shared), engines registered with with_engine before the first
// run; every other operation may be called from any run-time thread, concurrently. Engine
// tasks that the manager stops waiting for (a stopped engine past its grace, a wrap-up past
// its limit) are cancelled and left to the manager's task group, so start_run never waits
// past its graces; close() ends that group and must be awaited before the manager is dropped.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_tools/browser.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task_group.hpp"

namespace agent_core::run_manager {

using agent_types::AgentError;
using agent_types::EngineId;
using agent_types::RunRequest;
using engine::AgentEngine;
using engine::EventSender;
using engine::RunResult;
using platform::crypto::Uuid;
using platform::runtime::CancellationToken;

struct RunManagerSettings {
    // How long a stopped engine may take to end before it is left behind.
    std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(15);
    // How long the wrap-up turn after a limit may run.
    std::chrono::steady_clock::duration wrap_up_limit = std::chrono::seconds(90);
    // How long a new run waits for its conversation's slot before it is refused as busy: the
    // page hears a run's last event a moment before the run has let its slot go, and a
    // follow-up sent at once must not be refused for that.
    std::chrono::steady_clock::duration slot_grace = std::chrono::seconds(2);
};

// A conversation lent to work that must not overlap a run. `cancel` is cancelled when the
// user cancels the conversation; the holder stops and then calls release_exclusive.
struct ExclusiveHold {
    Uuid id;
    CancellationToken cancel;
};

// A run that has its conversation's slot, with the folder its request named (none: no folder).
struct ActiveRun {
    Uuid conversation_id;
    Uuid run_id;
    std::optional<std::filesystem::path> workspace_root;
};

class RunManager {
public:
    // `browsers` holds the run-to-host bindings whose host a cancel ends; it must outlive the
    // manager.
    RunManager(boost::asio::any_io_executor executor, std::shared_ptr<AgentEngine> default_engine,
               RunManagerSettings settings = {},
               agent_tools::BrowserHosts& browsers = agent_tools::BrowserHosts::program());
    RunManager(const RunManager&) = delete;
    RunManager& operator=(const RunManager&) = delete;
    ~RunManager();

    // Serves requests for `id` with `engine`, replacing an earlier registration. Before the
    // first run only.
    RunManager& with_engine(EngineId id, std::shared_ptr<AgentEngine> engine);

    // The whole life of one foreground run. Sends "meta" {run_id, status "queued"} first; a
    // supervised run that hits a limit ends with "limit_reached" and one "run_complete"
    // (stop reason "limit_reached") and the ending LimitReached. The caller's queue is not
    // closed here: the caller closes it once it has reported the result (an error becomes
    // its run_error).
    boost::asio::awaitable<RunResult> start_run(RunRequest request, EventSender events);

    // Cancels the conversation's run and frees its slot at once, ending the run's browser
    // host as stopped; returns the run's id without waiting for it to end. An exclusive hold
    // is cancelled but keeps the slot until release_exclusive, so no run can start while the
    // holder is still at work.
    boost::asio::awaitable<mivo::Result<Uuid, AgentError>> cancel_run(Uuid conversation_id);
    // Cancels the conversation's run only while `run_id` is still its active run; whether it
    // did (a run that had ended meanwhile was not cancelled).
    boost::asio::awaitable<bool> cancel_if_current(Uuid conversation_id, Uuid run_id);
    // The conversation's active foreground run (none while free or held exclusively).
    boost::asio::awaitable<std::optional<Uuid>> active_run(Uuid conversation_id);
    // Every run that has a slot now (holds for compaction left out).
    boost::asio::awaitable<std::vector<ActiveRun>> active_runs();

    boost::asio::awaitable<mivo::Result<ExclusiveHold, AgentError>> acquire_exclusive(Uuid conversation_id);
    // Frees the slot when it still carries `hold_id`.
    boost::asio::awaitable<void> release_exclusive(Uuid conversation_id, Uuid hold_id);

    // Cancels and awaits the engine tasks left behind; then no run may start.
    boost::asio::awaitable<void> close();

private:
    struct Slot {
        Uuid id;
        CancellationToken token;
        bool exclusive = false;
        std::optional<std::filesystem::path> workspace_root;
    };

    std::shared_ptr<AgentEngine> engine_for(EngineId id) const;
    boost::asio::awaitable<RunResult> run_supervised(std::shared_ptr<AgentEngine> engine, const RunRequest& request,
                                                     EventSender& events, const CancellationToken& parent);
    boost::asio::awaitable<void> clean_up(const RunRequest& request);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<AgentEngine> default_engine_;
    std::map<EngineId, std::shared_ptr<AgentEngine>> engines_;
    agent_tools::BrowserHosts& browsers_;
    RunManagerSettings settings_;
    platform::runtime::AsyncMutex active_mutex_;
    std::map<Uuid, Slot> active_runs_;  // guarded by active_mutex_
    platform::runtime::TaskGroup left_behind_;
};

}  // namespace agent_core::run_manager

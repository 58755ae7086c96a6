#pragma once
// The moving parts of a supervised run: the forwarder that meters every event of the engine
// on its way to the caller, a run task started on its own (so the manager can stop waiting
// for it without ending it), and the three-way wait for the engine's end, a limit signal
// and the time limit.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "agent_core/run_supervisor/limit_meter.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task_group.hpp"

namespace agent_core::run_supervisor {

using Clock = std::chrono::steady_clock;
using engine::EventSender;
using engine::RunResult;

// Until `from + limit`, or none (for ever) when that point is past what the clock can hold.
std::optional<Clock::time_point> deadline_after(Clock::time_point from, Clock::duration limit);
std::optional<Clock::time_point> deadline_after_secs(Clock::time_point from, std::uint64_t seconds);

// How a supervised run past its limit ends, as the run manager and the forwarder share it: the
// engine completes on its own (its run_complete is passed on) or the manager stops it (every
// later run_complete, the wrap-up's too, is dropped), whichever comes first; and the token
// that a tool call starting after the limit cancels (the engine's halt, later the wrap-up's).
// Any thread.
class RunStop {
public:
    explicit RunStop(platform::runtime::CancellationToken halt) : halt_(std::move(halt)) {}

    // The manager's stop; false when the engine had completed first.
    bool stop();
    // An engine's run_complete (or its successful end): false when the run was stopped first.
    bool complete();
    bool stopped() const;

    // The engine's request budget, closed by the forwarder as the limit fires.
    void close_at_limit(std::shared_ptr<engine::RequestBudget> budget);
    void limit_fired();

    // From now on a tool call after the limit cancels `halt` (the wrap-up's), whatever the limit.
    void halt_on_tool(platform::runtime::CancellationToken halt);
    // A tool call started after the limit `kind`: cancels the halt token. Past a step limit the
    // engine's own turn goes on: the calls admitted before the limit finish, the refused ones do
    // not run, and its next model request halts it.
    void tool_started(LimitKind kind);

    // The settle step of the run's request budgets: `done` runs once the forwarder has metered
    // every event sent on `inner` before this call (a marker sent after them has reached it),
    // or once the forwarder has ended.
    void settle(boost::asio::any_io_executor executor, EventSender inner, std::function<void()> done);
    // The forwarder reached a marker: the oldest waiting step is done.
    void marker_reached();
    // The forwarder ended: every waiting step is done, later ones at once.
    void release();

private:
    enum class State : std::uint8_t { Open, Completed, Stopped };
    std::atomic<State> state_{State::Open};
    mutable std::mutex mutex_;
    platform::runtime::CancellationToken halt_;     // guarded by mutex_
    bool wrap_up_ = false;                          // guarded by mutex_: halt_ is the wrap-up's
    std::shared_ptr<engine::RequestBudget> budget_;  // guarded by mutex_
    std::deque<std::function<void()>> settling_;  // guarded by mutex_
    bool released_ = false;                       // guarded by mutex_
};

// Moves every event of `inner` to `events`, metering each first; sends the first limit kind
// on `limit` before the event that caused it is passed on. Once the limit has fired, a tool
// call's start cancels the halt token of `stop` and the engine's run_error is dropped; a
// run_complete passes only while `stop` lets it complete. A failed send to `events` is
// ignored, so the engine never blocks on a caller that went away. Ends once `inner` is closed
// and drained (or the task is cancelled); `limit` is dropped then, which its receiver reads
// as closed.
boost::asio::awaitable<void> forward_events(EventSender inner, platform::runtime::Oneshot<LimitKind>::Sender limit,
                                            std::shared_ptr<SharedMeter> meter, std::shared_ptr<RunStop> stop,
                                            EventSender events);

// The end of a run task; a result nobody takes is dropped quietly (the manager discards the
// result of a stopped engine and of the wrap-up turn).
struct RunEnded {
    explicit RunEnded(RunResult r) : result(std::move(r)) {}
    RunEnded(RunEnded&&) noexcept = default;
    RunEnded& operator=(RunEnded&&) noexcept = default;
    ~RunEnded() { result.ignore(); }
    RunResult result;
};
using RunEndedReceiver = platform::runtime::Oneshot<RunEnded>::Receiver;

// Starts `task` as a child of `group`; its result arrives on the receiver. A task that the
// group ends before it finishes reads as closed. Fails only while the group is closing.
platform::runtime::Result<RunEndedReceiver> spawn_run(platform::runtime::TaskGroup& group, engine::RunTask task,
                                                      std::string name);

// The result a receiver of spawn_run gives: the run's, or an internal error when the task
// ended without one.
boost::asio::awaitable<RunResult> await_run(RunEndedReceiver& run);

struct EngineEnded {
    RunResult result;
};
using SuperviseOutcome = std::variant<EngineEnded, LimitKind>;

// Waits for the first of: the run's end, a limit kind on `limit` (a closed channel only
// disables this branch) and `deadline` (kind Time; none waits for ever). When two are ready
// at once, whichever the wait sees first wins; the other stays where it was (a run's result
// can still be awaited, a kind is dropped).
boost::asio::awaitable<SuperviseOutcome> supervise(RunEndedReceiver& run,
                                                   platform::runtime::Oneshot<LimitKind>::Receiver& limit,
                                                   std::optional<Clock::time_point> deadline);

}  // namespace agent_core::run_supervisor

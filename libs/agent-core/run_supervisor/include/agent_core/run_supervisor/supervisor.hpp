#pragma once
// The moving parts of a supervised run: the forwarder that meters every event of the engine
// on its way to the caller, a run task started on its own (so the manager can stop waiting
// for it without ending it), and the three-way wait for the engine's end, a limit signal
// and the time limit.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/run_supervisor/limit_meter.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task_group.hpp"

namespace agent_core::run_supervisor {

using Clock = std::chrono::steady_clock;
using engine::EventSender;
using engine::RunResult;

// Until `from + limit`, or none (for ever) when that point is past what the clock can hold.
std::optional<Clock::time_point> deadline_after(Clock::time_point from, Clock::duration limit);
std::optional<Clock::time_point> deadline_after_secs(Clock::time_point from, std::uint64_t seconds);

// Moves every event of `inner` to `events`, metering each first; sends the first limit kind
// on `limit` before the event that caused it is passed on. Once `stop` is set the engine's
// run_complete and run_error are dropped. A failed send to `events` is ignored, so the engine
// never blocks on a caller that went away. Ends once `inner` is closed and drained (or the
// task is cancelled); `limit` is dropped then, which its receiver reads as closed.
boost::asio::awaitable<void> forward_events(EventSender inner, platform::runtime::Oneshot<LimitKind>::Sender limit,
                                            std::shared_ptr<SharedMeter> meter,
                                            std::shared_ptr<std::atomic<bool>> stop, EventSender events);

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

/*
 * Runs an engine task against its limits and passes its events on to the caller. spawn_run()
 * starts the task and returns a receiver for its result; forward_events() meters each event,
 * signals the first crossing through a oneshot and filters what the caller sees; supervise() waits
 * for the engine's end, that signal or the deadline, whichever is first. RunStop is the state
 * between them: an atomic that settles stopped against completed, and, under a mutex, the budget,
 * the halt token and the waiting settle callbacks. A marker sent through the event queue makes
 * such a callback wait until the events ahead of it are metered.
 */
#include "agent_core/run_supervisor/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/race.hpp"

namespace agent_core::run_supervisor {
namespace {

namespace asio = boost::asio;
using platform::runtime::Oneshot;

// Waits until `deadline` (for ever without one) or until the awaiting race cancels it.
asio::awaitable<void> wait_until(std::optional<Clock::time_point> deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Clock::time_point::max()));
    // as_tuple turns a cancelled wait into an ignored error code instead of an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A delivered kind, or (the forwarder ended without one) a wait that only the race ends.
asio::awaitable<std::optional<LimitKind>> limit_signal(Oneshot<LimitKind>::Receiver& limit) {
    auto kind = co_await limit.receive();
    if (kind.has_value()) co_return *kind;
    // Returning at once would win the race in supervise(), which reads a signal without a kind as
    // the time limit.
    co_await wait_until(std::nullopt);
    co_return std::nullopt;
}

// What the settle step sends behind a run's events; the forwarder takes it out of the stream.
constexpr std::string_view kSettleMarker = "\x01settle";

agent_types::AgentEvent settle_marker() { return agent_types::events::Meta{platform::crypto::Uuid(), std::string(kSettleMarker)}; }

bool is_settle_marker(const agent_types::AgentEvent& event) {
    const auto* meta = event.get_if<agent_types::events::Meta>();
    // Both the text and the default run id must match, so a run's own Meta event is not swallowed
    // for its text alone.
    return meta && meta->status == kSettleMarker && meta->run_id == platform::crypto::Uuid();
}

// Owns its sender by value, since it runs detached and outlives the call to settle().
asio::awaitable<void> send_marker(EventSender inner) { (co_await inner.send(settle_marker())).ignore(); }

asio::awaitable<void> run_and_report(engine::RunTask task, Oneshot<RunEnded>::Sender done) {
    RunEnded ended(co_await std::move(task));
    done.send(std::move(ended)).ignore();
}

}  // namespace

std::optional<Clock::time_point> deadline_after(Clock::time_point from, Clock::duration limit) {
    // Compares with the room left before the clock's maximum, because from + limit could itself
    // overflow. No value means no deadline, which wait_until() takes as waiting for ever.
    if (limit > Clock::time_point::max() - from) return std::nullopt;
    return from + limit;
}

std::optional<Clock::time_point> deadline_after_secs(Clock::time_point from, std::uint64_t seconds) {
    using Seconds = std::chrono::duration<std::uint64_t>;
    // The comparison is made in unsigned whole seconds, before converting to clock ticks, where a
    // huge count would overflow. The cast rounds the room down, so >= below keeps the sum in
    // range. A signed 64-bit nanosecond clock spans about 9.2 billion seconds, so ten trillion
    // gives no deadline.
    const auto room = std::chrono::duration_cast<Seconds>(Clock::time_point::max() - from);
    if (Seconds(seconds) >= room) return std::nullopt;
    return from + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

bool RunStop::stop() {
    State open = State::Open;
    // A failed exchange writes the state it found into `open`, so a repeated stop() also returns
    // true. False means that complete() came first; of the two, only one can ever succeed.
    return state_.compare_exchange_strong(open, State::Stopped) || open == State::Stopped;
}

bool RunStop::complete() {
    State open = State::Open;
    return state_.compare_exchange_strong(open, State::Completed) || open == State::Completed;
}

bool RunStop::stopped() const { return state_.load() == State::Stopped; }

void RunStop::close_at_limit(std::shared_ptr<engine::RequestBudget> budget) {
    std::lock_guard lock(mutex_);
    // Has to be set before the forwarder meters the crossing event: limit_fired() acts once, on
    // the budget it finds then.
    budget_ = std::move(budget);
}

void RunStop::limit_fired() {
    std::shared_ptr<engine::RequestBudget> budget;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the budget alive and lets it be called without holding mutex_.
        budget = budget_;
    }
    if (budget) budget->limit(0);
}

void RunStop::halt_on_tool(platform::runtime::CancellationToken halt) {
    std::lock_guard lock(mutex_);
    halt_ = std::move(halt);
    wrap_up_ = true;
}

void RunStop::tool_started(LimitKind kind) {
    platform::runtime::CancellationToken halt;
    {
        std::lock_guard lock(mutex_);
        // At the step limit, calls that started within it may still be running, so the halt waits
        // until halt_on_tool() has been called. Cost and time cancel the token at once.
        if (kind == LimitKind::Steps && !wrap_up_) return;
        halt = halt_;
    }
    halt.cancel();
}

void RunStop::settle(asio::any_io_executor executor, EventSender inner, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (!released_) {
            // Queued before the marker is sent; otherwise the forwarder could reach the marker,
            // find no callback and leave this one waiting.
            settling_.push_back(std::move(done));
            // A moved-from std::function has an unspecified state, and the test below relies on it
            // being empty.
            done = nullptr;
        }
    }
    if (done) {
        done();
        return;
    }
    agent_types::AgentEvent marker = settle_marker();
    auto sent = inner.try_send(std::move(marker));
    // A closed queue: the forwarder's end releases the step.
    if (sent.has_value() || sent.error().kind == platform::runtime::ErrorKind::Closed) return;
    // Reached when the marker could not be queued at once, for example because the queue is full.
    // settle() cannot suspend, so a coroutine waits for room, with a new marker as the first was
    // moved away.
    asio::co_spawn(executor, send_marker(std::move(inner)), asio::detached);
}

void RunStop::marker_reached() {
    std::function<void()> done;
    {
        std::lock_guard lock(mutex_);
        if (settling_.empty()) return;
        // Markers carry no number: each releases the oldest callback, which runs after the lock is
        // dropped so that it may call settle() again.
        done = std::move(settling_.front());
        settling_.pop_front();
    }
    done();
}

void RunStop::release() {
    std::deque<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap, so a concurrent settle() either lands in `waiting`
        // or sees the flag and runs its callback itself.
        released_ = true;
        waiting.swap(settling_);
    }
    for (auto& done : waiting) done();
}

asio::awaitable<void> forward_events(EventSender inner, Oneshot<LimitKind>::Sender limit,
                                     std::shared_ptr<SharedMeter> meter, std::shared_ptr<RunStop> stop,
                                     EventSender events) {
    namespace events_ns = agent_types::events;
    // Also when the task is ended from outside: a model request waiting to settle goes on.
    struct Release {
        RunStop& stop;
        ~Release() { stop.release(); }
    } release{*stop};
    // Optional so that it is sent once; emptied, it also marks the signal as given.
    std::optional<Oneshot<LimitKind>::Sender> signal(std::move(limit));
    for (;;) {
        auto next = co_await inner.receive();
        if (!next.has_value()) break;
        agent_types::AgentEvent event = std::move(*next);
        if (is_settle_marker(event)) {
            // The events ahead of the marker are metered by now, so a crossing among them has
            // already closed the budget.
            stop->marker_reached();
            continue;
        }
        bool fired = false;
        LimitKind kind = LimitKind::Cost;
        {
            // The scope holds no co_await: the coroutine could resume on another thread, and a
            // std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(meter->mutex);
            if (const auto kind = meter->meter.observe(event); kind && signal) {
                // No model request from here on, before the next one can be counted.
                stop->limit_fired();
                signal->send(*kind).ignore();
                signal.reset();
            }
            fired = meter->meter.fired();
            // Read from the meter, not from this event, so a limit set through stop_at() counts
            // too. The `kind` in the if above is a separate variable.
            if (fired) kind = *meter->meter.fired_kind();
        }
        if (fired) {
            // Past the limit no tool call may run: its start, or an approval or question it waits
            // for, halts the turn that made it.
            const auto* helper_step = event.get_if<events_ns::SubagentStep>();
            if (event.get_if<events_ns::ToolStart>() || event.get_if<events_ns::ApprovalRequired>() ||
                event.get_if<events_ns::UserInputRequired>() || (helper_step && helper_step->status == "running"))
                stop->tool_started(kind);
        }
        // complete() is tried only for this event. If stop() was first, the engine's late
        // completion is dropped.
        if (event.get_if<events_ns::RunComplete>() && !stop->complete()) continue;
        // An engine that fails past the limit was stopped at it; the run ends as stopped.
        if (event.get_if<events_ns::RunError>() && (fired || stop->stopped())) continue;
        (co_await events.send(std::move(event))).ignore();
    }
}

platform::runtime::Result<RunEndedReceiver> spawn_run(platform::runtime::TaskGroup& group, engine::RunTask task,
                                                      std::string name) {
    auto [done, ended] = Oneshot<RunEnded>::create();
    MIVO_TRY_OK(group.spawn(run_and_report(std::move(task), std::move(done)), std::move(name)));
    return std::move(ended);
}

asio::awaitable<RunResult> await_run(RunEndedReceiver& run) {
    // Waits through a reference, so losing the race leaves the receiver with the caller for a
    // later wait.
    auto ended = co_await run.receive();
    if (!ended.has_value()) co_return mivo::fail(agent_types::AgentError::internal("the engine task ended without a result"));
    co_return std::move(ended->result);
}

asio::awaitable<SuperviseOutcome> supervise(RunEndedReceiver& run, Oneshot<LimitKind>::Receiver& limit,
                                            std::optional<Clock::time_point> deadline) {
    auto first = co_await platform::runtime::race(await_run(run),
                                                  platform::runtime::race(limit_signal(limit), wait_until(deadline)));
    if (first.index() == 0) co_return SuperviseOutcome(EngineEnded{std::move(std::get<0>(first))});
    auto& other = std::get<1>(first);
    // Index 0 is the limit signal, index 1 the deadline; the inner optional must hold a kind to
    // count as a crossing.
    if (other.index() == 0 && std::get<0>(other)) co_return SuperviseOutcome(*std::get<0>(other));
    co_return SuperviseOutcome(LimitKind::Time);
}

}  // namespace agent_core::run_supervisor

#include "agent_core/run_supervisor/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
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
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A delivered kind, or (the forwarder ended without one) a wait that only the race ends.
asio::awaitable<std::optional<LimitKind>> limit_signal(Oneshot<LimitKind>::Receiver& limit) {
    auto kind = co_await limit.receive();
    if (kind.has_value()) co_return *kind;
    co_await wait_until(std::nullopt);
    co_return std::nullopt;
}

asio::awaitable<void> run_and_report(engine::RunTask task, Oneshot<RunEnded>::Sender done) {
    RunEnded ended(co_await std::move(task));
    done.send(std::move(ended)).ignore();
}

}  // namespace

std::optional<Clock::time_point> deadline_after(Clock::time_point from, Clock::duration limit) {
    if (limit > Clock::time_point::max() - from) return std::nullopt;
    return from + limit;
}

std::optional<Clock::time_point> deadline_after_secs(Clock::time_point from, std::uint64_t seconds) {
    using Seconds = std::chrono::duration<std::uint64_t>;
    const auto room = std::chrono::duration_cast<Seconds>(Clock::time_point::max() - from);
    if (Seconds(seconds) >= room) return std::nullopt;
    return from + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

asio::awaitable<void> forward_events(EventSender inner, Oneshot<LimitKind>::Sender limit,
                                     std::shared_ptr<SharedMeter> meter, std::shared_ptr<std::atomic<bool>> stop,
                                     EventSender events) {
    std::optional<Oneshot<LimitKind>::Sender> signal(std::move(limit));
    for (;;) {
        auto next = co_await inner.receive();
        if (!next.has_value()) break;
        agent_types::AgentEvent event = std::move(*next);
        {
            std::lock_guard lock(meter->mutex);
            if (const auto kind = meter->meter.observe(event); kind && signal) {
                signal->send(*kind).ignore();
                signal.reset();
            }
        }
        if (event.is_terminal() && stop->load(std::memory_order_relaxed)) continue;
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
    if (other.index() == 0 && std::get<0>(other)) co_return SuperviseOutcome(*std::get<0>(other));
    co_return SuperviseOutcome(LimitKind::Time);
}

}  // namespace agent_core::run_supervisor

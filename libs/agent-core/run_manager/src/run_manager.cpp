#include "agent_core/run_manager/run_manager.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/run_supervisor/supervisor.hpp"
#include "agent_core/tool_run/tool_run.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"

namespace agent_core::run_manager {
namespace {

namespace asio = boost::asio;
namespace events = agent_types::events;
using agent_types::AgentEvent;
using agent_types::RunEnding;
using agent_types::RunOutcome;
using platform::runtime::Oneshot;
using run_supervisor::Clock;
using run_supervisor::LimitKind;
using run_supervisor::RunEndedReceiver;

constexpr std::string_view kBusy = "A foreground run is already active for this conversation";
constexpr std::string_view kNoRun = "No active run found for conversation";
constexpr std::string_view kWrapUpFailed = "wrap_up_failed";
constexpr std::string_view kHeld = "A run is active for this conversation; wait for it to finish or stop it";

// Awaits the run for at most `limit`; whether it ended. Its result is dropped either way.
asio::awaitable<bool> await_for(RunEndedReceiver& run, Clock::duration limit) {
    const auto deadline = run_supervisor::deadline_after(Clock::now(), limit);
    if (!deadline) {
        (co_await run_supervisor::await_run(run)).ignore();
        co_return true;
    }
    auto ended = co_await platform::runtime::with_deadline(run_supervisor::await_run(run), *deadline);
    if (!ended.has_value()) co_return false;
    ended->ignore();
    co_return true;
}

// Awaits the run until it ends, `halt` is cancelled or `deadline` passes, whichever comes
// first; the run's result when it ended first (else it can still be awaited).
asio::awaitable<std::optional<RunResult>> await_until_halt(RunEndedReceiver& run, const CancellationToken& halt,
                                                           std::optional<Clock::time_point> deadline) {
    const auto room = deadline ? *deadline - Clock::now() : Clock::duration(std::chrono::hours(24 * 365));
    auto first = co_await platform::runtime::race(run_supervisor::await_run(run),
                                                  platform::runtime::sleep_for(room, halt));
    if (first.index() != 0) {
        std::get<1>(first).ignore();
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(first));
}

// Ends when the forwarder has ended (its sender is dropped with it).
asio::awaitable<void> forward_then_signal(run_supervisor::EventSender inner, Oneshot<LimitKind>::Sender limit,
                                          std::shared_ptr<run_supervisor::SharedMeter> meter,
                                          std::shared_ptr<run_supervisor::RunStop> stop, EventSender events,
                                          Oneshot<std::monostate>::Sender ended) {
    co_await run_supervisor::forward_events(std::move(inner), std::move(limit), std::move(meter), std::move(stop),
                                            std::move(events));
    ended.send(std::monostate{}).ignore();
}

asio::awaitable<void> send_event(EventSender& events, AgentEvent event) {
    (co_await events.send(std::move(event))).ignore();
}

}  // namespace

RunManager::RunManager(asio::any_io_executor executor, std::shared_ptr<AgentEngine> default_engine,
                       RunManagerSettings settings, agent_tools::BrowserHosts& browsers)
    : executor_(executor),
      default_engine_(std::move(default_engine)),
      browsers_(browsers),
      settings_(settings),
      left_behind_(std::move(executor)) {}

RunManager::~RunManager() = default;

RunManager& RunManager::with_engine(EngineId id, std::shared_ptr<AgentEngine> engine) {
    engines_.insert_or_assign(id, std::move(engine));
    return *this;
}

std::shared_ptr<AgentEngine> RunManager::engine_for(EngineId id) const {
    const auto it = engines_.find(id);
    return it != engines_.end() ? it->second : default_engine_;
}

asio::awaitable<RunResult> RunManager::start_run(RunRequest request, EventSender events) {
    std::shared_ptr<AgentEngine> engine = engine_for(request.engine);
    const CancellationToken parent;
    const auto give_up = std::chrono::steady_clock::now() + settings_.slot_grace;
    while (true) {
        {
            auto guard = co_await active_mutex_.lock();
            if (!guard.has_value()) co_return mivo::fail(AgentError::run_cancelled());
            if (!active_runs_.contains(request.conversation_id)) {
                active_runs_.emplace(request.conversation_id, Slot{request.run_id, parent, false, request.workspace_root});
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= give_up)
            co_return mivo::fail(AgentError::invalid_transition(std::string(kBusy)));
        if (!(co_await platform::runtime::sleep_for(std::chrono::milliseconds(20))).has_value())
            co_return mivo::fail(AgentError::run_cancelled());
    }

    AgentEvent queued = events::Meta{request.run_id, "queued"};
    co_await send_event(events, std::move(queued));
    if (auto unbounded = tool_run::unbounded_commands_notice(request.mode)) {
        AgentEvent notice = events::RunNotice{request.run_id, "boundary", std::move(*unbounded)};
        co_await send_event(events, std::move(notice));
    }

    std::optional<RunResult> result;
    if (!run_supervisor::has_limits(request.limits)) {
        result.emplace(co_await engine->run_stream(request, events, parent));
    } else {
        result.emplace(co_await run_supervised(engine, request, events, parent));
    }
    engine.reset();
    // The program's shutdown cancels this task from outside while the engine works: the
    // next co_await here would throw and drop the run's result unchecked. The slot is freed
    // and the result returned all the same.
    co_await asio::this_coro::reset_cancellation_state();
    co_await clean_up(request);
    co_return std::move(*result);
}

asio::awaitable<RunResult> RunManager::run_supervised(std::shared_ptr<AgentEngine> engine, const RunRequest& request,
                                                      EventSender& events, const CancellationToken& parent) {
    auto meter = std::make_shared<run_supervisor::SharedMeter>(*request.limits);
    EventSender inner(engine::kRunEventQueueCapacity);
    auto [limit_tx, limit_rx] = Oneshot<LimitKind>::create();
    // Past the limit, the engine's next model request or tool call halts it.
    const CancellationToken halt;
    auto stop = std::make_shared<run_supervisor::RunStop>(halt);
    // Each model request of the run waits until the events before it are metered, so a reply
    // that crossed a limit has closed the budget before the next request is counted.
    auto settle = [weak = std::weak_ptr(stop), executor = executor_, inner](std::function<void()> done) {
        if (auto shared = weak.lock()) shared->settle(executor, inner, std::move(done));
        else done();
    };
    // A tool call runs only when the meter admits it: within the step limit and before any other.
    auto admit = [meter](std::string_view call_id) {
        std::lock_guard lock(meter->mutex);
        return meter->meter.admit(call_id);
    };
    auto budget = std::make_shared<engine::RequestBudget>();
    budget->on_refusal([halt] { halt.cancel(); });
    budget->on_settle(settle);
    budget->on_tool_check(admit);
    stop->close_at_limit(budget);
    auto [forwarder_tx, forwarder_rx] = Oneshot<std::monostate>::create();
    auto closed = [] { return AgentError::internal("the run manager is closed"); };

    auto forwarding = left_behind_.spawn(
        forward_then_signal(inner, std::move(limit_tx), meter, stop, events, std::move(forwarder_tx)), "run forwarder");
    if (!forwarding.has_value()) co_return mivo::fail(closed());
    // Closing the inner queue from here ends the forwarder even while a stopped engine that
    // outlived its grace still holds a sender.
    auto finish_forwarding = [&]() -> asio::awaitable<void> {
        inner.close();
        (co_await forwarder_rx.receive()).ignore();
    };

    const CancellationToken child = parent.child();
    engine::RequestBudgets::program().set(request.run_id, budget);
    auto run = run_supervisor::spawn_run(left_behind_, engine->run_stream(request, inner, child), "engine run");
    if (!run.has_value()) {
        co_await finish_forwarding();
        co_return mivo::fail(closed());
    }
    std::optional<Clock::time_point> deadline;
    if (request.limits->max_secs && *request.limits->max_secs != 0)
        deadline = run_supervisor::deadline_after_secs(Clock::now(), *request.limits->max_secs);

    auto outcome = co_await run_supervisor::supervise(*run, limit_rx, deadline);
    // An engine that ends on its own, before or after its limit, keeps its result and its end.
    auto ended_on_its_own = [&](RunResult result) -> asio::awaitable<RunResult> {
        // As in start_run: the shutdown's cancellation from outside would make the next
        // co_await throw and drop the engine's result unchecked. The forwarder ends once its
        // queue is closed, so this wait is short without it.
        co_await asio::this_coro::reset_cancellation_state();
        co_await finish_forwarding();
        if (result.has_value()) {
            std::lock_guard lock(meter->mutex);
            result->tool_calls = meter->meter.steps();
        }
        co_return result;
    };
    std::optional<RunResult> stopped_result;
    if (auto* ended = std::get_if<run_supervisor::EngineEnded>(&outcome)) {
        // An engine's failure can reach this wait before the limit its last events crossed:
        // the crossed limit refuses the next model request, and the engine ends with that
        // refusal at once. Once every event it sent is metered, an engine that failed past
        // its limit was stopped at it, and the run goes on to the wrap-up all the same.
        std::optional<LimitKind> fired;
        if (!ended->result.has_value()) {
            co_await asio::this_coro::reset_cancellation_state();  // as in ended_on_its_own
            co_await engine::settled(budget);
            std::lock_guard lock(meter->mutex);
            fired = meter->meter.fired_kind();
        }
        if (!fired) co_return co_await ended_on_its_own(std::move(ended->result));
        stopped_result = std::move(ended->result);
        outcome = *fired;
    }
    const LimitKind kind = std::get<LimitKind>(outcome);

    // No model request and no tool call from here on. Past a cost limit the engine may still
    // complete within the reply that crossed it; its next request or tool call stops it. Past a
    // step limit the calls it was let run finish; its next request stops it.
    {
        std::lock_guard lock(meter->mutex);
        meter->meter.stop_at(kind);
    }
    budget->limit(0);
    const auto grace_end = run_supervisor::deadline_after(Clock::now(), settings_.stop_grace);
    if ((kind == LimitKind::Cost || kind == LimitKind::Steps) && !stopped_result) stopped_result = co_await await_until_halt(*run, halt, grace_end);
    if (stopped_result && stopped_result->has_value() && stop->complete())
        co_return co_await ended_on_its_own(std::move(*stopped_result));
    if (!stop->stop()) {
        // Its run_complete passed before the stop: the engine completed; its result follows.
        if (!stopped_result) stopped_result = co_await await_until_halt(*run, CancellationToken(), grace_end);
        if (stopped_result && stopped_result->has_value()) co_return co_await ended_on_its_own(std::move(*stopped_result));
        if (stopped_result) stopped_result->ignore();
        co_await finish_forwarding();
        std::lock_guard lock(meter->mutex);
        co_return RunOutcome{request.run_id, meter->meter.cost_usd_micros(),
                             RunOutcome::saturate_tokens(meter->meter.tokens()), RunEnding::Finished,
                             meter->meter.steps()};
    }
    if (stopped_result) stopped_result->ignore();

    child.cancel();
    // The cancelled engine has its grace to stop, however long it went on before.
    if (!stopped_result) co_await await_for(*run, settings_.stop_grace);

    // Why the wrap-up failed, when it did: its own failure is dropped with the stopped turn's.
    std::optional<std::string> wrap_failure;
    if (!parent.is_cancelled()) {
        // The stopped turn's last events are metered before the wrap-up is armed: a tool call
        // it still reported must not end the wrap-up before its one request.
        co_await engine::settled(budget);
        RunRequest wrap_up = [&] {
            std::lock_guard lock(meter->mutex);
            return meter->meter.wrap_up_request(request);
        }();
        // The wrap-up makes one model request; a second one, or a tool call, ends it.
        const CancellationToken wrap_token = parent.child();
        auto wrap_budget = std::make_shared<engine::RequestBudget>(1);
        wrap_budget->on_refusal([wrap_token] { wrap_token.cancel(); });
        wrap_budget->on_settle(settle);
        wrap_budget->on_tool_check(admit);
        engine::RequestBudgets::program().set(request.run_id, wrap_budget);
        stop->halt_on_tool(wrap_token);
        auto wrap_run =
            run_supervisor::spawn_run(left_behind_, engine->run_stream(std::move(wrap_up), inner, wrap_token), "wrap-up turn");
        if (wrap_run.has_value()) {
            auto wrapped = co_await await_until_halt(*wrap_run, CancellationToken(),
                                                     run_supervisor::deadline_after(Clock::now(), settings_.wrap_up_limit));
            if (!wrapped) {
                wrap_token.cancel();
            } else if (!wrapped->has_value() && !(wrapped->error() == AgentError::run_cancelled()) && !wrap_token.is_cancelled()) {
                wrap_failure = wrapped->error().display();
            } else {
                wrapped->ignore();
            }
        }
    }
    co_await finish_forwarding();

    if (parent.is_cancelled()) co_return mivo::fail(AgentError::run_cancelled());
    if (wrap_failure) {
        AgentEvent failed = events::RunNotice{request.run_id, std::string(kWrapUpFailed),
                                              "The summary of the work so far could not be written: " + *wrap_failure};
        co_await send_event(events, std::move(failed));
    }
    AgentEvent reached = events::LimitReached{request.run_id, std::string(run_supervisor::to_string(kind))};
    co_await send_event(events, std::move(reached));
    AgentEvent complete = events::RunComplete{request.run_id, "limit_reached"};
    co_await send_event(events, std::move(complete));

    std::lock_guard lock(meter->mutex);
    co_return RunOutcome{request.run_id, meter->meter.cost_usd_micros(),
                         RunOutcome::saturate_tokens(meter->meter.tokens()), RunEnding::LimitReached,
                         meter->meter.steps()};
}

asio::awaitable<void> RunManager::clean_up(const RunRequest& request) {
    // The slot must be freed even when this task was cancelled from outside.
    co_await asio::this_coro::reset_cancellation_state();
    run_permissions::forget_run(request.run_id.to_string());
    engine::RequestBudgets::program().forget(request.run_id);
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return;
    const auto it = active_runs_.find(request.conversation_id);
    if (it != active_runs_.end() && it->second.id == request.run_id) active_runs_.erase(it);
}

asio::awaitable<mivo::Result<Uuid, AgentError>> RunManager::cancel_run(Uuid conversation_id) {
    Slot slot;
    {
        auto guard = co_await active_mutex_.lock();
        if (!guard.has_value()) co_return mivo::fail(AgentError::run_cancelled());
        const auto it = active_runs_.find(conversation_id);
        if (it == active_runs_.end()) co_return mivo::fail(AgentError::invalid_transition(std::string(kNoRun)));
        slot = it->second;
        if (!slot.exclusive) active_runs_.erase(it);
    }
    slot.token.cancel();
    if (!slot.exclusive) {
        if (auto host = browsers_.run_host(slot.id.to_string())) co_await host->end(true);
    }
    co_return slot.id;
}

asio::awaitable<bool> RunManager::cancel_if_current(Uuid conversation_id, Uuid run_id) {
    std::optional<CancellationToken> token;
    {
        auto guard = co_await active_mutex_.lock();
        if (!guard.has_value()) co_return false;
        const auto it = active_runs_.find(conversation_id);
        if (it == active_runs_.end() || it->second.exclusive || it->second.id != run_id) co_return false;
        token = it->second.token;
        active_runs_.erase(it);
    }
    token->cancel();
    co_return true;
}

asio::awaitable<std::optional<Uuid>> RunManager::active_run(Uuid conversation_id) {
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return std::nullopt;
    const auto it = active_runs_.find(conversation_id);
    if (it == active_runs_.end() || it->second.exclusive) co_return std::nullopt;
    co_return it->second.id;
}

asio::awaitable<std::vector<ActiveRun>> RunManager::active_runs() {
    std::vector<ActiveRun> out;
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return out;
    for (const auto& [conversation, slot] : active_runs_)
        if (!slot.exclusive) out.push_back(ActiveRun{conversation, slot.id, slot.workspace_root});
    co_return out;
}

asio::awaitable<mivo::Result<ExclusiveHold, AgentError>> RunManager::acquire_exclusive(Uuid conversation_id) {
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return mivo::fail(AgentError::run_cancelled());
    if (active_runs_.contains(conversation_id)) co_return mivo::fail(AgentError::invalid_transition(std::string(kHeld)));
    ExclusiveHold hold{Uuid::v4(), CancellationToken()};
    active_runs_.emplace(conversation_id, Slot{hold.id, hold.cancel, true, std::nullopt});
    co_return hold;
}

asio::awaitable<void> RunManager::release_exclusive(Uuid conversation_id, Uuid hold_id) {
    co_await asio::this_coro::reset_cancellation_state();
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return;
    const auto it = active_runs_.find(conversation_id);
    if (it != active_runs_.end() && it->second.exclusive && it->second.id == hold_id) active_runs_.erase(it);
}

asio::awaitable<void> RunManager::close() { co_await left_behind_.close(); }

}  // namespace agent_core::run_manager

#include "agent_core/run_manager/run_manager.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/run_supervisor/supervisor.hpp"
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

// Ends when the forwarder has ended (its sender is dropped with it).
asio::awaitable<void> forward_then_signal(run_supervisor::EventSender inner, Oneshot<LimitKind>::Sender limit,
                                          std::shared_ptr<run_supervisor::SharedMeter> meter,
                                          std::shared_ptr<std::atomic<bool>> stop, EventSender events,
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
                active_runs_.emplace(request.conversation_id, Slot{request.run_id, parent, false});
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
    auto stop = std::make_shared<std::atomic<bool>>(false);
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
    auto run = run_supervisor::spawn_run(left_behind_, engine->run_stream(request, inner, child), "engine run");
    if (!run.has_value()) {
        co_await finish_forwarding();
        co_return mivo::fail(closed());
    }
    std::optional<Clock::time_point> deadline;
    if (request.limits->max_secs && *request.limits->max_secs != 0)
        deadline = run_supervisor::deadline_after_secs(Clock::now(), *request.limits->max_secs);

    auto outcome = co_await run_supervisor::supervise(*run, limit_rx, deadline);
    if (auto* ended = std::get_if<run_supervisor::EngineEnded>(&outcome)) {
        // As in start_run: the shutdown's cancellation from outside would make the next
        // co_await throw and drop the engine's result unchecked. The forwarder ends once its
        // queue is closed, so this wait is short without it.
        co_await asio::this_coro::reset_cancellation_state();
        co_await finish_forwarding();
        co_return std::move(ended->result);
    }
    const LimitKind kind = std::get<LimitKind>(outcome);

    stop->store(true, std::memory_order_relaxed);
    child.cancel();
    co_await await_for(*run, settings_.stop_grace);

    if (!parent.is_cancelled()) {
        RunRequest wrap_up = [&] {
            std::lock_guard lock(meter->mutex);
            return meter->meter.wrap_up_request(request);
        }();
        const CancellationToken wrap_token = parent.child();
        auto wrap_run =
            run_supervisor::spawn_run(left_behind_, engine->run_stream(std::move(wrap_up), inner, wrap_token), "wrap-up turn");
        if (wrap_run.has_value() && !co_await await_for(*wrap_run, settings_.wrap_up_limit)) wrap_token.cancel();
    }
    co_await finish_forwarding();

    if (parent.is_cancelled()) co_return mivo::fail(AgentError::run_cancelled());
    AgentEvent reached = events::LimitReached{request.run_id, std::string(run_supervisor::to_string(kind))};
    co_await send_event(events, std::move(reached));
    AgentEvent complete = events::RunComplete{request.run_id, "limit_reached"};
    co_await send_event(events, std::move(complete));

    std::lock_guard lock(meter->mutex);
    co_return RunOutcome{request.run_id, meter->meter.cost_usd_micros(),
                         RunOutcome::saturate_tokens(meter->meter.tokens()), RunEnding::LimitReached};
}

asio::awaitable<void> RunManager::clean_up(const RunRequest& request) {
    // The slot must be freed even when this task was cancelled from outside.
    co_await asio::this_coro::reset_cancellation_state();
    run_permissions::forget_run(request.run_id.to_string());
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

asio::awaitable<void> RunManager::cancel_if_current(Uuid conversation_id, Uuid run_id) {
    std::optional<CancellationToken> token;
    {
        auto guard = co_await active_mutex_.lock();
        if (!guard.has_value()) co_return;
        const auto it = active_runs_.find(conversation_id);
        if (it == active_runs_.end() || it->second.exclusive || it->second.id != run_id) co_return;
        token = it->second.token;
        active_runs_.erase(it);
    }
    token->cancel();
}

asio::awaitable<std::optional<Uuid>> RunManager::active_run(Uuid conversation_id) {
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return std::nullopt;
    const auto it = active_runs_.find(conversation_id);
    if (it == active_runs_.end() || it->second.exclusive) co_return std::nullopt;
    co_return it->second.id;
}

asio::awaitable<mivo::Result<ExclusiveHold, AgentError>> RunManager::acquire_exclusive(Uuid conversation_id) {
    auto guard = co_await active_mutex_.lock();
    if (!guard.has_value()) co_return mivo::fail(AgentError::run_cancelled());
    if (active_runs_.contains(conversation_id)) co_return mivo::fail(AgentError::invalid_transition(std::string(kHeld)));
    ExclusiveHold hold{Uuid::v4(), CancellationToken()};
    active_runs_.emplace(conversation_id, Slot{hold.id, hold.cancel, true});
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

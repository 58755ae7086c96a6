/*
 * Drives the forwarder on a real runtime between two queues: `inner` plays the engine's side and
 * `caller` collects what gets through. In both forwarder tests drive() runs forward_events() and
 * feed() side by side, and feed() closes `inner` at its end so that the forwarder's loop, and with
 * it block_on(), can finish. The collected event types are then compared as a whole list, which
 * shows dropped events as well as their order. The deadline test needs no runtime.
 */
#include "agent_core/run_supervisor/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace agent_core::run_supervisor {
namespace {

namespace asio = boost::asio;
namespace ev = agent_types::events;
using agent_types::AgentEvent;
using platform::crypto::Uuid;
using platform::runtime::Oneshot;

TEST(DeadlineAfter, OverflowWaitsForEver) {
    const auto now = Clock::now();
    EXPECT_EQ(deadline_after_secs(now, 5), now + std::chrono::seconds(5));
    EXPECT_EQ(deadline_after_secs(now, UINT64_MAX), std::nullopt);
    // Fits in 64 bits as seconds but not in a clock of signed 64-bit nanoseconds, so the
    // conversion to ticks must not be tried.
    EXPECT_EQ(deadline_after_secs(now, 10'000'000'000'000ull), std::nullopt);
    EXPECT_EQ(deadline_after(now, Clock::duration::max()), std::nullopt);
}

TEST(Forwarder, SignalsBeforeForwardingAndDropsTheEndAfterAStop) {
    platform::runtime::Runtime rt;
    // `caller` is read only after the run, so it needs room for all forwarded events; a full queue
    // would leave the forwarder waiting.
    EventSender inner(8), caller(64);
    auto [limit_tx, limit_rx] = Oneshot<LimitKind>::create();
    // One step allowed: "a" is counted and "b" crosses.
    auto meter = std::make_shared<SharedMeter>(agent_types::RunLimits{std::nullopt, 1, std::nullopt});
    auto stop = std::make_shared<RunStop>(platform::runtime::CancellationToken());
    const Uuid run = Uuid::v4();

    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must outlive it; the same holds for `feed`.
    auto drive = [&, limit_tx = std::move(limit_tx)]() mutable -> asio::awaitable<void> {
        auto forwarding = forward_events(inner, std::move(limit_tx), meter, stop, caller);
        auto feed = [&]() -> asio::awaitable<void> {
            for (const char* name : {"a", "b"}) {
                AgentEvent e = ev::ToolStart{"c", name, nlohmann::json::object()};
                (co_await inner.send(std::move(e))).ignore();
            }
            // The second start fired: the signal is there before the event is passed on.
            auto kind = co_await limit_rx.receive();
            // The fallback is a different kind, so a missing signal fails the comparison.
            EXPECT_EQ(kind.value_or(LimitKind::Time), LimitKind::Steps);
            // Stopped before the completion is sent, so complete() returns false in the forwarder
            // and RunComplete is dropped.
            EXPECT_TRUE(stop->stop());
            AgentEvent end_tool = ev::ToolEnd{"c", nlohmann::json::object()};
            AgentEvent done = ev::RunComplete{run, "end_turn"};
            (co_await inner.send(std::move(end_tool))).ignore();
            (co_await inner.send(std::move(done))).ignore();
            inner.close();
        };
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (std::move(forwarding) && feed());
    };
    rt.block_on(drive());
    std::vector<std::string> seen;
    for (auto e = caller.try_receive(); e.has_value(); e = caller.try_receive()) seen.emplace_back(e->type());
    // The crossing start and the tool's end still reach the caller; only the completion is
    // missing.
    EXPECT_EQ(seen, (std::vector<std::string>{"tool_start", "tool_start", "tool_end"}));
}

// The event that fires a limit closes the run's request budget before anything after it is
// passed on; a request that settles behind it is refused; a tool call past the limit halts the
// turn; the settle marker never reaches the caller.
TEST(Forwarder, TheLimitClosesTheBudgetBeforeTheNextRequestIsCounted) {
    platform::runtime::Runtime rt;
    EventSender inner(8), caller(64);
    auto [limit_tx, limit_rx] = Oneshot<LimitKind>::create();
    auto meter = std::make_shared<SharedMeter>(agent_types::RunLimits{1000, std::nullopt, std::nullopt});
    // The copy given to RunStop shares its cancellation with this one, which is how the test sees
    // the halt.
    const platform::runtime::CancellationToken halt;
    auto stop = std::make_shared<RunStop>(halt);
    auto budget = std::make_shared<engine::RequestBudget>();
    // A weak pointer, because `stop` holds the budget and the budget holds this callback: a strong
    // one would form a cycle that is never freed.
    budget->on_settle([weak = std::weak_ptr(stop), inner, ex = rt.executor()](std::function<void()> done) {
        if (auto held = weak.lock()) held->settle(ex, inner, std::move(done));
    });
    stop->close_at_limit(budget);
    const Uuid run = Uuid::v4();

    // Starts as true, so the final check passes only if take_request() really answered false.
    bool allowed = true;
    auto drive = [&, limit_tx = std::move(limit_tx)]() mutable -> asio::awaitable<void> {
        auto forwarding = forward_events(inner, std::move(limit_tx), meter, stop, caller);
        auto feed = [&]() -> asio::awaitable<void> {
            // 1200 is past the limit of 1000, so this single event crosses.
            AgentEvent crossing = ev::CostUpdate{10, 5, 0, 0, 1200, std::nullopt};
            (co_await inner.send(std::move(crossing))).ignore();
            // Sent straight after the crossing reply, before the supervisor has woken.
            allowed = co_await engine::take_request(budget);
            // Crossing the limit does not halt the turn by itself; the tool start sent next does.
            EXPECT_FALSE(halt.is_cancelled());
            AgentEvent call = ev::ToolStart{"c", "edit", nlohmann::json::object()};
            // Dropped because the limit has fired, although stop() is never called in this test.
            AgentEvent failed = ev::RunError{run, "MIVO_PROVIDER_ERROR", "refused", std::nullopt, std::nullopt, std::nullopt};
            (co_await inner.send(std::move(call))).ignore();
            (co_await inner.send(std::move(failed))).ignore();
            inner.close();
        };
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (std::move(forwarding) && feed());
    };
    rt.block_on(drive());
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(halt.is_cancelled());
    std::vector<std::string> seen;
    for (auto e = caller.try_receive(); e.has_value(); e = caller.try_receive()) seen.emplace_back(e->type());
    // The refused call's start is still passed on, while the marker and the error are not.
    EXPECT_EQ(seen, (std::vector<std::string>{"cost_update", "tool_start"}));
}

}  // namespace
}  // namespace agent_core::run_supervisor

/*
 * Runs the real RunManager on a live runtime against scripted engines, and checks the result, the
 * events the page would see and the state of the conversation's slot. A script stands for one
 * engine turn: it sends events into the queue it is given and may wait for its cancel token. The
 * manager meters those events, may stop the turn and start a wrap-up turn, which appears as a
 * second request in the engine. The fixture keeps the managers it makes and closes them before its
 * runtime is destroyed. Tests that act in the middle of a run first wait for a signal from the
 * script or for the slot to be taken.
 */
#include "agent_core/run_manager/run_manager.hpp"

#include <algorithm>
#include <atomic>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_core/engine/request_budget.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_core/run_supervisor/limit_meter.hpp"
#include "platform/process/boundary.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "scripted_engine.hpp"

namespace agent_core::run_manager {
namespace {

namespace asio = boost::asio;
namespace ev = agent_types::events;
using agent_types::AgentEvent;
using agent_types::EventKind;
using agent_types::RunEnding;
using agent_types::RunLimits;
using agent_types::RunOutcome;
using platform::runtime::Oneshot;
using testing::Script;
using testing::ScriptedEngine;
using testing::until_cancelled;

// Events made here share the call id "call", so the tests tell calls apart by name and position.
AgentEvent tool_start(std::string name) { return ev::ToolStart{"call", std::move(name), nlohmann::json::object()}; }
AgentEvent text(std::string t) { return ev::TextDelta{std::move(t)}; }
// The first two numbers are the tokens: one such event adds 10 + 5 = 15 to the run's total, and
// `micros` to its cost.
AgentEvent cost(std::uint64_t micros) { return ev::CostUpdate{10, 5, 0, 0, micros, std::nullopt}; }
// The reason "end_turn" marks an engine's own end; the manager's end at a limit says
// "limit_reached", so a test can tell which of the two got through.
AgentEvent complete(const Uuid& run) { return ev::RunComplete{run, "end_turn"}; }

// The send's result is dropped, so a script goes on to its next step even when the queue no longer
// takes its event.
asio::awaitable<void> send(EventSender& events, AgentEvent event) { (co_await events.send(std::move(event))).ignore(); }

// Reports no cost and no tokens, so non-zero figures in a supervised result must come from the
// manager's meter.
RunOutcome finished(const agent_types::RunRequest& r) { return {r.run_id, 0, 0, RunEnding::Finished}; }

// Sends `events`, then its run_complete, and finishes.
Script plain_run(std::vector<AgentEvent> events) {
    // The coroutine reads `events` through the lambda object, not from a copy in its own frame, so
    // the Script must stay alive until the run it started has ended.
    return [events](agent_types::RunRequest r, EventSender out, CancellationToken) -> engine::RunTask {
        for (const AgentEvent& e : events) co_await send(out, e);
        AgentEvent event = complete(r.run_id);
        co_await send(out, std::move(event));
        co_return finished(r);
    };
}

// Sends `events`, waits for the cancel, then still sends a tool_end and its run_complete.
Script stopped_run(std::vector<AgentEvent> events) {
    // Makes no model request, so nothing refuses it one and halts it early: past a step limit the
    // manager waits out its whole stop grace before it cancels. What the script sends after that
    // cancel shows which late events still reach the page.
    return [events](agent_types::RunRequest r, EventSender out, CancellationToken cancel) -> engine::RunTask {
        for (const AgentEvent& e : events) co_await send(out, e);
        co_await until_cancelled(cancel);
        AgentEvent tool_end = ev::ToolEnd{"call", nlohmann::json::object()};
        co_await send(out, std::move(tool_end));
        AgentEvent event = complete(r.run_id);
        co_await send(out, std::move(event));
        // A success returned after the stop changes nothing: the manager drops the stopped turn's
        // result and builds the outcome from its meter.
        co_return finished(r);
    };
}

// The default conversation is made anew at each call, so two requests compete for one slot only
// when the test passes them the same id.
agent_types::RunRequest request(std::optional<RunLimits> limits = std::nullopt, Uuid conversation = Uuid::v4()) {
    agent_types::RunRequest r;
    r.run_id = Uuid::v4();
    r.conversation_id = conversation;
    r.prompt = "fix the tests";
    r.mode = agent_types::RunMode::Agent;
    r.limits = limits;
    return r;
}

// Takes what is queued at this moment and does not wait, so it is called once the run has ended.
// It also empties the queue: a second call yields only what was sent since.
std::vector<AgentEvent> drain(EventSender& events) {
    std::vector<AgentEvent> out;
    for (auto e = events.try_receive(); e.has_value(); e = events.try_receive()) out.push_back(std::move(*e));
    return out;
}

std::vector<std::string> types(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (const AgentEvent& e : events) out.emplace_back(e.type());
    return out;
}

// Shared ground for the tests. `run` blocks the test thread until the run's result is there;
// `start` puts the run on a strand of its own, so the test can cancel it or compete with it
// meanwhile. Managers come from `make`, which keeps them for TearDown to close.
class RunManagerTest : public ::testing::Test {
protected:
    // Sets the first two settings to 20 ms, so a turn that does not end by itself holds a test up
    // for milliseconds; the settings after them keep their defaults.
    RunManagerSettings short_graces() { return {std::chrono::milliseconds(20), std::chrono::milliseconds(20)}; }

    // Records the runs whose browser session a cancel ended.
    class RecordingBrowser final : public agent_tools::BrowserHost {
    public:
        explicit RecordingBrowser(RunManagerTest& test) : test_(test) {}
        asio::awaitable<agent_tools::BrowserResult> call(std::string, nlohmann::json) override {
            co_return nlohmann::json::object();
        }
        std::optional<std::string> page_url(std::optional<std::string>) override { return std::nullopt; }
        // Keeps the flag and not the run, so a test can check both how often a session was ended
        // and that it was ended as stopped. The lock is needed because the call comes from a
        // coroutine of the manager, on whatever thread that runs.
        asio::awaitable<void> end(bool stopped) override {
            std::lock_guard lock(test_.mutex_);
            test_.browsers_ended_.push_back(stopped);
            co_return;
        }

    private:
        RunManagerTest& test_;
    };

    // The engine becomes the manager's default, which serves a request for an engine id that
    // `with_engine` never registered.
    std::shared_ptr<RunManager> make(std::shared_ptr<ScriptedEngine> engine, RunManagerSettings settings = {}) {
        auto m = std::make_shared<RunManager>(rt_.executor(), std::move(engine), settings, browsers_);
        managers_.push_back(m);
        return m;
    }

    // Bound under the run id as text, the same key by which cancel_run looks the session up, and
    // before the run is cancelled, or the cancel finds no session to end.
    void bind_browser(const agent_types::RunRequest& r) {
        browsers_.bind_run(r.run_id.to_string(), std::make_shared<RecordingBrowser>(*this));
    }

    // Nothing reads `events` while this blocks, so the test gives the queue room for the events of
    // the whole run.
    RunResult run(RunManager& m, agent_types::RunRequest r, EventSender& events) {
        return rt_.block_on(m.start_run(std::move(r), events));
    }

    // The run on a task of its own; the future holds its result.
    std::future<RunResult> start(RunManager& m, agent_types::RunRequest r, EventSender& events) {
        // Shared with the task, since the promise must outlive this function: the caller holds
        // only the future.
        auto promise = std::make_shared<std::promise<RunResult>>();
        auto future = promise->get_future();
        // The task refers to the manager and the queue without owning them, so a test must wait on
        // the future before either goes out of scope.
        platform::runtime::spawn(
            rt_.make_strand(),
            [&m, r = std::move(r), &events, promise]() mutable -> asio::awaitable<void> {
                promise->set_value(co_await m.start_run(std::move(r), events));
            },
            "run");
        return future;
    }

    void TearDown() override {
        // Engines that outlived their grace and forwarders belong to the manager's group of tasks
        // left behind; it is closed here, while the runtime can still run them.
        for (auto& m : managers_) rt_.block_on(m->close());
    }

    // Declared first and so destroyed last: the managers hold its executor.
    platform::runtime::Runtime rt_;
    std::vector<std::shared_ptr<RunManager>> managers_;
    agent_tools::BrowserHosts browsers_;
    // Guards `browsers_ended_`, which a cancel fills from a coroutine.
    std::mutex mutex_;
    std::vector<bool> browsers_ended_;
};

// Covers the three ways to say "no limit": no limits at all, three zeros, and a zero among absent
// values. A zero must not be read as "stop at the first call".
TEST_F(RunManagerTest, WithoutNonZeroLimitsTheEngineRunsUnsupervised) {
    for (const std::optional<RunLimits>& limits : {std::optional<RunLimits>(), std::optional(RunLimits{0, 0, 0}),
                                                   std::optional(RunLimits{std::nullopt, 0, std::nullopt})}) {
        // Three calls and a cost of 5000 would cross any small limit, so a run that was metered by
        // mistake would end differently.
        auto engine = std::make_shared<ScriptedEngine>(
            std::vector<Script>{plain_run({tool_start("a"), tool_start("b"), tool_start("c"), cost(5000)})});
        auto m = make(engine);
        EventSender events(64);
        const auto req = request(limits);
        auto result = run(*m, req, events);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->ending, RunEnding::Finished);
        const auto seen = drain(events);
        // The manager adds only its "meta" in front; the engine's events, its run_complete
        // included, pass as they were sent.
        EXPECT_EQ(types(seen), (std::vector<std::string>{"meta", "tool_start", "tool_start", "tool_start",
                                                         "cost_update", "run_complete"}));
        const auto* meta = seen[0].get_if<ev::Meta>();
        EXPECT_EQ(meta->run_id, req.run_id);
        EXPECT_EQ(meta->status, "queued");
        // A second request would be a wrap-up turn, which only a crossed limit starts.
        EXPECT_EQ(engine->requests().size(), 1u);
    }
}

// Where commands cannot be kept apart, a run that may write says so once, before its engine
// starts; a read-only one says nothing (its commands are refused instead).
TEST_F(RunManagerTest, WithoutABoundaryARunThatMayWriteSaysSoOnce) {
    // The switch holds for the whole process, so it must be set back for the tests that follow. A
    // failed ASSERT returns from the test early, hence the destructor of `restore`.
    platform::process::pretend_boundary_unavailable(true);
    struct Restore {
        ~Restore() { platform::process::pretend_boundary_unavailable(false); }
    } restore;
    // Read after the switch is set, so it holds the reason the manager will quote, and the
    // expected notice can be built from it.
    const std::string why = platform::process::boundary_unavailable().value_or("");
    for (agent_types::RunMode mode : {agent_types::RunMode::Agent, agent_types::RunMode::Ask}) {
        SCOPED_TRACE(agent_types::to_string(mode));
        auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{plain_run({tool_start("a"), tool_start("b")})});
        auto m = make(engine);
        EventSender events(64);
        auto req = request();
        req.mode = mode;
        ASSERT_TRUE(run(*m, req, events).has_value());
        const auto seen = drain(events);
        std::vector<std::string> notices;
        for (const AgentEvent& e : seen)
            if (const auto* notice = e.get_if<ev::RunNotice>()) notices.push_back(notice->kind + ": " + notice->text);
        if (mode == agent_types::RunMode::Agent) {
            // The notice stands between "meta" and the first tool call: it is sent before the
            // engine is asked to run, and once for two calls.
            EXPECT_EQ(types(seen), (std::vector<std::string>{"meta", "run_notice", "tool_start", "tool_start", "run_complete"}));
            EXPECT_EQ(notices, std::vector<std::string>{
                                   "boundary: Commands of this run are not kept apart from the rest of this computer: " + why +
                                   ". They can reach the display, the session bus and other processes, and what they "
                                   "leave running can outlive the run."});
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{});
        }
    }
}

TEST_F(RunManagerTest, EngineErrorsPassUnchangedAndUnknownEnginesUseTheDefault) {
    auto fallback = std::make_shared<ScriptedEngine>(std::vector<Script>{
        [](agent_types::RunRequest, EventSender, CancellationToken) -> engine::RunTask {
            co_return mivo::fail(AgentError::provider_error("boom"));
        }});
    auto codex = std::make_shared<ScriptedEngine>(std::vector<Script>{plain_run({})});
    auto m = make(fallback);
    m->with_engine(EngineId::Codex, codex);
    EventSender events(64);
    // The limit of five steps sends this run through supervision, where a failure is held against
    // the meter before it is passed on. No call was made, so no limit fired and the error comes
    // out as the engine gave it.
    auto req = request(RunLimits{std::nullopt, 5, std::nullopt});
    // Only Codex is registered, so this id falls back to the default engine.
    req.engine = EngineId::ClaudeCode;
    auto result = run(*m, req, events);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AgentError::provider_error("boom"));
    EXPECT_EQ(fallback->requests().size(), 1u);
    req = request();
    req.engine = EngineId::Codex;
    EXPECT_TRUE(run(*m, req, events).has_value());
    EXPECT_EQ(codex->requests().size(), 1u);
}

// With a limit of two, read_file and grep are admitted, edit_file crosses the limit and run_tests
// comes after it. The stopped turn is cancelled and the second script runs as the wrap-up.
TEST_F(RunManagerTest, AStepLimitStopsTheEngineAndEndsWithOneLimitComplete) {
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
        stopped_run({text("working"), cost(300), tool_start("read_file"), tool_start("grep"), tool_start("edit_file"),
                     tool_start("run_tests")}),
        plain_run({text("Summary."), tool_start("late")}),
    });
    // The stopped turn makes no request that would halt it: its grace ends it.
    auto m = make(engine, RunManagerSettings{std::chrono::seconds(3), std::chrono::seconds(20)});
    EventSender events(64);
    const auto req = request(RunLimits{std::nullopt, 2, std::nullopt});
    // Set before the run so that the last check can show the run's clean-up forgot it.
    run_permissions::set_live_level(req.run_id.to_string(), agent_types::ApprovalLevel::Auto);
    auto result = run(*m, req, events);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ending, RunEnding::LimitReached);
    // Both figures come from the meter: the one cost update brought 300 micro-dollars and 10 + 5
    // tokens, and the wrap-up sent none.
    EXPECT_EQ(result->cost_usd_micros, 300u);
    EXPECT_EQ(result->tokens, 15u);

    const auto seen = drain(events);
    // Refused calls are still shown, so there are four tool_starts. The tool_end sent after the
    // cancel gets through too, but the run_complete of either turn is held back, and the single
    // one at the end is the manager's.
    EXPECT_EQ(types(seen), (std::vector<std::string>{"meta", "text_delta", "cost_update", "tool_start", "tool_start",
                                                     "tool_start", "tool_start", "tool_end", "text_delta",
                                                     "tool_start", "limit_reached", "run_complete"}));
    EXPECT_EQ(seen[10].get_if<ev::LimitReached>()->kind, "steps");
    EXPECT_EQ(seen[11].get_if<ev::RunComplete>()->stop_reason, "limit_reached");

    // The first request is the run itself and the second is the wrap-up, which the meter derives
    // from it.
    const auto requests = engine->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& wrap = requests[1];
    EXPECT_EQ(wrap.run_id, req.run_id);
    EXPECT_EQ(wrap.mode, agent_types::RunMode::Chat);
    // The wrap-up carries no limits of its own; a budget of one model request and the wrap-up's
    // time limit bound it instead.
    EXPECT_FALSE(wrap.limits.has_value());
    EXPECT_EQ(wrap.prompt, run_supervisor::kWrapUpPrompt);
    // The history holds the user's prompt and then the text and calls metered so far, which is
    // what the wrap-up has to summarise from.
    ASSERT_EQ(wrap.history.size(), 2u);
    EXPECT_EQ(wrap.history[0].content, "fix the tests");
    // Two calls ran; the one that crossed the limit and the one after it were refused.
    EXPECT_EQ(wrap.history[1].content,
              "working\n\n(Work so far: 2 tool calls, starting with read_file, grep; 2 more refused at the limit.)");
    // Counts the admitted calls only: neither the two refused ones nor the wrap-up's "late" adds
    // to it.
    EXPECT_EQ(result->tool_calls, 2u);
    EXPECT_EQ(run_permissions::live_level(req.run_id.to_string()), std::nullopt);
}

TEST_F(RunManagerTest, AnEngineThatIgnoresCancellationIsLeftBehind) {
    auto [release_tx, release_rx] = Oneshot<int>::create();
    // Both turns wait on the same receiver, so it is shared between the runs of the script.
    auto gate = std::make_shared<Oneshot<int>::Receiver>(std::move(release_rx));
    // Never looks at its token; blocks until the test lets it go.
    Script stubborn = [gate](agent_types::RunRequest r, EventSender out, CancellationToken) -> engine::RunTask {
        // At 2000 against a limit of 1000, the first event already crosses the cost limit.
        AgentEvent event = cost(2000);
        co_await send(out, std::move(event));
        (co_await gate->receive()).ignore();
        co_return finished(r);
    };
    // The same script serves as the wrap-up, so the manager has to leave two engines behind: one
    // after its stop grace, one after the wrap-up's time limit.
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{stubborn, stubborn});
    auto m = make(engine, short_graces());
    EventSender events(64);
    auto result = run(*m, request(RunLimits{1000, std::nullopt, std::nullopt}), events);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ending, RunEnding::LimitReached);
    // One cost update comes from each turn. Neither has sent a run_complete, yet the page still
    // gets a full ending, because the manager closes the inner queue itself instead of waiting for
    // the engines to let go of it.
    EXPECT_EQ(types(drain(events)), (std::vector<std::string>{"meta", "cost_update", "cost_update", "limit_reached",
                                                              "run_complete"}));
    // Opens the gate before TearDown closes the manager, while the scripts may still be waiting on
    // it.
    release_tx.send(1).ignore();
}

TEST_F(RunManagerTest, CancelDuringTheWrapUpEndsAsCancelled) {
    auto [started_tx, started_rx] = Oneshot<int>::create();
    // The captures of a lambda that is not `mutable` are const; through a shared pointer the
    // script can still use the sender.
    auto started = std::make_shared<Oneshot<int>::Sender>(std::move(started_tx));
    Script wrap_up = [started](agent_types::RunRequest r, EventSender out, CancellationToken cancel) -> engine::RunTask {
        // Tells the test that the wrap-up itself is running, so the cancel cannot land in the
        // first turn.
        started->send(1).ignore();
        // The wrap-up's token is a child of the run's token, so cancel_run reaches it here.
        co_await until_cancelled(cancel);
        AgentEvent event = complete(r.run_id);
        co_await send(out, std::move(event));
        co_return finished(r);
    };
    auto engine = std::make_shared<ScriptedEngine>(
        std::vector<Script>{stopped_run({tool_start("a"), tool_start("b")}), wrap_up});
    auto m = make(engine);
    EventSender events(64);
    const auto req = request(RunLimits{std::nullopt, 1, std::nullopt});
    bind_browser(req);
    auto result = start(*m, req, events);
    ASSERT_TRUE(started_rx.blocking_receive().has_value());
    // This takes the run's slot away and cancels its token before it ends the browser session; the
    // run then finishes on its own task.
    auto cancelled = rt_.block_on(m->cancel_run(req.conversation_id));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, req.run_id);
    const RunResult ended = result.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind(), AgentError::Kind::RunCancelled);
    // The limit had been crossed and the wrap-up still sent its run_complete, but a cancelled run
    // returns before the manager announces a limit, and the engine's own ending is held back.
    for (const AgentEvent& e : drain(events)) {
        EXPECT_NE(e.kind(), EventKind::LimitReached);
        EXPECT_NE(e.kind(), EventKind::RunComplete);
    }
    EXPECT_EQ(browsers_ended_, std::vector<bool>{true});
}

// The page hears a run's end a moment before the run has let its conversation's slot go: a
// follow-up sent at once waits for the slot instead of being refused as busy.
TEST_F(RunManagerTest, AFollowUpSentAsTheLastRunEndsWaitsForTheSlot) {
    auto [ended_tx, ended_rx] = Oneshot<int>::create();
    auto ended = std::make_shared<Oneshot<int>::Sender>(std::move(ended_tx));
    // Sends its last event 300 ms before it returns, which stretches the gap between the end the
    // page sees and the moment the slot is freed.
    Script first = [ended](agent_types::RunRequest r, EventSender out, CancellationToken) -> engine::RunTask {
        AgentEvent event = complete(r.run_id);
        co_await send(out, std::move(event));
        ended->send(1).ignore();
        // The engine's own teardown after its last event.
        (co_await platform::runtime::sleep_for(std::chrono::milliseconds(300))).ignore();
        co_return finished(r);
    };
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{first, plain_run({})});
    auto m = make(engine);
    const Uuid conversation = Uuid::v4();
    EventSender first_events(64);
    auto first_result = start(*m, request(std::nullopt, conversation), first_events);
    ASSERT_TRUE(ended_rx.blocking_receive().has_value());
    EventSender second_events(64);
    // start_run looks at the slot every 20 ms until its slot grace is over, so this call is let in
    // once the first run has cleaned up.
    EXPECT_TRUE(run(*m, request(std::nullopt, conversation), second_events).has_value());
    EXPECT_TRUE(first_result.get().has_value());
}

TEST_F(RunManagerTest, OneRunPerConversation) {
    auto [started_tx, started_rx] = Oneshot<int>::create();
    auto started = std::make_shared<Oneshot<int>::Sender>(std::move(started_tx));
    // Ends only when cancelled, so the slot stays taken through the whole slot grace of the second
    // request.
    Script first = [started](agent_types::RunRequest, EventSender, CancellationToken cancel) -> engine::RunTask {
        started->send(1).ignore();
        co_await until_cancelled(cancel);
        co_return mivo::fail(AgentError::run_cancelled());
    };
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{first, plain_run({})});
    auto m = make(engine);
    const Uuid conversation = Uuid::v4();
    EventSender first_events(64);
    const auto old_run = request(std::nullopt, conversation);
    auto first_result = start(*m, old_run, first_events);
    ASSERT_TRUE(started_rx.blocking_receive().has_value());

    EventSender second_events(64);
    auto busy = run(*m, request(std::nullopt, conversation), second_events);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), AgentError::invalid_transition("A foreground run is already active for this conversation"));
    // The refusal comes before "meta" is sent: a request that never got the slot leaves no trace
    // on the page.
    EXPECT_TRUE(drain(second_events).empty());
    EXPECT_EQ(rt_.block_on(m->active_run(conversation)), old_run.run_id);
    // Unlike start_run, a hold does not wait for the slot; it is refused at once, with a message
    // of its own.
    auto held = rt_.block_on(m->acquire_exclusive(conversation));
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().detail(), "A run is active for this conversation; wait for it to finish or stop it");

    // Cancelling frees the slot at once; the old run's clean-up leaves the new run's entry.
    ASSERT_TRUE(rt_.block_on(m->cancel_run(conversation)).has_value());
    const auto new_run = request(std::nullopt, conversation);
    // The old run may clean up while the new one holds the slot. The clean-up erases the entry
    // only if its run id matches, so it cannot free the new run's slot.
    EXPECT_TRUE(run(*m, new_run, second_events).has_value());
    first_result.get().ignore();
    // Both runs are over by now, so an entry still present would block the conversation for good.
    EXPECT_EQ(rt_.block_on(m->active_run(conversation)), std::nullopt);

    auto none = rt_.block_on(m->cancel_run(conversation));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().detail(), "No active run found for conversation");
}

// Shutdown cancels the run's task itself (its cancellation slot), not the run's token: the
// engine's wait ends, and the run still frees its slot and hands back its result.
TEST_F(RunManagerTest, ATaskCancelledFromOutsideStillEndsInOrder) {
    auto [started_tx, started_rx] = Oneshot<int>::create();
    auto started = std::make_shared<Oneshot<int>::Sender>(std::move(started_tx));
    Script held = [started](agent_types::RunRequest, EventSender, CancellationToken) -> engine::RunTask {
        started->send(1).ignore();
        // The hour is never waited out: the cancellation from outside ends the wait. With as_tuple
        // the aborted wait gives an error code instead of throwing, so the script goes on to
        // return a result.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return mivo::fail(AgentError::run_cancelled());
    };
    auto m = make(std::make_shared<ScriptedEngine>(std::vector<Script>{held}));
    const Uuid conversation = Uuid::v4();
    EventSender events(64);
    // A cancellation signal must not be emitted while the task runs on another thread, so the task
    // and the emit share this strand.
    auto strand = rt_.make_strand();
    asio::cancellation_signal signal;
    std::promise<std::pair<std::exception_ptr, std::optional<RunResult>>> ended;
    // The result is wrapped in an optional because co_spawn needs a default value to pass along
    // with an exception.
    auto task = [&m, r = request(std::nullopt, conversation), &events]() -> asio::awaitable<std::optional<RunResult>> {
        std::optional<RunResult> result;
        result.emplace(co_await m->start_run(r, events));
        co_return result;
    };
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<RunResult> r) {
                       ended.set_value({e, std::move(r)});
                   }));
    ASSERT_TRUE(started_rx.blocking_receive().has_value());
    // Without limits the engine runs within this same task, so the posted emit gets its turn only
    // once the script has suspended on its timer. A spawned coroutine reacts to terminal
    // cancellation by default.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto [thrown, result] = ended.get_future().get();
    // Had start_run not reset its cancellation state, its next co_await would have thrown, and the
    // exception would arrive here in place of the result.
    EXPECT_FALSE(thrown);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), AgentError::run_cancelled());
    EXPECT_EQ(rt_.block_on(m->active_run(conversation)), std::nullopt);
}

TEST_F(RunManagerTest, CancelIfCurrentOnlyCancelsThatRun) {
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
        [](agent_types::RunRequest r, EventSender, CancellationToken cancel) -> engine::RunTask {
            co_await until_cancelled(cancel);
            co_return finished(r);
        }});
    auto m = make(engine);
    const auto req = request();
    EventSender events(64);
    auto result = start(*m, req, events);
    // Waits for the slot to be taken, then tries a stale run id first.
    while (!rt_.block_on(m->active_run(req.conversation_id))) std::this_thread::yield();
    // A run id that does not match leaves both the slot and the token alone, as the next check
    // shows.
    EXPECT_FALSE(rt_.block_on(m->cancel_if_current(req.conversation_id, Uuid::v4())));
    EXPECT_EQ(rt_.block_on(m->active_run(req.conversation_id)), req.run_id);
    EXPECT_TRUE(rt_.block_on(m->cancel_if_current(req.conversation_id, req.run_id)));
    // Without limits the engine's result is handed back as it is, so a script that finishes
    // normally after its cancel still counts as a success.
    EXPECT_TRUE(result.get().has_value());
    // Ended: a second cancel finds nothing to cancel.
    EXPECT_FALSE(rt_.block_on(m->cancel_if_current(req.conversation_id, req.run_id)));
}

TEST_F(RunManagerTest, AnExclusiveHoldSurvivesCancelUntilReleased) {
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{plain_run({})});
    auto m = make(engine);
    const Uuid conversation = Uuid::v4();
    // A hold takes the same slot as a run, under a fresh id that release_exclusive later asks for.
    auto hold = rt_.block_on(m->acquire_exclusive(conversation));
    ASSERT_TRUE(hold.has_value());
    EventSender events(64);
    EXPECT_FALSE(run(*m, request(std::nullopt, conversation), events).has_value());
    // Holds are hidden from active_run, although the slot is taken.
    EXPECT_EQ(rt_.block_on(m->active_run(conversation)), std::nullopt);

    // For a hold, cancel_run only cancels the token and returns the hold's id. The slot stays
    // taken until the holder releases it, so no run can start beside work that is still winding
    // down.
    auto cancelled = rt_.block_on(m->cancel_run(conversation));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, hold->id);
    EXPECT_TRUE(hold->cancel.is_cancelled());
    EXPECT_FALSE(run(*m, request(std::nullopt, conversation), events).has_value());  // the compaction still runs

    // A release with another id does nothing, so a late release cannot free a hold that somebody
    // else has taken since.
    rt_.block_on(m->release_exclusive(conversation, Uuid::v4()));
    EXPECT_FALSE(run(*m, request(std::nullopt, conversation), events).has_value());
    rt_.block_on(m->release_exclusive(conversation, hold->id));
    EXPECT_TRUE(run(*m, request(std::nullopt, conversation), events).has_value());
    EXPECT_TRUE(browsers_ended_.empty());
}

TEST_F(RunManagerTest, TheTimeLimitStopsARunThatNeverEnds) {
    // The first turn sends nothing and ends only on cancel, so the deadline alone can stop it.
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{stopped_run({}), plain_run({text("done")})});
    auto m = make(engine);
    EventSender events(64);
    // Zero steps means no step limit; the run has one second.
    auto result = run(*m, request(RunLimits{std::nullopt, 0, 1}), events);
    ASSERT_TRUE(result.has_value());
    const auto seen = drain(events);
    ASSERT_FALSE(seen.empty());
    // The manager always closes a limited run with limit_reached and then run_complete, so the
    // kind is in the last event but one.
    EXPECT_EQ(seen[seen.size() - 2].get_if<ev::LimitReached>()->kind, "time");
}

// An engine whose every model reply is another tool call: each request it may send (its budget
// allowing) costs 600 micro-dollars and starts a call; a refused request ends its turn. The
// requests that went out are counted, the wrap-up's too, and the budget of each turn is kept.
struct ToolCallLoop {
    bool fails_at_refusal = false;  // the refusal ends the turn at once, as the built-in engine's provider error does
    // Raised by the script on the runtime's threads and read by the test.
    std::atomic<int> sent{0};
    std::mutex mutex;
    // Holding the pointers keeps the first turn's budget alive after the manager has replaced it,
    // so a different address really means a different budget.
    std::vector<std::shared_ptr<engine::RequestBudget>> budgets;
};

Script tool_call_loop(std::shared_ptr<ToolCallLoop> loop) {
    return [loop](agent_types::RunRequest r, EventSender out, CancellationToken cancel) -> engine::RunTask {
        // Looked up at the start of each turn: the manager sets a new budget under the same run id
        // before it starts the wrap-up.
        auto budget = engine::RequestBudgets::program().get(r.run_id);
        {
            std::lock_guard lock(loop->mutex);
            loop->budgets.push_back(budget);
        }
        // Has no bound of its own; only a cancel or a refused request ends it, so a limit that
        // failed to stop it would show in the count.
        for (int i = 0;; ++i) {
            if (cancel.is_cancelled()) co_return mivo::fail(AgentError::run_cancelled());
            // Waits until the events sent before it are metered, so a reply that crossed the limit
            // has closed the budget by the time this request is decided.
            if (!co_await engine::take_request(budget)) {
                // The refusal also cancels the manager's halt token, which cuts the stop grace
                // short. The two variants cover an engine that then waits for its cancel and one
                // that fails first.
                if (!loop->fails_at_refusal) co_await until_cancelled(cancel);
                co_return mivo::fail(AgentError::provider_error(std::string(engine::kRequestRefused)));
            }
            // Reached only by requests that were granted, so refused ones are not counted.
            ++loop->sent;
            co_await send(out, cost(600));
            co_await send(out, tool_start("call" + std::to_string(i)));
            (co_await platform::runtime::sleep_for(std::chrono::milliseconds(1), cancel)).ignore();
        }
    };
}

TEST_F(RunManagerTest, PastALimitOnlyTheWrapUpSendsOneMoreRequest) {
    struct Case {
        RunLimits limits;
        int crossing;  // the request whose reply crossed the limit
        std::string kind;
    };
    // By cost, 600 stays below 1000 and 1200 crosses it, so the second request is the crossing
    // one. By steps, two calls are admitted and the third crosses.
    for (const Case& c : {Case{{1000, std::nullopt, std::nullopt}, 2, "cost"}, Case{{std::nullopt, 2, std::nullopt}, 3, "steps"}})
    for (const bool fails_at_refusal : {false, true}) {
        SCOPED_TRACE(c.kind + (fails_at_refusal ? ", the refusal fails the turn" : ""));
        auto loop = std::make_shared<ToolCallLoop>();
        loop->fails_at_refusal = fails_at_refusal;
        // The one script plays both turns, so the wrap-up too would go on making requests if its
        // budget let it.
        auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{tool_call_loop(loop)});
        // The wrap-up's time limit bounds the wrap-up only when nothing else does.
        auto m = make(engine, {std::chrono::seconds(15), std::chrono::seconds(2)});
        EventSender events(1 << 16);
        const auto req = request(c.limits);
        auto result = run(*m, req, events);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->ending, RunEnding::LimitReached);
        // The crossing request and one for the wrap-up: 2 + 1 = 3 by cost, 3 + 1 = 4 by steps.
        EXPECT_EQ(loop->sent.load(), c.crossing + 1);

        ASSERT_EQ(engine->requests().size(), 2u);
        ASSERT_EQ(loop->budgets.size(), 2u);
        ASSERT_TRUE(loop->budgets[0] && loop->budgets[1]);
        EXPECT_NE(loop->budgets[0], loop->budgets[1]);
        // The wrap-up's budget is created with a count of one, which is what makes its second
        // request fail.
        EXPECT_TRUE(loop->budgets[1]->bounded());
        EXPECT_EQ(engine::RequestBudgets::program().get(req.run_id), nullptr);  // forgotten with the run
        const auto seen = drain(events);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[seen.size() - 2].get_if<ev::LimitReached>()->kind, c.kind);
        // Whatever the two turns did, the page must see exactly one end.
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const AgentEvent& e) { return e.is_terminal(); }), 1);
    }
}

// An engine that fails at once after the reply that crossed its limit (its next request refused,
// or the gateway's error) was stopped at the limit, however soon its failure follows: the
// wrap-up runs and the run ends at its limit.
TEST_F(RunManagerTest, AnEngineThatFailsRightAfterCrossingItsLimitEndsAtTheLimit) {
    Script fails_after_crossing = [](agent_types::RunRequest, EventSender out, CancellationToken) -> engine::RunTask {
        // 3500 crosses the limit of 2000, and the failure follows with no pause between them.
        co_await send(out, cost(3500));
        co_return mivo::fail(AgentError::provider_error(std::string(engine::kRequestRefused)));
    };
    // Which of the engine's end and the limit reaches the manager first varies from run to run.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{fails_after_crossing, plain_run({text("Half done.")})});
        auto m = make(engine, short_graces());
        EventSender events(64);
        auto result = run(*m, request(RunLimits{2000, std::nullopt, std::nullopt}), events);
        // If the engine's failure is seen first, the manager waits until the events before it are
        // metered and then asks the meter whether a limit fired. It did, so the failure is dropped
        // and the wrap-up runs.
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->ending, RunEnding::LimitReached);
        EXPECT_EQ(engine->requests().size(), 2u);
        EXPECT_EQ(types(drain(events)), (std::vector<std::string>{"meta", "cost_update", "text_delta", "limit_reached", "run_complete"}));
    }
}

// A wrap-up whose model request fails (the gateway answered 500) leaves the run ended at its
// limit, with a notice that says the summary was not written and why.
TEST_F(RunManagerTest, AFailedWrapUpIsSaid) {
    Script fails = [](agent_types::RunRequest r, EventSender out, CancellationToken) -> engine::RunTask {
        // Does both things a failing engine does: it sends an error event and returns the error.
        // The notice is built from the returned one.
        ev::RunError failed;
        failed.run_id = r.run_id;
        failed.code = "PROVIDER";
        failed.message = "Provider error: HTTP 500: overloaded";
        AgentEvent error = std::move(failed);
        co_await send(out, std::move(error));
        co_return mivo::fail(AgentError::provider_error("HTTP 500: overloaded"));
    };
    // With a limit of one, "b" crosses it, and the failing script becomes the wrap-up.
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{stopped_run({tool_start("a"), tool_start("b")}), fails});
    auto m = make(engine, short_graces());
    EventSender events(64);
    const auto req = request(RunLimits{std::nullopt, 1, std::nullopt});
    run_permissions::set_live_level(req.run_id.to_string(), agent_types::ApprovalLevel::Auto);
    auto result = run(*m, req, events);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->ending, RunEnding::LimitReached);
    const auto seen = drain(events);
    // The position is left open, since the test is about the notice's kind and text and not about
    // what surrounds it.
    const auto notice = std::find_if(seen.begin(), seen.end(), [](const AgentEvent& e) { return e.get_if<ev::RunNotice>() != nullptr; });
    ASSERT_NE(notice, seen.end()) << ::testing::PrintToString(types(seen));
    EXPECT_EQ(notice->get_if<ev::RunNotice>()->kind, "wrap_up_failed");
    EXPECT_NE(notice->get_if<ev::RunNotice>()->text.find("HTTP 500: overloaded"), std::string::npos) << notice->get_if<ev::RunNotice>()->text;
    // A failed summary does not take the run's ending away: limit_reached and run_complete still
    // follow the notice.
    EXPECT_EQ(types(seen).back(), "run_complete");
}

// A stopped turn that still reports a tool call as it ends (as an external program does, its
// call already on the way) does not end the wrap-up: the wrap-up still makes its one request.
TEST_F(RunManagerTest, AToolCallTheStoppedTurnStillReportsLeavesTheWrapUpItsRequest) {
    Script reports_late = [](agent_types::RunRequest, EventSender out, CancellationToken cancel) -> engine::RunTask {
        co_await send(out, tool_start("a"));
        co_await send(out, tool_start("b"));  // past the limit of one call
        co_await until_cancelled(cancel);
        // The wrap-up's token is cancelled by any tool call metered once it is armed. This call
        // belongs to the old turn, so the manager must have metered it before that point.
        co_await send(out, tool_start("c"));
        co_return mivo::fail(AgentError::run_cancelled());
    };
    auto asked = std::make_shared<std::atomic<int>>(0);
    Script wrap_up = [asked](agent_types::RunRequest r, EventSender out, CancellationToken cancel) -> engine::RunTask {
        // Counts only if the request was granted and the token is still live; a late call charged
        // to the wrap-up would have cancelled it.
        if (co_await engine::take_request(engine::RequestBudgets::program().get(r.run_id)) && !cancel.is_cancelled())
            ++*asked;
        co_await send(out, text("Half done."));
        co_return finished(r);
    };
    // Which of the late call and the wrap-up's start the manager sees first varies from run to run.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        // The script keeps one counter across the attempts, so each starts again from zero.
        asked->store(0);
        auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{reports_late, wrap_up});
        auto m = make(engine, short_graces());
        EventSender events(64);
        auto result = run(*m, request(RunLimits{std::nullopt, 1, std::nullopt}), events);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->ending, RunEnding::LimitReached);
        EXPECT_EQ(asked->load(), 1);
    }
}

// The reply that crossed the cost limit was the engine's last: the run is done, with the cost it
// made, and no wrap-up runs.
TEST_F(RunManagerTest, AnEngineThatCompletesWithinTheCrossingReplyIsDone) {
    Script done_at_once = [](agent_types::RunRequest r, EventSender out, CancellationToken) -> engine::RunTask {
        co_await send(out, text("All done."));
        // Crosses the limit of 2000, but the engine asks for nothing more, so no refused request
        // halts it.
        co_await send(out, cost(3500));
        // What follows the crossing reply takes a moment; the run is not stopped for it.
        (co_await platform::runtime::sleep_for(std::chrono::milliseconds(20))).ignore();
        AgentEvent event = complete(r.run_id);
        co_await send(out, std::move(event));
        // Matches the cost event: 3500 micro-dollars and 10 + 5 tokens.
        co_return RunOutcome{r.run_id, 3500, 15, RunEnding::Finished};
    };
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{done_at_once});
    // The default stop grace has to outlast the script's 20 ms pause, or the run would be stopped
    // before it completes.
    auto m = make(engine);
    EventSender events(64);
    auto result = run(*m, request(RunLimits{2000, std::nullopt, std::nullopt}), events);
    ASSERT_TRUE(result.has_value());
    // Past a cost limit the manager first waits for the engine to end on its own. A success within
    // that wait is kept, so the ending is Finished although the cost lies above the limit.
    EXPECT_EQ(result->ending, RunEnding::Finished);
    EXPECT_EQ(result->cost_usd_micros, 3500u);
    EXPECT_EQ(engine->requests().size(), 1u);
    const auto seen = drain(events);
    // There is no limit_reached, and the run_complete is the engine's own, passed on with its
    // reason unchanged.
    EXPECT_EQ(types(seen), (std::vector<std::string>{"meta", "text_delta", "cost_update", "run_complete"}));
    EXPECT_EQ(seen.back().get_if<ev::RunComplete>()->stop_reason, "end_turn");
}

}  // namespace
}  // namespace agent_core::run_manager

/*
 * Drives the manager from start to final state and checks what comes out at each side: the record
 * in memory, the stored row, the host's log and the parent's notices. A test usually sets the
 * engine's script, starts agents and polls until the state it wants appears. The state in memory
 * can change before the save and the host's report that belong to it, so those are waited for
 * separately. Where a test needs a moment that would otherwise pass too quickly, it holds a save
 * in the storage or makes the script wait on a channel.
 */
#include "agent_core/bg_agent/manager.hpp"

#include <fmt/format.h>

#include "bg_fixture.hpp"

namespace agent_core::bg_agent::testing {
namespace {

namespace ev = agent_types::events;
using S = BgAgentState;

// The result of the send is dropped, so a script goes on to its own ending even when nobody
// receives its events any more. The sender is taken by reference and must outlive the wait, which
// it does as a parameter of the script's coroutine.
boost::asio::awaitable<void> emit(EventSender& events, AgentEvent event) {
    auto sent = co_await events.send(std::move(event));
    sent.ignore();
}

using Manager = BgFixture;

TEST_F(Manager, StartChecksComeInOrderAndRefusalsLeaveNothing) {
    auto no_project = request();
    // The folder is the only thing wrong with this request: the parent is new and has started
    // nothing.
    no_project.workspace_root.reset();
    auto r = runtime.block_on(manager->start(no_project, "t", std::nullopt, std::nullopt, BgOrigin::Agent, Uuid::v4(), true));
    EXPECT_EQ(r.error().display(), "Open a project first: a background agent needs a folder to work in.");

    const Uuid parent = Uuid::v4();
    // The default script may have ended these agents before the fifth start. It is refused all the
    // same, because the limit counts what the run has started and not what still runs.
    for (int i = 0; i < 4; ++i) started(parent);
    auto fifth = start(parent);
    EXPECT_EQ(fifth.error().kind, BgError::Kind::TooManyFromRun);
    EXPECT_EQ(fifth.error().display(), "This run has already started 4 background agents, which is the most it may.");

    trust->set_trust(project, false);  // trust is looked at before any count
    EXPECT_EQ(start(parent).error().code(), "project_not_trusted");
    trust->set_trust(project, true);

    // A start from inside an agent's own run.
    const auto agent = manager->list().front();
    // This run is an agent's own and has started nothing itself, so the count cannot be the reason
    // for the refusal.
    EXPECT_EQ(start(agent.run_id).error().code(), "nested_agent");

    // A new parent has room for four, which leaves the failed save as the one reason to refuse.
    storage->fail_saves = true;
    const auto before = manager->list().size();
    auto failed = start(Uuid::v4());
    // The storage's own text travels in the error, and the size below shows that the refused agent
    // was not left in the list.
    EXPECT_EQ(failed.error(), (BgError{BgError::Kind::Storage, 0, "disk full"}));
    EXPECT_EQ(manager->list().size(), before);
}

TEST_F(Manager, ParallelStartsOfOneRunNeverPassTheLimit) {
    // Every first save waits until all eight starts have passed their checks.
    std::atomic<int> saving{0}, refused{0};
    // With a limit of four, four starts reach their save and four are refused, and 4 + 4 = 8 opens
    // the hold. This works only if a start takes its place before it saves: if it were counted
    // afterwards, all eight would get as far as the save and be accepted. Saves in later states
    // pass freely.
    storage->hold_while([&](const BgAgentRecord& r) {
        if (r.state != S::Queued) return false;
        return saving.load() + refused.load() < 8;
    });
    const Uuid parent = Uuid::v4();
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = runtime.block_on(manager->start(request(), "t", std::nullopt, std::nullopt, BgOrigin::Agent, parent, true));
            (r.has_value() ? accepted : refused).fetch_add(1);
        });
    // The hold reads the number stored here, so this loop is also what opens it. The comparison is
    // >= because the accepted agents go on to save further states once the hold is open, which can
    // take the count past eight.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(storage->mutex);
        saving.store(storage->saves);
        return saving.load() + refused.load() >= 8;
    })) << saving.load() << " saving, " << refused.load() << " refused";
    // Both totals are final only when each start has returned.
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 4);
    EXPECT_EQ(refused.load(), 4);
}

TEST_F(Manager, ARunsEventsReachTheRecordAndItsEndReachesTheParent) {
    engine->script = [](RunRequest request, EventSender events, CancellationToken) -> RunTask {
        {
            AgentEvent e = AgentEvent(ev::ToolStart{"c1", "read_file", {}});
            co_await emit(events, std::move(e));
        }
        {
            AgentEvent e = AgentEvent(ev::ApprovalRequired{"c2", "run_command", {}, "why"});
            co_await emit(events, std::move(e));
        }
        {
            AgentEvent e = AgentEvent(ev::ToolEnd{"c2", "ok"});
            co_await emit(events, std::move(e));
        }
        {
            AgentEvent e = AgentEvent(ev::ProgressNote{request.run_id, "n1", "note", "halfway"});
            co_await emit(events, std::move(e));
        }
        {
            AgentEvent e = AgentEvent(ev::CostUpdate{10, 20, 0, 0, 1234567, std::nullopt});
            co_await emit(events, std::move(e));
        }
        co_return agent_types::RunOutcome{};
    };
    const Uuid parent = Uuid::v4();
    // Kept in a variable for the whole test: an unnamed guard would be destroyed at the end of
    // this line.
    auto guard = notices->open(parent);
    auto agent = started(parent, "  Fix tests ");
    // The title and the model lose their outer spaces, and a start that names no kind is given
    // "general".
    EXPECT_EQ(agent.title, "Fix tests");
    EXPECT_EQ(agent.model, "model-x");
    EXPECT_EQ(agent.kind, "general");
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == S::Done; }));
    const auto done = *manager->get(agent.id);
    // One ToolStart was sent, so one step. The call that asked for approval sent no ToolStart and
    // adds nothing.
    EXPECT_EQ(done.steps, 1u);
    EXPECT_EQ(done.cost_usd_micros, 1234567u);
    EXPECT_EQ(done.last_note, "halfway");
    EXPECT_TRUE(done.started_at && done.finished_at);
    // Memory turns Done before the row is written, so the row needs its own wait.
    ASSERT_TRUE(eventually([&] { return storage->row(agent.id) && storage->row(agent.id)->state == S::Done; }));
    // The log has one line for the begin, one for the end and one for each alert, so four lines
    // cover the two alerts looked for below.
    ASSERT_TRUE(eventually([&] { return notices->take(parent).size() == 0 && host->lines().size() >= 4; }));
    const auto lines = host->lines();
    EXPECT_EQ(lines.front(), "begin " + agent.run_id.to_string());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "notify 1 Fix tests"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "notify 0 Fix tests"), lines.end());
    EXPECT_FALSE(manager->any_active());
}

TEST_F(Manager, TheNoticeToTheParentCarriesTheOutcome) {
    const Uuid parent = Uuid::v4();
    auto guard = notices->open(parent);
    auto agent = started(parent, "job");
    ASSERT_TRUE(eventually([&] { return notices->is_open(parent) && state_of(agent.id) == S::Done; }));
    std::vector<std::string> got;
    // Each look takes the notices away, so they are gathered across looks. Comparing only the last
    // take could miss one that came earlier.
    ASSERT_TRUE(eventually([&] {
        auto more = notices->take(parent);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    // Compared as a whole list, so a second notice taken along with the first would fail the test
    // too.
    EXPECT_EQ(got, std::vector<std::string>{subagent_bg::finish_notice("job", agent.id, "done", 0, 0)});
}

// Each case has a script that ends in its own way. Four of the five return the same plain success,
// so there the state can only come from the events that were sent before it.
TEST_F(Manager, OutcomesSettleByLimitErrorAndCancel) {
    struct Case {
        const char* name;
        Script script;
        S want;
        std::optional<std::string> error;
        std::optional<std::string> limit_kind;
    };
    const Case cases[] = {
        {"limit", [](RunRequest request, EventSender events, CancellationToken) -> RunTask {
             {
                 AgentEvent e = AgentEvent(ev::LimitReached{request.run_id, "steps"});
                 co_await emit(events, std::move(e));
             }
             co_return agent_types::RunOutcome{};
         }, S::LimitReached, std::nullopt, "steps"},
        {"engine out of tool rounds", [](RunRequest request, EventSender events, CancellationToken) -> RunTask {
             {
                 // The run returns a success, but this reason makes it a limit of kind
                 // "tool_rounds".
                 AgentEvent e = AgentEvent(ev::RunComplete{request.run_id, "max_rounds"});
                 co_await emit(events, std::move(e));
             }
             co_return agent_types::RunOutcome{};
         }, S::LimitReached, std::nullopt, "tool_rounds"},
        {"answered", [](RunRequest request, EventSender events, CancellationToken) -> RunTask {
             {
                 // The same event as in the case before with another reason, which shows that the
                 // reason decides and not the event.
                 AgentEvent e = AgentEvent(ev::RunComplete{request.run_id, "stop"});
                 co_await emit(events, std::move(e));
             }
             co_return agent_types::RunOutcome{};
         }, S::Done, std::nullopt, std::nullopt},
        {"provider error", [](RunRequest, EventSender, CancellationToken) -> RunTask {
             // Nothing is sent here: the state and the error text come from the returned failure
             // alone.
             co_return mivo::fail(agent_types::AgentError::internal("boom"));
         }, S::Failed, agent_types::AgentError::internal("boom").display(), std::nullopt},
        {"engine's own run error", [](RunRequest request, EventSender events, CancellationToken) -> RunTask {
             {
                 // The opposite of the case before: the run returns a success, and the error event
                 // makes the agent Failed with the event's message.
                 AgentEvent e = agent_types::make_run_error(request.run_id, "X", "the model refused");
                 co_await emit(events, std::move(e));
             }
             co_return agent_types::RunOutcome{};
         }, S::Failed, "the model refused", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->script = c.script;
        auto agent = started();
        // Waits for any final state and compares afterwards, so a wrong ending fails at once
        // instead of using up the whole time limit.
        ASSERT_TRUE(eventually([&] { return is_final(state_of(agent.id)); }));
        const auto r = *manager->get(agent.id);
        EXPECT_EQ(r.state, c.want);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.limit_kind, c.limit_kind);
    }
    std::lock_guard lock(host->mutex);
    // The host keeps the events of all five cases. No script sends an error event with this code,
    // so finding one shows that a failure the engine only returned was reported as an event as
    // well.
    const bool reported = std::any_of(host->events.begin(), host->events.end(), [](const AgentEvent& e) {
        auto* error = e.get_if<ev::RunError>();
        return error && error->code == "BG_AGENT_RUN";
    });
    EXPECT_TRUE(reported);
}

TEST_F(Manager, AtMostMaxParallelRunAndTheLimitIsClamped) {
    // Runs that end only when cancelled keep their slots, so the number of launched runs stands
    // still at the limit.
    engine->script = [](RunRequest, EventSender, CancellationToken cancel) -> RunTask {
        co_await until_cancelled(cancel);
        co_return mivo::fail(agent_types::AgentError::run_cancelled());
    };
    std::vector<BgAgentRecord> agents;
    for (int i = 0; i < 6; ++i) agents.push_back(started());
    // Five is the limit the settings start with. The sixth agent is accepted all the same and
    // waits in the queue.
    ASSERT_TRUE(eventually([&] { return engine->runs.load() == 5; }));
    EXPECT_EQ(state_of(agents[5].id), S::Queued);
    manager->set_max_parallel(8);
    // Raising the limit launches the waiting agent by itself, with no new start to prompt it.
    ASSERT_TRUE(eventually([&] { return engine->runs.load() == 6; }));
    // The limit is kept between 1 and 8: 0 becomes 1 and 20 becomes 8.
    manager->set_max_parallel(0);
    EXPECT_EQ(manager->max_parallel(), 1u);
    manager->set_max_parallel(20);
    EXPECT_EQ(manager->max_parallel(), 8u);
    // These runs do not end by themselves, and TearDown waits until no agent is active. All are
    // told to stop before the first is waited for.
    for (const auto& a : agents) EXPECT_TRUE(runtime.block_on(manager->stop(a.id)).has_value());
    for (const auto& a : agents) ASSERT_TRUE(eventually([&] { return state_of(a.id) == S::Cancelled; }));
}

TEST_F(Manager, AStopAtEachPointOfTheLaunchWindowEndsCancelledWithNoRunLeft) {
    engine->script = [](RunRequest, EventSender events, CancellationToken cancel) -> RunTask {
        {
            AgentEvent e = AgentEvent(ev::TextDelta{"working"});
            co_await emit(events, std::move(e));
        }
        co_await until_cancelled(cancel);
        co_return mivo::fail(agent_types::AgentError::run_cancelled());
    };
    // Queued behind a full slot: taken out of the queue and finished at once.
    manager->set_max_parallel(1);
    const Uuid parent = Uuid::v4();
    auto guard = notices->open(parent);
    // Started without a parent, so the one notice counted below can only be about the queued
    // agent.
    auto first = started();
    auto queued = started(parent);
    ASSERT_TRUE(runtime.block_on(manager->stop(queued.id)).has_value());
    // Checked without waiting: for a queued agent the stop returns with the state, the finish time
    // and the notice already in place.
    EXPECT_EQ(state_of(queued.id), S::Cancelled);
    EXPECT_TRUE(manager->get(queued.id)->finished_at.has_value());
    EXPECT_EQ(notices->take(parent).size(), 1u);

    // Running: the run is cancelled.
    ASSERT_TRUE(eventually([&] { return engine->runs.load() == 1; }));
    ASSERT_TRUE(runtime.block_on(manager->stop(first.id)).has_value());
    ASSERT_TRUE(eventually([&] { return state_of(first.id) == S::Cancelled; }));

    // Marked running but its run not registered yet: the stop cancels nothing, and the run
    // is cancelled at its first event.
    std::atomic<bool> hold{true}, held{false};
    // Holding the save of the Running state stretches the moment between the mark in memory and
    // the launch of the run. The held flag tells the test that this moment has been reached.
    storage->hold_while([&](const BgAgentRecord& r) {
        if (r.state != S::Running || !hold.load()) return false;
        held.store(true);
        return true;
    });
    auto late = started();
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    ASSERT_EQ(state_of(late.id), S::Running);
    ASSERT_TRUE(runtime.block_on(manager->stop(late.id)).has_value());
    hold.store(false);
    ASSERT_TRUE(eventually([&] { return state_of(late.id) == S::Cancelled; }));
    // The condition refers to locals of this test, while the storage lives on into TearDown, so it
    // has to be removed before they go.
    storage->hold_while(nullptr);
    EXPECT_FALSE(runtime.block_on(runs->active_run(late.conversation_id)).has_value());

    // A stop works once: an agent in a final state refuses it, and the message calls the cancelled
    // state "stopped".
    auto refused = runtime.block_on(manager->stop(late.id));
    EXPECT_EQ(refused.error().display(), "This agent is stopped, which does not allow that.");
    EXPECT_EQ(runtime.block_on(manager->stop(Uuid::v4())).error().code(), "not_found");
}

TEST_F(Manager, ForgetRefusesActiveAgentsAndKeepsAFailedDelete) {
    engine->script = [](RunRequest, EventSender, CancellationToken cancel) -> RunTask {
        co_await until_cancelled(cancel);
        co_return mivo::fail(agent_types::AgentError::run_cancelled());
    };
    auto agent = started();
    // The message names the state, so the agent must have left the queue before the text is
    // compared.
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == S::Running; }));
    EXPECT_EQ(runtime.block_on(manager->forget(agent.id)).error().display(),
              "This agent is running, which does not allow that.");
    ASSERT_TRUE(runtime.block_on(manager->stop(agent.id)).has_value());
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == S::Cancelled; }));
    // A forget that cannot delete the row keeps the agent in the list. Otherwise it would vanish
    // now and come back with the row at a later recover. The same call succeeds once the delete
    // does.
    storage->fail_deletes = true;
    EXPECT_EQ(runtime.block_on(manager->forget(agent.id)).error().code(), "storage");
    EXPECT_TRUE(manager->get(agent.id).has_value());
    storage->fail_deletes = false;
    EXPECT_TRUE(runtime.block_on(manager->forget(agent.id)).has_value());
    EXPECT_TRUE(manager->list().empty());
    EXPECT_FALSE(storage->row(agent.id).has_value());
}

TEST_F(Manager, RecoverMarksLeftoversInterruptedAndLeavesItsOwnAgentsAlone) {
    BgAgentRecord running, done;
    running.id = Uuid::v4();
    running.project_root = project;
    running.state = S::Running;
    running.created_at = 1;
    // A copy, so the two rows differ only in id, state and creation time.
    done = running;
    done.id = Uuid::v4();
    done.state = S::Done;
    done.created_at = 2;
    storage->set_row(running);
    storage->set_row(done);
    auto own = started();  // held by this process: not a leftover
    ASSERT_TRUE(eventually([&] { return storage->row(own.id) && storage->row(own.id)->state == S::Done; }));
    // Memory says Done while the row says Running. Going by the row alone, recover would mark this
    // agent interrupted too.
    auto stale = *storage->row(own.id);
    stale.state = S::Running;  // as if its last save were older
    storage->set_row(stale);

    const auto ids = runtime.block_on(manager->recover());
    // Only the agent whose state was changed is returned. The finished one is loaded as well,
    // unchanged in every field, but not named.
    EXPECT_EQ(ids, std::vector<Uuid>{running.id});
    EXPECT_EQ(state_of(running.id), S::Interrupted);
    EXPECT_TRUE(manager->get(running.id)->finished_at.has_value());
    // The new state is in storage too when recover returns, so no wait is needed.
    EXPECT_EQ(storage->row(running.id)->state, S::Interrupted);
    EXPECT_EQ(*manager->get(done.id), done);
    EXPECT_EQ(state_of(own.id), S::Done);
}

TEST_F(Manager, ListFiltersByFolderAndSortsOldestFirst) {
    auto a = started();
    auto b = started();
    const auto all = manager->list();
    ASSERT_EQ(all.size(), 2u);
    // Two quick starts can share a creation time, and then the id decides the order.
    EXPECT_TRUE(all[0].created_at < all[1].created_at || (all[0].created_at == all[1].created_at && all[0].id < all[1].id));
    // Trailing slashes do not matter to the filter. The folder below the project finds nothing, so
    // agents of a parent folder are not listed for its children.
    EXPECT_EQ(manager->list(project.string() + "//").size(), 2u);
    EXPECT_TRUE(manager->list(project / "other").empty());
    (void)a;
    (void)b;
}

TEST_F(Manager, CounterChangesReachTheUserInterfaceAtMostOnceAnInterval) {
    // The interval is given at creation, so the manager is replaced. The host is the same one, but
    // nothing has started yet and its count is still zero.
    runtime.block_on(manager->close());
    // Far longer than the test, so no report made only for a counter can fall due in between.
    settings.report_interval = std::chrono::hours(1);
    manager = BgAgentManager::create(runtime.executor(), runs, host, storage, trust, notices, settings);
    engine->script = [](RunRequest, EventSender events, CancellationToken) -> RunTask {
        for (int i = 0; i < 10; ++i) {
            AgentEvent e(ev::ToolStart{fmt::format("c{}", i), "grep", {}});
            co_await emit(events, std::move(e));
        }
        co_return agent_types::RunOutcome{};
    };
    auto agent = started();
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == S::Done; }));
    // The record turns Done before its change is saved and handed on: wait for the host to hear it.
    ASSERT_TRUE(eventually([&] { return host->last_change().has_value() && host->last_change()->state == S::Done; }));
    // queued, running, done: three changes; the ten steps went out with the last one.
    EXPECT_EQ(host->change_count(), 3);
    EXPECT_EQ(host->last_change()->steps, 10u);
}

// A question waits until it is answered: text the engine still streams, or another call that
// starts, does not end the wait (an approval wait ends when its call starts).
TEST_F(Manager, AQuestionWaitEndsOnlyWithItsAnswer) {
    // The script stops after each event until the test sends a value, so the state holds still
    // while it is checked. The lambda owns a share of the channel, which keeps it alive for as
    // long as the engine has the script.
    auto step = std::make_shared<platform::runtime::Channel<int>>(1);
    engine->script = [step](RunRequest request, EventSender events, CancellationToken) -> RunTask {
        const std::vector<AgentEvent> script = {
            AgentEvent(ev::ApprovalRequired{"c1", "write_file", {}, "why"}), AgentEvent(ev::ToolStart{"c1", "write_file", {}}),
            AgentEvent(ev::UserInputRequired{request.run_id, "c2", {}}), AgentEvent(ev::TextDelta{"Asking."}),
            AgentEvent(ev::ToolStart{"c3", "grep", {}}), AgentEvent(ev::UserInputResolved{request.run_id, "c2"})};
        for (const AgentEvent& each : script) {
            AgentEvent e = each;
            co_await emit(events, std::move(e));
            (co_await step->receive()).ignore();  // the test looks at the state in between
        }
        co_return agent_types::RunOutcome{};
    };
    auto agent = started();
    // The state expected after the event at the same place in the script. The approval for c1 ends
    // when c1 starts. The question c2 outlasts the text and the start of c3 and ends with its own
    // answer.
    const S want[] = {S::AwaitingApproval, S::Running, S::AwaitingInput, S::AwaitingInput, S::AwaitingInput, S::Running};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        if (i == 3 || i == 4) {
            // The event changes nothing to wait for: wait until the agent has read it.
            const std::string_view type = i == 3 ? "text_delta" : "tool_start";
            // The start of c1 was already a "tool_start", so the start of c3 is the second one.
            const std::size_t seen = i == 3 ? 1 : 2;
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(host->mutex);
                return std::size_t(std::ranges::count_if(host->events, [&](const AgentEvent& e) { return e.type() == type; })) >=
                       seen;
            }));
        }
        EXPECT_TRUE(eventually([&] { return state_of(agent.id) == want[i]; })) << static_cast<int>(state_of(agent.id));
        // Lets the script go on to its next event. The sixth value lets it return.
        runtime.block_on(step->send(0)).ignore();
    }
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == S::Done; }));
}

// The cost and the tool calls are saved as they change, so an agent cut off by a killed program
// is marked interrupted with the figures it had.
TEST_F(Manager, AnAgentCutOffKeepsItsFiguresWhenMarkedInterrupted) {
    engine->script = [](RunRequest, EventSender events, CancellationToken cancel) -> RunTask {
        {
            AgentEvent e(ev::ToolStart{"c1", "read_file", {}});
            co_await emit(events, std::move(e));
        }
        {
            AgentEvent e(ev::CostUpdate{1000, 10, 0, 0, 1'234'567, std::nullopt, true});
            co_await emit(events, std::move(e));
        }
        co_await until_cancelled(cancel);
        co_return mivo::fail(agent_types::AgentError::run_cancelled());
    };
    auto agent = started();
    // Looks at the stored row and not at memory while the run is still going, since only the row
    // outlives a killed program.
    ASSERT_TRUE(eventually([&] {
        auto row = storage->row(agent.id);
        return row && row->steps == 1 && row->cost_usd_micros == 1'234'567;
    }));
    // What a killed program leaves: the stored row, read by the next start's manager.
    auto left = *storage->row(agent.id);
    // A storage of its own keeps the two managers from writing to the same row: the first still
    // runs this agent and will save it again. The later manager does not hold the agent, so it
    // takes the row as a leftover.
    auto later_storage = std::make_shared<MemoryStorage>();
    later_storage->set_row(left);
    auto later = BgAgentManager::create(runtime.executor(), runs, host, later_storage, trust, notices, settings);
    EXPECT_EQ(runtime.block_on(later->recover()), std::vector<Uuid>{agent.id});
    const auto marked = *later->get(agent.id);
    EXPECT_EQ(marked.state, S::Interrupted);
    EXPECT_EQ(marked.steps, 1u);
    EXPECT_EQ(marked.cost_usd_micros, 1'234'567u);
    EXPECT_TRUE(marked.cost_estimated);
    // TearDown closes only the fixture's manager, so this one is closed here.
    runtime.block_on(later->close());
    // For the first manager the agent was never cut off and still runs, and its script ends only
    // on a cancel.
    ASSERT_TRUE(runtime.block_on(manager->stop(agent.id)).has_value());
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == S::Cancelled; }));
}

}  // namespace
}  // namespace agent_core::bg_agent::testing

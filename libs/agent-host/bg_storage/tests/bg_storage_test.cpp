#include "agent_host/bg_storage/bg_storage.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_store.hpp"

namespace agent_host::bg_storage {
namespace {

using agent_core::bg_agent::BgAgentState;
using mivo_testing::run_to_end;

// Each call draws fresh ids, so two records made here land in separate rows instead of updating
// one another. The state is left at its default for the test to set.
BgAgentRecord record(std::string title, std::int64_t created_at) {
    BgAgentRecord r;
    r.id = Uuid::v4();
    r.project_root = "/p";
    r.conversation_id = Uuid::v4();
    r.run_id = Uuid::v4();
    r.title = std::move(title);
    r.prompt = "p";
    r.created_at = created_at;
    return r;
}

TEST(BgStorage, SavesLoadsInOrderSkipsUnreadableRowsAndDeletesWithTheTranscript) {
    mivo_testing::TempStore store;
    auto sink = transcripts::TranscriptSink::with_limits(store.handle(), transcripts::TranscriptLimits{});
    StoreBgStorage storage(store.handle(), sink);
    // The later agent is saved first, so a load in insertion order would fail the checks below.
    auto late = record("late", 20), early = record("early", 10);
    ASSERT_TRUE(run_to_end(storage.save(late)).has_value());
    ASSERT_TRUE(run_to_end(storage.save(early)).has_value());
    // Only the state should change in the row's own columns that are checked below; the new
    // created_at is there to prove that it is ignored.
    late.state = BgAgentState::Done;
    late.created_at = 99;  // the row keeps the first save's created_at
    ASSERT_TRUE(run_to_end(storage.save(late)).has_value());
    // The time 15 puts the broken row between the good ones at 10 and 20, so the load has to step
    // over it and go on, not merely stop before it.
    auto bad = run_to_end(store.handle().execute(
        "INSERT INTO bg_agents VALUES ('x', '/p', 'done', 'not a record', 15, 15)", {}));
    ASSERT_TRUE(bad.has_value());

    auto loaded = run_to_end(storage.load_all());
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 2u);
    // "early" at 10 comes before "late", whose row still sorts by 20 although its record was saved
    // again with 99.
    EXPECT_EQ((*loaded)[0].title, "early");
    EXPECT_EQ((*loaded)[1].state, BgAgentState::Done);
    // The columns are read directly because load_all returns records and would not show what
    // created_at the row holds.
    auto rows = run_to_end(store.handle().query("SELECT created_at, state FROM bg_agents WHERE id = ?1",
                                                {agent_store::SqlValue(late.id.to_string())}));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ((*rows)[0][0].integer(), 20);
    EXPECT_EQ((*rows)[0][1].text(), "done");

    // The transcript goes with the record.
    sink->map_run(late.run_id, late.id);
    // The event is pushed under the run's id but read back under the agent's id, which works
    // through the map_run call just before.
    sink->push(late.run_id, nlohmann::json{{"seq", 1}, {"type", "text_delta"}, {"payload", {{"text", "x"}}}});
    // Flushing before the read keeps the check from depending on when the sink writes on its own.
    run_to_end(sink->flush());
    ASSERT_FALSE(run_to_end(sink->read(late.id, 0))->events.empty());
    ASSERT_TRUE(run_to_end(storage.delete_agent(late.id)).has_value());
    EXPECT_TRUE(run_to_end(sink->read(late.id, 0))->events.empty());
    // Only "early" is left to load. The broken row is still in the table and still skipped.
    EXPECT_EQ(run_to_end(storage.load_all())->size(), 1u);

    store.shutdown();
    // With the store shut down, a save must report an error in its result.
    EXPECT_FALSE(run_to_end(storage.save(early)).has_value());
}

// A program hidden while an agent worked ends only when asked after the agent is settled: the
// run itself ends while the record still says running.
TEST(BgStorage, AFinalRecordAsksWhetherWorkIsLeft) {
    mivo_testing::TempStore store;
    auto sink = transcripts::TranscriptSink::with_limits(store.handle(), transcripts::TranscriptLimits{});
    int asked = 0;
    // The missing event sink, notifier and journal do no harm here: changed() tests the first
    // before use and does not touch the other two.
    HostBgHost host(nullptr, nullptr, nullptr, sink, [&asked] { ++asked; });
    auto r = record("agent", 1);
    // An agent waiting for input is not settled, so it counts with the queued and running ones and
    // must not trigger the callback.
    for (auto state : {BgAgentState::Queued, BgAgentState::Running, BgAgentState::AwaitingInput}) {
        r.state = state;
        host.changed(r);
    }
    EXPECT_EQ(asked, 0);
    for (auto state : {BgAgentState::Cancelled, BgAgentState::Done, BgAgentState::Failed}) {
        r.state = state;
        host.changed(r);
    }
    // One call for each of the three final states; being cancelled or failed counts as much as
    // being done.
    EXPECT_EQ(asked, 3);
    store.shutdown();
}

TEST(BgStorage, NoticeTexts) {
    // Blanks alone count as no title, so the fallback name becomes the first sentence of the body.
    auto blank = record("   ", 0);
    using Text = std::pair<std::string, std::string>;
    EXPECT_EQ(notice_text(BgAlert::Done, blank), Text("Background agent finished", "Background agent. It is done."));
    auto spaced = record("  Fix tests ", 0);
    EXPECT_EQ(notice_text(BgAlert::HitLimit, spaced),
              Text("Background agent hit its limit", "Fix tests. It stopped; what it did so far is kept."));
    EXPECT_EQ(notice_text(BgAlert::NeedsYou, spaced).first, "Background agent needs you");
    // A wait is named for what it waits on; a title that ends its own sentence keeps one stop.
    auto asking = record("Say hello.", 0);
    asking.state = BgAgentState::AwaitingInput;
    EXPECT_EQ(notice_text(BgAlert::NeedsYou, asking).second, "Say hello. It is waiting for your answer.");
    asking.state = BgAgentState::AwaitingApproval;
    EXPECT_EQ(notice_text(BgAlert::NeedsYou, asking).second, "Say hello. It is waiting for your approval.");
    // A question mark also ends the sentence, so no full stop follows it.
    EXPECT_EQ(notice_text(BgAlert::Done, record("Why?", 0)).second, "Why? It is done.");
}

// Every notice reaches the page as well as the desktop: with the window in front the desktop
// shows none, and the page then tells that an agent waits.
TEST(BgStorage, NoticesGoToThePageAndTheDesktop) {
    struct Desktop final : BgNotifier {
        std::vector<std::pair<std::string, std::string>> shown;
        void notify(std::string_view title, std::string_view body) override { shown.emplace_back(title, body); }
    };
    auto events = std::make_shared<RecordingEventSink>();
    auto desktop = std::make_shared<Desktop>();
    // Journal and transcript sink can be null because notify() uses neither; run_event() would
    // dereference both.
    HostBgHost host(events, desktop, nullptr, nullptr, {});
    auto r = record("Write the notes", 1);
    host.notify(BgAlert::NeedsYou, r);
    host.notify(BgAlert::Done, r);
    const auto sent = events->events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].name, "bg-agent://notice");
    EXPECT_EQ(sent[0].payload, (nlohmann::json{{"kind", "needs_you"},
                                               {"agentId", r.id.to_string()},
                                               {"title", "Background agent needs you"},
                                               {"body", "Write the notes. It is waiting for your answer."}}));
    EXPECT_EQ(sent[1].payload["kind"], "finished");
    ASSERT_EQ(desktop->shown.size(), 2u);
    EXPECT_EQ(desktop->shown[0].first, "Background agent needs you");
    // Without a desktop notifier the page still hears it.
    HostBgHost page_only(events, nullptr, nullptr, nullptr, {});
    // The event sink is shared with the first host, so the newest entry is the one this call
    // added.
    page_only.notify(BgAlert::HitLimit, r);
    EXPECT_EQ(events->events().back().payload["kind"], "limit_reached");
}

}  // namespace
}  // namespace agent_host::bg_storage

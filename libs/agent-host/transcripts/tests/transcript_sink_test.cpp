/*
 * Drives the sink against a store in a temporary directory and compares the rows that end up in
 * its table. No flusher task is started, so events are written only when a test calls `flush`, or
 * `read`, which flushes first; this keeps the results repeatable. `run` blocks the calling thread
 * until one coroutine has finished, while `id` and `stamped` build the ids and events. The first
 * two tests need no store and call the trimming functions directly.
 */
#include "agent_host/transcripts/transcript_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_store/actor.hpp"
#include "agent_store/db.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::transcripts {
namespace {

namespace asio = boost::asio;
using agent_store::SqlRows;
using agent_store::StoreActorHandle;

// Each call gets its own io_context, and io.run() returns when the coroutine has finished. An
// exception rethrown in the handler leaves through io.run(), so `out` is set whenever the last
// line is reached.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e)
            std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

void run(asio::awaitable<void> task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
    });
    io.run();
}

// n is stored in the last byte alone, so ids are distinct only for n from 0 to 255, and a larger n
// gives an id whose text sorts later.
Uuid id(int n) {
    Uuid::Bytes bytes{};
    bytes[6] = 0x40;
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

Json stamped(const char* type, Json payload, std::int64_t seq) {
    return Json{{"type", type}, {"payload", std::move(payload)}, {"seq", seq}};
}

std::string dumped(const Json& value) { return platform::json::dump(value); }

TEST(Shrinking, CutsTheLongestStringAtCharacterBoundariesOrReplacesThePayload) {
    // Fits: unchanged.
    Json small = stamped("tool_end", {{"result", std::string(50, 'a')}, {"run_id", "r"}}, 3);
    Json copy = small;
    shrink_event(copy, dumped(small).size());
    EXPECT_EQ(copy, small);

    // One byte over: the longest string is cut and marked.
    shrink_event(copy, dumped(small).size() - 1);
    const std::string& cut = copy["payload"]["result"].get_ref<const std::string&>();
    EXPECT_LE(dumped(copy).size(), dumped(small).size() - 1);
    EXPECT_TRUE(cut.ends_with("...[truncated]"));
    EXPECT_EQ(copy["payload"]["run_id"], "r");

    // A cut landing inside a three-byte character moves back to its start.
    Json wide = stamped("text_delta", {{"text", std::string(40, 'a') + "€€€€€€€€€€€€"}}, 1);
    const std::size_t wide_size = dumped(wide).size();
    // The twelve euro signs take 36 bytes. Forty limits, one byte apart, shift the cut step by
    // step, so different byte positions inside a character are tried.
    for (std::uint64_t limit = wide_size - 40; limit < wide_size; ++limit) {
        Json e = wide;
        shrink_event(e, limit);
        ASSERT_TRUE(platform::text::is_valid_utf8(e["payload"]["text"].get<std::string>())) << limit;
        EXPECT_LE(dumped(e).size(), limit);
    }

    // Among strings of equal length the last one met (ascending keys) is cut.
    Json tie = stamped("x", {{"a", std::string(40, 'a')}, {"b", std::string(40, 'b')}}, 1);
    shrink_event(tie, dumped(tie).size() - 5);
    EXPECT_EQ(tie["payload"]["a"], std::string(40, 'a'));
    EXPECT_TRUE(tie["payload"]["b"].get<std::string>().ends_with("...[truncated]"));

    // A 23-byte string may be cut; with only 22-byte strings left the payload is replaced.
    Json cuttable = stamped("x", {{"s", std::string(23, 's')}, {"run_id", "r"}}, 1);
    shrink_event(cuttable, dumped(cuttable).size() - 1);
    EXPECT_TRUE(cuttable["payload"].contains("s"));
    Json stubborn = stamped("x", {{"s", std::string(22, 's')}, {"t", std::string(22, 't')}, {"run_id", "r"}}, 1);
    // No string here is long enough to cut, so the payload is reduced to its run_id while seq
    // stays. Only the shape is checked, not the 40 bytes.
    shrink_event(stubborn, 40);
    EXPECT_EQ(stubborn["payload"], Json({{"run_id", "r"}}));
    EXPECT_EQ(stubborn["seq"], 1);
    Json no_payload = Json{{"type", "x"}, {"big", std::string(10, 'x')}};
    shrink_event(no_payload, 5);
    EXPECT_EQ(no_payload["payload"], Json({{"run_id", nullptr}}));
}

TEST(ImageStubs, OnlyStringsLongerThanTheLimitAreReplaced) {
    Json exact = Json{{"payload", {{"image_data_url", std::string(100, 'i')}}}};
    EXPECT_FALSE(stub_images(exact, 100));
    EXPECT_EQ(exact["payload"]["image_data_url"].get<std::string>().size(), 100u);
    // The image sits in an object inside an array inside the payload, so the walk must pass
    // through both kinds of container; the false already there must turn true.
    Json nested = Json{{"payload", {{"media", Json::array({{{"image_data_url", std::string(101, 'i')}, {"image_omitted", false}}})}}}};
    EXPECT_TRUE(stub_images(nested, 100));
    EXPECT_EQ(nested["payload"]["media"][0], Json({{"image_data_url", ""}, {"image_omitted", true}}));
}

class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = (dir_ / "mivo-agent.db").string();
        auto store = agent_store::Store::open_or_create_with_key(path, "transcripts key");
        ASSERT_TRUE(store.has_value());
        auto actor = agent_store::StoreActor::from_store(std::move(*store), path);
        ASSERT_TRUE(actor.has_value());
        store_.emplace(agent_store::spawn(std::move(*actor)));
    }
    void TearDown() override { run(store_->shutdown()); }

    std::shared_ptr<TranscriptSink> sink(TranscriptLimits limits = {}, TranscriptSettings settings = {}) {
        return TranscriptSink::with_limits(*store_, limits, settings);
    }
    // (seq, event text) of the agent's rows, marker included.
    std::vector<std::pair<std::int64_t, std::string>> rows(const Uuid& agent) {
        // Asks the table directly, without a flush, so events still in memory do not show.
        // Ordering by seq puts the marker, at 0, first, which `has_marker` relies on.
        auto result = run(store_->query("SELECT seq, event FROM agent_transcripts WHERE agent_id = ?1 ORDER BY seq",
                                        agent_store::sql_values(agent.to_string())));
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& row : result.value())
            out.emplace_back(row[0].integer(), row[1].text());
        return out;
    }
    bool has_marker(const Uuid& agent) {
        auto r = rows(agent);
        return !r.empty() && r.front().first == 0 && r.front().second == R"({"truncated":true})";
    }

    // Declared before store_ and therefore destroyed after it, so the directory outlives the
    // handle.
    mivo_testing::TempDir dir_;
    std::optional<StoreActorHandle> store_;
};

TEST_F(SinkTest, OversizedEventsAreCutAndMarkTheTranscript) {
    TranscriptLimits limits;
    limits.max_event_bytes = 200;
    limits.max_image_bytes = 20;
    struct Case {
        const char* name;
        Json event;
        bool marked;
    };
    Json exact = stamped("tool_end", {{"result", ""}}, 1);
    // Each r adds one byte, so filling up from the empty result makes the event exactly 200 bytes;
    // one more r makes 201, which is cut.
    exact["payload"]["result"] = std::string(200 - dumped(exact).size(), 'r');
    Json over = exact;
    over["payload"]["result"] = over["payload"]["result"].get<std::string>() + "r";
    // The last event is far shorter than 200 bytes, so its mark can come only from the 21-byte
    // image passing the limit of 20.
    const Case cases[] = {
        {"exactly the limit", exact, false},
        {"one byte over", over, true},
        {"an image at the limit", stamped("tool_media", {{"image_data_url", std::string(20, 'i')}}, 1), false},
        {"an image over it", stamped("tool_media", {{"image_data_url", std::string(21, 'i')}}, 1), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sink(limits);
        const Uuid run_id = id(++n), agent = id(100 + n);
        s->map_run(run_id, agent);
        s->push(run_id, c.event);
        run(s->flush());
        auto got = rows(agent);
        EXPECT_EQ(has_marker(agent), c.marked);
        ASSERT_EQ(got.size(), c.marked ? 2u : 1u);
        EXPECT_EQ(got.back().first, 1);
        EXPECT_LE(got.back().second.size(), 200u);
        if (!c.marked) {
            EXPECT_EQ(got.back().second, dumped(c.event));
        }
    }
}

TEST_F(SinkTest, RunCapDropsOrdinaryEventsButKeepsTheEndAndMergesDeltasUpToTheEventLimit) {
    TranscriptLimits limits;
    limits.max_event_bytes = 120;
    limits.max_run_bytes = 400;
    auto s = sink(limits);
    const Uuid run_id = id(1), agent = id(2);
    s->map_run(run_id, agent);
    std::int64_t seq = 0;
    // Deltas join into one row with the later seq until the next would pass 120 bytes.
    for (int i = 0; i < 12; ++i)
        s->push(run_id, stamped("text_delta", {{"text", "0123456789"}}, ++seq));
    // In compact JSON one such delta event is 61 bytes. Five more texts bring it to 111 and a
    // sixth would make 121, so seq 1 to 6 form one row and 7 to 12 the next.
    run(s->flush());
    auto first = rows(agent);
    ASSERT_GE(first.size(), 2u);
    // The slack is for the seq: merging counts only the added text, while the joined event takes a
    // later seq that may have more digits.
    for (const auto& [row_seq, text] : first)
        EXPECT_LE(text.size(), 120u + 10u);
    EXPECT_EQ(first.back().first, 12) << "the last joined part's seq";
    EXPECT_FALSE(has_marker(agent));

    // The flush did not reset the run's total, 222 bytes in compact JSON. Events of 75 bytes bring
    // it to 297 and 372; a third would make 447, over 400, so eight of the ten are dropped.
    for (int i = 0; i < 10; ++i)
        s->push(run_id, stamped("tool_start", {{"tool_call_id", std::to_string(i)}, {"name", "read"}}, ++seq));
    s->push(run_id, stamped("run_complete", {{"stop_reason", "end_turn"}}, ++seq));
    s->end(run_id);
    run(s->flush());
    auto all = rows(agent);
    EXPECT_TRUE(has_marker(agent)) << "dropped events mark the transcript";
    EXPECT_EQ(all.back().first, seq) << "the run's end is kept past the cap";
    EXPECT_NE(all.back().second.find("run_complete"), std::string::npos);
    // With nothing dropped there would be eleven more events plus the marker, so a smaller count
    // shows that the cap took effect.
    EXPECT_LT(all.size(), static_cast<std::size_t>(first.size() + 11 + 1));
}

TEST_F(SinkTest, TwoHundredthPushWakesTheFlusher) {
    auto s = sink();
    for (int i = 1; i <= 199; ++i)
        s->push(id(1), stamped("tool_start", {{"tool_call_id", std::to_string(i)}}, i));
    EXPECT_FALSE(s->take_wake_for_test());
    s->push(id(1), stamped("tool_start", {{"tool_call_id", "200"}}, 200));
    EXPECT_TRUE(s->take_wake_for_test());
}

TEST_F(SinkTest, UnmappedRunsWaitAndDeletedAgentsAreDropped) {
    auto s = sink();
    s->push(id(1), stamped("tool_start", {{"tool_call_id", "a"}}, 1));
    run(s->flush());
    EXPECT_TRUE(rows(id(50)).empty());
    s->map_run(id(1), id(50));
    run(s->flush());
    EXPECT_EQ(rows(id(50)).size(), 1u) << "written once the run is mapped";

    s->push(id(1), stamped("tool_start", {{"tool_call_id", "b"}}, 2));
    // Event a is in the table and b still in memory; the deletion must remove both. No extra
    // statements are passed, so the transaction holds only the deletion of the rows.
    ASSERT_TRUE(run(s->delete_agent(id(50), {})).has_value());
    EXPECT_TRUE(rows(id(50)).empty());
    // Refused by `push` itself, since run 1 still maps to the deleted agent.
    s->push(id(1), stamped("tool_start", {{"tool_call_id", "c"}}, 3));
    run(s->flush());
    EXPECT_TRUE(rows(id(50)).empty()) << "nothing of a deleted agent is written again";
}

TEST_F(SinkTest, FailedBatchIsRetriedFirstWithItsMarker) {
    TranscriptLimits limits;
    limits.max_image_bytes = 5;
    auto s = sink(limits);
    s->map_run(id(1), id(60));
    s->push(id(1), stamped("tool_media", {{"image_data_url", "0123456789"}}, 1));
    // RAISE(ABORT) makes the insert fail even though it says OR IGNORE, so the batch is not
    // written and goes back to the buffer.
    ASSERT_TRUE(run(store_->execute("CREATE TRIGGER refuse BEFORE INSERT ON agent_transcripts BEGIN "
                                    "SELECT RAISE(ABORT, 'refused'); END",
                                    {}))
                    .has_value());
    run(s->flush());
    EXPECT_TRUE(rows(id(60)).empty());
    // The failed event is already back in the buffer, so this one queues behind it.
    s->push(id(1), stamped("tool_start", {{"tool_call_id", "later"}}, 2));
    ASSERT_TRUE(run(store_->execute("DROP TRIGGER refuse", {})).has_value());
    run(s->flush());
    auto got = rows(id(60));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].second, R"({"truncated":true})");
    EXPECT_EQ(got[1].first, 1);
    EXPECT_EQ(got[2].first, 2);
}

TEST_F(SinkTest, FirstBatchPrunesToTheNewestAgents) {
    TranscriptLimits limits;
    limits.keep_agents = 3;
    auto s = sink(limits);
    // Agent records: 11 created at 30, 12 at 20, 13 and 14 at 10 (tie), 15 has no record.
    for (auto [agent, created] : {std::pair{11, 30}, {12, 20}, {13, 10}, {14, 10}})
        ASSERT_TRUE(run(store_->execute("INSERT INTO bg_agents VALUES (?1, '/p', 'done', '{}', ?2, ?2)",
                                        agent_store::sql_values(id(agent).to_string(), created)))
                        .has_value());
    for (int agent : {11, 12, 13, 15}) {
        s->map_run(id(agent - 10), id(agent));
        s->push(id(agent - 10), stamped("tool_start", {{"tool_call_id", "x"}}, 1));
    }
    run(s->flush());
    // Four agents hold rows: the one without a record (created at 0) goes.
    EXPECT_TRUE(rows(id(15)).empty());
    EXPECT_FALSE(rows(id(13)).empty());
    // This is the first batch of run 4, so it prunes again, now with four agents in the table, and
    // can remove the rows it has just written.
    s->map_run(id(4), id(14));
    s->push(id(4), stamped("tool_start", {{"tool_call_id", "y"}}, 1));
    run(s->flush());
    // 13 and 14 tie at 10: the greater id goes.
    EXPECT_FALSE(rows(id(13)).empty());
    EXPECT_TRUE(rows(id(14)).empty());
    EXPECT_FALSE(rows(id(11)).empty());
}

TEST_F(SinkTest, PushesFromManyThreadsWhileFlushesRunLoseNothing) {
    auto s = sink();
    constexpr int kRuns = 4, kEvents = 300;
    for (int r = 1; r <= kRuns; ++r)
        s->map_run(id(r), id(80 + r));
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        // The temporary lambda lives until `run` returns, so its captures stay valid while the
        // coroutine it made is suspended.
        run([&]() -> asio::awaitable<void> {
            while (!stop.load())
                co_await s->flush();
        }());
    });
    std::vector<std::thread> pushers;
    for (int r = 1; r <= kRuns; ++r)
        pushers.emplace_back([&, r] {
            // 300 short events per run stay far below the default run cap, so none may be dropped
            // and no marker is due.
            for (int i = 1; i <= kEvents; ++i)
                s->push(id(r), stamped("tool_start", {{"tool_call_id", std::to_string(i)}}, i));
            s->end(id(r));
        });
    for (std::thread& t : pushers)
        t.join();
    // Set only after the pushers are done, so flushing can go on for as long as they push.
    stop = true;
    flusher.join();
    // Picks up whatever arrived after the flusher thread's last pass.
    run(s->flush());
    for (int r = 1; r <= kRuns; ++r) {
        auto got = rows(id(80 + r));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
        EXPECT_EQ(got.back().first, kEvents);
    }
}

TEST_F(SinkTest, ReadAnswersEventsAfterASeqWithoutTheMarker) {
    TranscriptSettings settings;
    settings.read_limit = 3;
    auto s = sink({}, settings);
    s->map_run(id(1), id(70));
    for (int i = 1; i <= 5; ++i)
        s->push(id(1), stamped("tool_start", {{"tool_call_id", std::to_string(i)}}, i));
    ASSERT_TRUE(run(store_->execute("INSERT INTO agent_transcripts VALUES (?1, 0, '{\"truncated\":true}', 0), "
                                    "(?1, 6, 'not json', 8)",
                                    agent_store::sql_values(id(70).to_string())))
                    .has_value());
    auto all = run(s->read(id(70), 0));  // flushes first
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->truncated);
    ASSERT_EQ(all->events.size(), 3u) << "at most read_limit rows";
    EXPECT_EQ(all->events[0]["seq"], 1);
    // Rows 4, 5 and 6 fill the limit of 3. The limit counts rows before they are parsed, so
    // leaving out row 6 gives two events.
    auto later = run(s->read(id(70), 3));
    ASSERT_TRUE(later.has_value());
    ASSERT_EQ(later->events.size(), 2u) << "seq 4 and 5; the row that is not JSON is left out";
    EXPECT_EQ(later->events[1]["seq"], 5);
    // An agent without rows reads as an empty, complete transcript and not as an error.
    auto none = run(s->read(id(71), 0));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->truncated);
    EXPECT_TRUE(none->events.empty());
}

}  // namespace
}  // namespace agent_host::transcripts

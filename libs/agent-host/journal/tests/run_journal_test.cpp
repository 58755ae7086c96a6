/*
 * Tests the journal against real files in a temporary folder, with the writer task on an
 * io_context that the test runs itself. Nothing reaches the disk until that context runs, so a
 * test records first and then either drains the harness or spawns a coroutine that flushes, looks
 * at the files and drops the journal. Dropping it matters: the writer ends only when its queue is
 * closed, and io.run() returns once no work is left. Reopening the same folder stands in for the
 * next start of the program.
 */
#include "agent_host/journal/run_journal.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "mivo_testing/temp_dir.hpp"

namespace agent_host::journal {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const Uuid kRun = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kConversation = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// Serves as a second run in some tests and as a second conversation in others.
const Uuid kOther = *Uuid::parse("33333333-3333-4333-8333-333333333333");

Json event(const char* type, Json payload) { return Json{{"type", type}, {"payload", std::move(payload)}}; }
Json text_delta(const char* text) { return event("text_delta", {{"text", text}}); }

// A missing file reads as no lines, and the final line end adds no empty line, so the size is the
// number of lines written.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Distinct ids for small numbers, held in the last two bytes: nth(21) is
// 00000000-0000-4000-0000-000000000015. Byte 6 is set, so the id is never nil, not even for 0.
Uuid nth(int i) {
    Uuid::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(i);
    bytes[14] = static_cast<std::uint8_t>(i >> 8);
    bytes[6] = 0x40;
    return Uuid(bytes);
}

// A journal whose writer runs on `io`; `drain()` drops the journal and runs the writer until
// it has written out everything and ended.
struct Harness {
    mivo_testing::TempDir dir;
    asio::io_context io;
    // Declared after `io`, so it is destroyed first: the queue is closed while the context its
    // writer runs on still exists.
    std::shared_ptr<RunJournal> journal;
    JournalSettings settings;

    fs::path folder() const { return dir / "run-journal"; }
    // The settings are copied here, so a test must change them before this call.
    void open() { journal = RunJournal::open(io.get_executor(), folder(), settings); }
    void drain() {
        // Drops the harness's reference; as the last one, it closes the queue through the
        // destructor, and run() can then come to an end.
        journal.reset();
        io.run();
        // A context that ran out of work refuses to run again until restarted; tests that reopen
        // the folder depend on this.
        io.restart();
    }
    fs::path file(const Uuid& run) const { return folder() / (run.to_string() + ".ndjson"); }
};

TEST(RunJournal, WritesHeaderSortedStampedLinesAndOneFinishedLine) {
    Harness h;
    h.open();
    // Recorded before begin(): the run id is stamped ahead of the journal lookup, so it is there
    // even though the run is unknown.
    Json unknown = h.journal->record_value(kRun, text_delta("early"));
    EXPECT_EQ(unknown["payload"]["run_id"], kRun.to_string());
    EXPECT_FALSE(unknown.contains("seq")) << "no journal: no number";

    h.journal->begin(kRun, kConversation);
    EXPECT_TRUE(h.journal->is_running(kRun));
    Json first = h.journal->record(kRun, agent_types::AgentEvent(agent_types::events::TextDelta{"héllo"}));
    EXPECT_EQ(first["seq"], 1);
    // The arguments are given out of order, "z" before "a", to show that the file has sorted keys
    // at every depth.
    h.journal->record_value(kRun, event("tool_start", {{"tool_call_id", "c1"}, {"name", "read"}, {"arguments", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}}));
    // A terminal type, so the run is finished without a call to finish().
    h.journal->record_value(kRun, event("run_complete", {{"stop_reason", "end_turn"}}));
    EXPECT_FALSE(h.journal->is_running(kRun));
    EXPECT_FALSE(h.journal->any_running());
    h.journal->finish(kRun);  // already finished: nothing more is written
    h.journal->record_value(kRun, text_delta("after"));  // numbered and kept, but the file is closed

    // flush() returns only once the writer has written; the file is read before the
    // journal goes away.
    std::vector<std::string> lines;
    // The lines are read inside the coroutine, between flush() and the reset; reading after run()
    // would also pass if only the closing of the journal wrote them.
    asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
        co_await h.journal->flush();
        lines = lines_of(h.file(kRun));
        h.journal.reset();
    }, asio::detached);
    h.io.run();

    // Header, three events and the finishing mark. The event recorded after the end is missing.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], R"({"conversation_id":")" + kConversation.to_string() + R"(","run_id":")" + kRun.to_string() + R"("})");
    EXPECT_EQ(lines[1], R"({"payload":{"run_id":")" + kRun.to_string() + R"(","text":"héllo"},"seq":1,"type":"text_delta"})");
    EXPECT_EQ(lines[2], R"({"payload":{"arguments":{"a":{"b":3,"y":2},"z":1},"name":"read","run_id":")" +
                            kRun.to_string() + R"(","tool_call_id":"c1"},"seq":2,"type":"tool_start"})");
    EXPECT_NE(lines[3].find(R"("seq":3,"type":"run_complete")"), std::string::npos);
    EXPECT_EQ(lines[4], R"({"finished":true})");

    struct stat st {};
    ::stat(h.file(kRun).c_str(), &st);
    // The mask leaves the permission bits and drops the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat(h.folder().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A forgotten run leaves neither its file nor its events, whether its file was closed or still
// open; the other runs keep theirs.
TEST(RunJournal, AForgottenRunLeavesNoFileAndNoEvents) {
    Harness h;
    h.open();
    // One run to forget after it finished, one to forget while open, and one that must survive.
    for (const Uuid& run : {kRun, kOther, nth(7)}) {
        h.journal->begin(run, kConversation);
        h.journal->record_value(run, event("tool_output_delta", {{"tool_call_id", "c1"}, {"text", "secret output"}}));
    }
    h.journal->finish(kRun);
    bool written = false;
    asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
        // The files have to exist first, or their absence at the end would prove nothing.
        co_await h.journal->flush();
        written = fs::exists(h.file(kRun)) && fs::exists(h.file(kOther));
        h.journal->forget(kRun);    // finished: its file is closed
        h.journal->forget(kOther);  // still open
        // The run is unknown by now, so this must not create its file anew.
        h.journal->record_value(kOther, text_delta("late"));
        co_await h.journal->flush();
        h.journal.reset();
    }, asio::detached);
    h.io.run();
    EXPECT_TRUE(written);
    EXPECT_FALSE(fs::exists(h.file(kRun)));
    EXPECT_FALSE(fs::exists(h.file(kOther)));
    EXPECT_TRUE(fs::exists(h.file(nth(7))));

    h.io.restart();
    // Reads the folder afresh, so `known` now tells what is left on disk and not what memory
    // remembers.
    h.open();
    const auto runs = h.journal->attach({{kRun, 0}, {kOther, 0}, {nth(7), 0}});
    EXPECT_FALSE(runs[0].known);
    EXPECT_FALSE(runs[1].known);
    EXPECT_TRUE(runs[2].known);
    h.drain();
}

// A deleted conversation's runs leave no file, whether memory still held them (finished or
// running) or only the folder did; the other conversation's stay. Named runs no journal
// claims count as the conversation's, a named run of another conversation does not.
TEST(RunJournal, AForgottenConversationLeavesNoFileOfItsRuns) {
    Harness h;
    // Small enough that memory forgets runs whose files remain; those can be found only through
    // the folder.
    h.settings.max_journals = 2;
    h.open();
    for (int i = 1; i <= 4; ++i) {
        h.journal->begin(nth(i), i % 2 == 1 ? kConversation : kOther);  // runs 1 and 3 are the conversation's
        h.journal->record_value(nth(i), event("tool_output_delta", {{"tool_call_id", "c1"}, {"text", "secret output"}}));
        if (i <= 2) h.journal->finish(nth(i));  // memory then lets runs 1 and 2 go
    }
    // Beginning run 3 pushes out finished run 1, and beginning run 4 pushes out run 2, so runs 3
    // and 4 remain.
    ASSERT_EQ(h.journal->size_for_test(), 2u);
    bool running_before = false;
    std::vector<Uuid> runs;
    asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
        co_await h.journal->flush();
        // Run 3 is still running, which is enough for the conversation to count as running.
        running_before = h.journal->conversation_running(kConversation);
        // Run 2 is no longer in memory, so only its file can show that it belongs to the other
        // conversation. Run 9 has neither journal nor file and is accepted as named.
        std::vector<Uuid> named{nth(2), nth(9)};
        runs = co_await h.journal->forget_conversation(kConversation, std::move(named));
        h.journal->record_value(nth(3), text_delta("late"));
        co_await h.journal->flush();
        h.journal.reset();
    }, asio::detached);
    h.io.run();
    EXPECT_TRUE(running_before);
    // Run 1 comes from its file, run 3 from memory and run 9 from the names. The comparison
    // includes the order.
    EXPECT_EQ(runs, (std::vector<Uuid>{nth(1), nth(3), nth(9)}));
    EXPECT_FALSE(fs::exists(h.file(nth(1))));
    EXPECT_FALSE(fs::exists(h.file(nth(3))));
    EXPECT_TRUE(fs::exists(h.file(nth(2))));
    EXPECT_TRUE(fs::exists(h.file(nth(4))));

    h.io.restart();
    h.open();
    // Loaded runs are finished or interrupted, never running.
    EXPECT_FALSE(h.journal->conversation_running(kConversation));
    const auto kept = h.journal->attach({{nth(1), 0}, {nth(2), 0}, {nth(3), 0}, {nth(4), 0}});
    EXPECT_FALSE(kept[0].known);
    EXPECT_TRUE(kept[1].known);
    EXPECT_FALSE(kept[2].known);
    EXPECT_TRUE(kept[3].known);
    h.drain();
}

TEST(RunJournal, ClosingTheQueueWritesOutBufferedLinesFirst) {
    Harness h;
    h.settings.flush_interval = std::chrono::hours(1);  // no tick will write them
    h.open();
    // Neither flush() nor finish() follows, so the lines can reach the file only because the queue
    // is closed.
    h.journal->begin(kRun, kConversation);
    for (int i = 0; i < 50; ++i)
        h.journal->record_value(kRun, text_delta("x"));
    h.drain();
    std::vector<std::string> lines = lines_of(h.file(kRun));
    ASSERT_EQ(lines.size(), 51u) << "header and every event, though the run never finished";
    EXPECT_NE(lines.back().find(R"("seq":50)"), std::string::npos);
}

// close() ends the writer while others still hold the journal (a task that outlived its
// run): what was accepted is on disk, the writer's lifetime has expired when close returns,
// later lines are dropped and the events kept in memory stay readable.
TEST(RunJournal, CloseEndsTheWriterWhileTheJournalIsStillHeld) {
    Harness h;
    h.settings.flush_interval = std::chrono::hours(1);
    h.open();
    // Taken before the close and held across it; being weak, it does not itself keep the writer
    // going.
    const auto writer = h.journal->writer_lifetime();
    EXPECT_FALSE(writer.expired());
    h.journal->begin(kRun, kConversation);
    h.journal->record_value(kRun, text_delta("a"));
    bool closed = false;
    // Kept in a named variable because the coroutine uses the lambda's captures after it is
    // suspended. The lambda must outlive io.run(); called as a temporary it would be gone by then.
    auto closing = [&]() -> asio::awaitable<void> {
        co_await h.journal->close();
        closed = true;
        EXPECT_TRUE(writer.expired());
        co_await h.journal->close();  // twice is fine
        co_await h.journal->flush();  // answered at once by an ended writer
    };
    asio::co_spawn(h.io, closing(), asio::detached);
    h.io.run();
    // Lets the second run() below really execute, so that a late write would have its chance to
    // happen.
    h.io.restart();
    EXPECT_TRUE(closed);
    EXPECT_EQ(lines_of(h.file(kRun)).size(), 2u);
    // Kept in memory, while the send to the closed queue is dropped without an error.
    h.journal->record_value(kRun, text_delta("b"));
    h.journal->finish(kRun);
    h.io.run();
    EXPECT_EQ(lines_of(h.file(kRun)).size(), 2u) << "nothing is written after close";
    auto attached = h.journal->attach({AttachRequest{kRun, 0}});
    ASSERT_EQ(attached.size(), 1u);
    ASSERT_EQ(attached[0].events.size(), 1u);  // the two deltas, joined
    EXPECT_EQ(attached[0].events[0]["payload"]["text"], "ab");
}

TEST(RunJournal, TickWritesBufferedLinesWithoutAFlush) {
    Harness h;
    h.settings.flush_interval = std::chrono::milliseconds(5);
    h.open();
    h.journal->begin(kRun, kConversation);
    h.journal->record_value(kRun, text_delta("x"));
    std::size_t seen = 0;
    // Far longer than the 5 ms interval, so several ticks have passed when the file is read.
    asio::steady_timer later(h.io, std::chrono::milliseconds(100));
    later.async_wait([&](boost::system::error_code) {
        // Read before the reset, since closing the journal would write the lines too and hide a
        // tick that does nothing. The 2 expected are the header and the event.
        seen = lines_of(h.file(kRun)).size();
        h.journal.reset();
    });
    h.io.run();
    EXPECT_EQ(seen, 2u);
}

TEST(RunJournal, StampsThisRunsIdOnlyWhereItIsMissingOrNil) {
    Harness h;
    h.open();
    h.journal->begin(kRun, kConversation);
    const std::string self = kRun.to_string();
    struct Case {
        const char* name;
        Json payload;
        Json want_run_id;  // null: the payload is checked whole below
    };
    // The first seven ids count as missing and are replaced. The last three show that another
    // run's id, a text that is no UUID and a number are left as they are.
    const Case cases[] = {
        {"missing", Json::object(), self},
        {"null", {{"run_id", nullptr}}, self},
        {"empty", {{"run_id", ""}}, self},
        {"nil hyphenated", {{"run_id", "00000000-0000-0000-0000-000000000000"}}, self},
        {"nil simple", {{"run_id", "00000000000000000000000000000000"}}, self},
        {"nil braced", {{"run_id", "{00000000-0000-0000-0000-000000000000}"}}, self},
        {"nil urn", {{"run_id", "urn:uuid:00000000-0000-0000-0000-000000000000"}}, self},
        {"another run", {{"run_id", kOther.to_string()}}, kOther.to_string()},
        {"not a UUID", {{"run_id", "abc"}}, "abc"},
        {"a number", {{"run_id", 7}}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type is neither a delta nor terminal, so the run stays open through all the cases.
        Json stamped = h.journal->record_value(kRun, event("run_notice", c.payload));
        EXPECT_EQ(stamped["payload"]["run_id"], c.want_run_id);
    }
    // A null payload and an absent one must both become an object that holds just the run id.
    Json null_payload = h.journal->record_value(kRun, Json{{"type", "run_notice"}, {"payload", nullptr}});
    EXPECT_EQ(null_payload["payload"], Json({{"run_id", self}}));
    Json no_payload = h.journal->record_value(kRun, Json{{"type", "run_notice"}});
    EXPECT_EQ(no_payload["payload"], Json({{"run_id", self}}));
    // An array has no place for a run id, so it must come back unchanged.
    Json array_payload = h.journal->record_value(kRun, Json{{"type", "run_notice"}, {"payload", Json::array({1})}});
    EXPECT_EQ(array_payload["payload"], Json::array({1}));
    Json not_object = h.journal->record_value(kRun, Json("plain"));
    EXPECT_EQ(not_object, Json("plain")) << "numbered but not stamped";
    h.drain();
}

TEST(RunJournal, KeepsTwentyJournalsUnlessAllAreRunning) {
    {
        Harness h;
        h.open();
        for (int i = 1; i <= 20; ++i) {
            h.journal->begin(nth(i), kConversation);
            h.journal->finish(nth(i));
        }
        // The 21st journal goes over the default limit, and run 1 is the oldest that is finished.
        h.journal->begin(nth(21), kConversation);
        EXPECT_EQ(h.journal->size_for_test(), 20u);
        EXPECT_FALSE(h.journal->attach({{nth(1), 0}})[0].known) << "the oldest finished one goes";
        EXPECT_TRUE(h.journal->attach({{nth(2), 0}})[0].known);
        // A new begin of a kept run moves it to the back: it is no longer the oldest.
        h.journal->begin(nth(2), kConversation);
        h.journal->finish(nth(2));
        h.journal->begin(nth(22), kConversation);
        EXPECT_TRUE(h.journal->attach({{nth(2), 0}})[0].known);
        EXPECT_FALSE(h.journal->attach({{nth(3), 0}})[0].known);
        h.drain();
    }
    // A second harness, separate from the one in the block above, where no run is ever finished.
    Harness h;
    h.open();
    for (int i = 1; i <= 21; ++i)
        h.journal->begin(nth(i), kConversation);
    EXPECT_EQ(h.journal->size_for_test(), 21u) << "all running: nothing is evicted";
    EXPECT_TRUE(h.journal->any_running());
    h.drain();
}

TEST(RunJournal, EventsPastTheMemoryCapAreNumberedAndWrittenOnly) {
    Harness h;
    // The fourth event is the first one past the cap.
    h.settings.max_events = 3;
    h.open();
    h.journal->begin(kRun, kConversation);
    for (const char* text : {"a", "b", "c", "d"})
        h.journal->record_value(kRun, text_delta(text));
    auto attached = h.journal->attach({{kRun, 0}});
    ASSERT_EQ(attached[0].events.size(), 1u);
    // The three kept deltas come back as one, with the number of the last; "d" is absent although
    // it was recorded.
    EXPECT_EQ(attached[0].events[0]["payload"]["text"], "abc");
    EXPECT_EQ(attached[0].events[0]["seq"], 3);
    h.drain();
    std::vector<std::string> lines = lines_of(h.file(kRun));
    // The header and all four events: the cap limits memory and not the file.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[4].find(R"("text":"d"},"seq":4)"), std::string::npos);
}

TEST(RunJournal, AttachJoinsOnlyNeighbouringDeltasOfOneKind) {
    Harness h;
    h.open();
    h.journal->begin(kRun, kConversation);
    // The nine events get the numbers 1 to 9. The tool_start in third place keeps "ab" and "c"
    // apart.
    h.journal->record_value(kRun, text_delta("a"));
    h.journal->record_value(kRun, text_delta("b"));
    h.journal->record_value(kRun, event("tool_start", {{"tool_call_id", "t"}}));
    h.journal->record_value(kRun, text_delta("c"));
    h.journal->record_value(kRun, event("tool_output_delta", {{"tool_call_id", "t"}, {"stream", "stdout"}, {"text", "o"}}));
    // Same call but another stream than the line before, so the two must not be joined; the next
    // line continues this one.
    h.journal->record_value(kRun, event("tool_output_delta", {{"tool_call_id", "t"}, {"stream", "stderr"}, {"text", "e"}}));
    h.journal->record_value(kRun, event("tool_output_delta", {{"tool_call_id", "t"}, {"stream", "stderr"}, {"text", "f"}}));
    h.journal->record_value(kRun, event("tool_input_delta", {{"tool_call_id", "t"}, {"delta", "{\"a"}}));
    // Another call id than the line before. Joined, the two pieces would look like one call's
    // input.
    h.journal->record_value(kRun, event("tool_input_delta", {{"tool_call_id", "u"}, {"delta", "\":1}"}}));

    // The same run is asked for twice to show that each request has its own starting point, and
    // one run is unknown.
    auto answer = h.journal->attach({{kRun, 0}, {kRun, 3}, {kOther, 0}});
    ASSERT_EQ(answer.size(), 3u);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const Json& e : answer[0].events)
        got.emplace_back(e["type"].get<std::string>() + ":" + e["payload"].value("text", e["payload"].value("delta", "")),
                         seq_of(e));
    // Each joined entry has the number of its last part: "ab" is 2 and "ef" is 7.
    std::vector<std::pair<std::string, std::uint64_t>> want = {
        {"text_delta:ab", 2},        {"tool_start:", 3},          {"text_delta:c", 4},
        {"tool_output_delta:o", 5},  {"tool_output_delta:ef", 7}, {"tool_input_delta:{\"a", 8},
        {"tool_input_delta:\":1}", 9}};
    EXPECT_EQ(got, want);
    // What remains is "c", "o", "ef" and the two input deltas, with numbers 4, 5, 7, 8 and 9.
    EXPECT_EQ(answer[1].events.size(), 5u) << "afterSeq 3 starts at the 4th event";
    EXPECT_EQ(answer[2].to_json_text(),
              R"({"runId":")" + kOther.to_string() + R"(","known":false,"state":null,"conversationId":null,"events":[]})");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text and leaves the events open.
    EXPECT_EQ(answer[1].to_json_text().rfind(R"({"runId":")" + kRun.to_string() + R"(","known":true,"state":"running","conversationId":")" + kConversation.to_string() + R"(","events":[{"payload")", 0), 0u);
    h.drain();
}

TEST(RunJournal, OpenTrimsTheFolderAndReadsBackFinishedAndInterruptedRuns) {
    Harness h;
    // The ordinary files here stay well below this; one with 5000 spaces does not.
    h.settings.max_file_bytes = 4096;
    fs::create_directories(h.folder());
    auto write_file = [&](const Uuid& run, const std::string& body, int age_seconds) {
        fs::path path = h.file(run);
        // The stream is a temporary and is closed at the end of this statement. It must be,
        // because a write after the next line would set the time anew and spoil the age.
        std::ofstream(path) << body;
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
        return path;
    };
    auto header = [&](const Uuid& run) {
        return R"({"conversation_id":")" + kConversation.to_string() + R"(","run_id":")" + run.to_string() + "\"}\n";
    };
    // 25 files, the oldest first; file 3 is finished, file 24 has no valid header.
    for (int i = 1; i <= 25; ++i) {
        std::string body = header(nth(i));
        // Ends in a carriage return and a line feed, so that the reader has to strip the former.
        body += R"({"payload":{"text":"a"},"seq":4,"type":"text_delta"})" "\r\n";
        // One line that is no JSON and one empty line; both must be skipped without losing the
        // event after them.
        body += "not json\n\n";
        // A lower number than the one before it, for the check of the numbering at the end.
        body += R"({"payload":{"text":"b"},"seq":2,"type":"text_delta"})" "\n";
        // Run 8 alone gets the finishing mark, so it is the one expected as Finished below.
        if (i == 8)
            body += "{\"finished\":true}\n";
        if (i == 24)
            body = "{\"run_id\":\"nope\"}\n";
        // Run 1 is 999 seconds old and run 25 is 975, so a smaller number means an older file.
        write_file(nth(i), body, 1000 - i);
    }
    // The newest file of all, so only its size can be the reason for its removal. If it took a
    // place in the count, six old files would go and not five.
    fs::path oversized = write_file(nth(99), header(nth(99)) + std::string(5000, ' ') + "\n", 0);
    fs::path other_extension = write_file(nth(98), "x", 5000);
    // Older than all the others, yet it must stay: only the .ndjson files belong to the journal.
    fs::rename(other_extension, h.folder() / "notes.txt");

    h.open();
    EXPECT_FALSE(fs::exists(oversized)) << "an oversized file is deleted whatever its age";
    // 25 files of allowed size against a limit of 20 leave five to delete, the oldest ones.
    for (int i = 1; i <= 5; ++i)
        EXPECT_FALSE(fs::exists(h.file(nth(i)))) << i;
    EXPECT_TRUE(fs::exists(h.file(nth(24)))) << "a file without a header stays";
    EXPECT_TRUE(fs::exists(h.folder() / "notes.txt"));
    // Twenty files are kept, and run 24 among them has no usable header.
    EXPECT_EQ(h.journal->size_for_test(), 19u);

    auto answer = h.journal->attach({{nth(8), 0}, {nth(10), 0}, {nth(24), 0}});
    EXPECT_EQ(answer[0].state, JournalState::Finished);
    EXPECT_EQ(answer[1].state, JournalState::Interrupted);
    EXPECT_EQ(answer[1].conversation_id, kConversation);
    ASSERT_EQ(answer[1].events.size(), 1u) << "seq 4 then seq 2, joined (file order is kept)";
    EXPECT_EQ(answer[1].events[0]["payload"]["text"], "ab");
    EXPECT_FALSE(answer[2].known);
    EXPECT_FALSE(h.journal->any_running());
    // Numbering continues after the highest "seq" in the file, not the last one.
    Json next = h.journal->record_value(nth(10), text_delta("z"));
    EXPECT_EQ(next["seq"], 5);
    h.drain();
}

// The last line of a run cut short by a crash, ASCII or inside a character: only that line
// is lost, never the run.
TEST(RunJournal, ATornLastLineIsDroppedAlone) {
    // The second text ends in the first byte of a two-byte character, so the line is not even
    // valid UTF-8. Neither text has a line end.
    for (std::string torn : {std::string(R"({"payload":{"text":"ab)"), std::string("{\"payload\":{\"text\":\"caf\xC3")}) {
        SCOPED_TRACE(torn);
        Harness h;
        fs::create_directories(h.folder());
        std::ofstream(h.file(kRun)) << R"({"conversation_id":")" + kConversation.to_string() + R"(","run_id":")" +
                                           kRun.to_string() + "\"}\n"
                                    << R"({"payload":{"text":"kept"},"seq":1,"type":"text_delta"})" "\n" << torn;
        // The file was closed with the statement above, so all of it is there to be read.
        h.open();
        auto answer = h.journal->attach({{kRun, 0}});
        ASSERT_TRUE(answer[0].known);
        ASSERT_EQ(answer[0].events.size(), 1u);
        EXPECT_EQ(answer[0].events[0]["payload"]["text"], "kept");
        h.drain();
    }
}

// One huge event is cut when recorded, with a marker, so its line stays within the limit and
// the run's file still loads at the next start with the events around it.
TEST(RunJournal, AHugeEventIsCutSoTheRunSurvivesTheNextStart) {
    Harness h;
    h.settings.max_event_bytes = 4096;
    // Uncut, the event of 100000 bytes would push the file over this limit, and the next open()
    // would delete the whole run.
    h.settings.max_file_bytes = 16384;
    h.open();
    h.journal->begin(kRun, kConversation);
    h.journal->record_value(kRun, text_delta("before"));
    Json huge = h.journal->record_value(kRun, event("tool_output_delta", {{"text", std::string(100000, 'x')}}));
    EXPECT_TRUE(huge["payload"]["text"].get<std::string>().ends_with("...[truncated]"));
    // The returned event already has its "seq", so this also proves that the room left for the
    // number was enough.
    EXPECT_LE(huge.dump().size(), 4096u);
    h.journal->record_value(kRun, text_delta("after"));
    h.drain();
    for (const std::string& line : lines_of(h.file(kRun)))
        EXPECT_LE(line.size(), 4096u);

    // The context was restarted by drain(), so the folder can be opened again on the same harness.
    h.open();
    auto answer = h.journal->attach({{kRun, 0}});
    ASSERT_TRUE(answer[0].known);
    // The deltas around the cut event are of another type and not neighbours of each other, so
    // nothing is joined.
    ASSERT_EQ(answer[0].events.size(), 3u);
    EXPECT_EQ(answer[0].events[0]["payload"]["text"], "before");
    EXPECT_EQ(answer[0].events[1]["seq"], 2);
    EXPECT_EQ(answer[0].events[2]["payload"]["text"], "after");
    h.drain();
}

TEST(RunJournal, ConcurrentRecordersGetDistinctNumbersAndEveryLineIsWritten) {
    Harness h;
    h.open();
    h.journal->begin(kRun, kConversation);
    // Keeps run() from returning while the recorders have not yet given the writer anything to do.
    auto work = asio::make_work_guard(h.io);
    std::thread writer([&] { h.io.run(); });
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> recorders;
    for (int t = 0; t < kThreads; ++t)
        recorders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                h.journal->record_value(kRun, text_delta("x"));
        });
    // The recorders use `h.journal` without a lock of their own, so they must have ended before it
    // is reset.
    for (std::thread& t : recorders)
        t.join();
    h.journal.reset();
    // Only now may run() return, once the writer has ended. The thread is joined before the file
    // is read, so the file is complete by then.
    work.reset();
    writer.join();
    std::vector<std::string> lines = lines_of(h.file(kRun));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    // A set, because the lines of different threads need not lie in the file in the order of their
    // numbers.
    std::set<std::uint64_t> seqs;
    for (std::size_t i = 1; i < lines.size(); ++i)
        seqs.insert(seq_of(Json::parse(lines[i])));
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
    // 2000 distinct numbers from 1 on, with 2000 as the highest, leave no gap.
    EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(AttachRequest, ReadsRunIdAndAfterSeq) {
    // The 7 is a signed integer in the Json value, so this goes through the second half of the
    // `afterSeq` check. The extra field must be ignored.
    auto ok = parse_attach_request(Json{{"runId", kRun.to_string()}, {"afterSeq", 7}, {"extra", true}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->run_id, kRun);
    EXPECT_EQ(ok->after_seq, 7u);
    EXPECT_EQ(parse_attach_request(Json{{"runId", kRun.to_string()}})->after_seq, 0u);
    // A missing id, two ids of the wrong form, and an `afterSeq` that is null, negative or a
    // fraction.
    for (const Json& bad : {Json::object(), Json{{"runId", "x"}}, Json{{"runId", 5}},
                            Json{{"runId", kRun.to_string()}, {"afterSeq", nullptr}},
                            Json{{"runId", kRun.to_string()}, {"afterSeq", -1}},
                            Json{{"runId", kRun.to_string()}, {"afterSeq", 1.5}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(parse_attach_request(bad).has_value());
    }
}

}  // namespace
}  // namespace agent_host::journal

/*
 * Checks URL detection on plain strings, then drives a process host over real pseudo-terminals,
 * first directly and finally through the registered process tools. The fixture owns a runtime, a
 * terminal manager and a host built on that manager; its helpers run each coroutine on the runtime
 * and return the plain result. A fixture test must call make() before anything else, since the
 * helpers and the destructor dereference what it creates. Cursors returned by one read are fed
 * into the next, so the steps inside a test depend on their order.
 */
#include "agent_tools/pty_process_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_tools/process_tools.hpp"
#include "agent_tools/registry.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using namespace std::chrono_literals;
using platform::crypto::Uuid;

TEST(DetectUrls, ReportsLocalServersOncePerOrigin) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"at http://0.0.0.0:5173/ and HTTP://LOCALHOST:5173/app", {"http://localhost:5173/"}},
        {"https://[::1]:8443/x and http://127.0.0.1:8080", {"https://localhost:8443/x", "http://127.0.0.1:8080"}},
        {"Local: http://localhost:3000/path?q=1\"quoted", {"http://localhost:3000/path?q=1"}},
        {"http://localhost/ http://localhost:1/ http://example.com:80/", {}},
        {"http://localhost:1001 http://localhost:1002 http://localhost:1003 http://localhost:1004 "
         "http://localhost:1005 http://localhost:1006",
         {"http://localhost:1001", "http://localhost:1002", "http://localhost:1003", "http://localhost:1004",
          "http://localhost:1005"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detect_urls(c.text), c.want);
    }
}

// A host on a real terminal manager, with real pseudo-terminals.
class PtyProcessHostTest : public ::testing::Test {
protected:
    // Runs before any member is destroyed, so the manager can still use the runtime to end
    // children such as a leftover sleep 30. It dereferences manager_ without a check, so a test
    // that never called make() would crash here.
    ~PtyProcessHostTest() override { rt_.run(manager_->shutdown_all(300ms)); }
    // The host works on the manager it is given here, so the manager has to be created first. A
    // test passes a small ring when it wants old output to be overwritten.
    void make(std::size_t ring = agent_sandbox::kScrollbackCapacity) {
        agent_sandbox::PtyManagerSettings settings;
        settings.stop_grace = 300ms;
        settings.ring_capacity = ring;
        manager_ = std::make_unique<agent_sandbox::PtyManager>(rt_.io().get_executor(), "test", settings);
        host_ = std::make_unique<PtyProcessHost>(*manager_, nullptr, PtyProcessHostSettings{10ms, 30'000ms});
    }
    // A failed start records a test failure and returns an empty ProcessInfo, so the test goes on
    // with an empty id instead of stopping. The error is read only when the expectation fails,
    // because gtest evaluates the streamed message only then; on success there is no error to
    // read.
    ProcessInfo start(std::string command, std::optional<std::string> label = std::nullopt) {
        auto started = rt_.run(host_->start(scope_, ProcessStartSpec{std::move(command), std::move(label), {}, false}));
        EXPECT_TRUE(started.has_value()) << message(started.error());
        return started.value_or(ProcessInfo{});
    }
    ProcessOutput output(const std::string& id, OutputRequest request) {
        auto got = rt_.run(host_->output(scope_, id, std::move(request)));
        EXPECT_TRUE(got.has_value()) << message(got.error());
        return got.value_or(ProcessOutput{});
    }
    // The wait is an upper bound: a match or the end of the process finishes the read sooner. The
    // 20 second default stays below the sleep 30 used by the test commands, so the process
    // outlives a wait that finds nothing.
    static OutputRequest until(std::string pattern, std::uint64_t wait_ms = 20'000) {
        OutputRequest r;
        r.until_regex = std::move(pattern);
        r.wait_ms = wait_ms;
        return r;
    }

    // Declaration order matters. Members are destroyed in reverse, so the host goes before the
    // manager it uses, and the runtime goes last. It also lets scope_ take its path from an
    // already built dir_.
    testing::TestRuntime rt_;
    mivo_testing::TempDir dir_;
    ProcessScope scope_{dir_.path().string(), "run-1", Uuid::v4()};
    std::unique_ptr<agent_sandbox::PtyManager> manager_;
    std::unique_ptr<PtyProcessHost> host_;
};

TEST_F(PtyProcessHostTest, IdsAreScopedToTheWorkspaceInAnyCommonForm) {
    make();
    // The command is 11 + 89 = 100 characters, and the shell ignores everything after the #. With
    // no label given, the label is the first 40 characters: the 11 of the prefix and 29 x's, while
    // the command itself is kept whole.
    const std::string command = "sleep 30 # " + std::string(89, 'x');
    const ProcessInfo info = start(command);
    EXPECT_EQ(info.label, command.substr(0, 40));
    EXPECT_EQ(info.run_id, "run-1");
    EXPECT_EQ(info.command, command);
    EXPECT_EQ(info.status.kind, ProcessStatus::Kind::Running);

    std::string upper = info.id;
    // The cast keeps the argument in the range std::toupper accepts; a negative char would be
    // undefined behaviour.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string simple = info.id;
    std::erase(simple, '-');
    // Upper case with surrounding blanks, braces, the urn:uuid: prefix and the form without
    // hyphens all lead to the same process, and the answer carries the id in its original form.
    for (const std::string& id : {"  " + upper + "\n", "{" + info.id + "}", "urn:uuid:" + info.id, simple}) {
        SCOPED_TRACE(id);
        auto found = rt_.run(host_->info(scope_, id));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->id, info.id);
    }
    ProcessScope other = scope_;
    other.workspace_id = Uuid::v4();
    // A malformed id, an unknown one and a real one from another workspace give the same message,
    // so a caller cannot tell that an id exists elsewhere.
    for (const auto& [scope, id] : {std::pair{scope_, std::string("nope")}, std::pair{scope_, Uuid::v4().to_string()},
                                    std::pair{other, info.id}}) {
        SCOPED_TRACE(id);
        auto missing = rt_.run(host_->info(scope, id));
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(message(missing.error()), "no such process");
    }
    auto listed = rt_.run(host_->list(other));
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());

    // A blank label counts as none and falls back to the command, but a label with any text is
    // kept with its spaces.
    EXPECT_EQ(start("sleep 30", "   ").label, "sleep 30");
    EXPECT_EQ(start("sleep 30", " dev ").label, " dev ");
}

TEST_F(PtyProcessHostTest, OutputWaitsForPatternsNewBytesOrTheEnd) {
    make();
    // The read holds the script between the two echoes, so "two" cannot appear before the test
    // writes a newline.
    const ProcessInfo info = start("echo one; read line; echo two; sleep 30");
    const ProcessOutput first = output(info.id, until("one"));
    EXPECT_EQ(first.matched, true);
    EXPECT_FALSE(first.timed_out);

    // Nothing new after the cursor: at once, empty.
    OutputRequest again;
    again.since = first.next_cursor;
    const ProcessOutput nothing = output(info.id, again);
    EXPECT_EQ(nothing.data, "");
    EXPECT_EQ(nothing.next_cursor, first.next_cursor);
    EXPECT_FALSE(nothing.timed_out);
    // Without a pattern, matched stays unset, which is different from false for a pattern that was
    // looked for and not found.
    EXPECT_FALSE(nothing.matched.has_value());

    // A wait for new bytes ends when the process prints them.
    OutputRequest fresh;
    fresh.since = first.next_cursor;
    fresh.wait_ms = 20'000;
    fresh.strip_ansi = true;
    // Spawned with a future so the read can be pending while the write below goes out; rt_.run
    // would block until the read finished. Should the write come first, the read finds bytes past
    // its cursor and the checks still hold.
    auto waiting = boost::asio::co_spawn(rt_.io(), host_->output(scope_, info.id, fresh), boost::asio::use_future);
    auto written = rt_.run(host_->write(scope_, info.id, "\n"));
    ASSERT_TRUE(written.has_value());
    auto next = waiting.get();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->timed_out);
    // Only the cursor's advance is checked, because the first new bytes may be the terminal's echo
    // of the newline and not yet "two".
    EXPECT_GT(next->next_cursor, first.next_cursor);

    EXPECT_EQ(output(info.id, until("two")).matched, true);
    // The pattern looks at the whole window, so output an earlier call returned still matches.
    EXPECT_EQ(output(info.id, until("one")).matched, true);
    // This pattern never appears and the process is still sleeping, so the wait can only run out;
    // 100 ms keeps that short.
    const ProcessOutput missed = output(info.id, until("never", 100));
    EXPECT_EQ(missed.matched, false);
    EXPECT_TRUE(missed.timed_out);

    auto bad = rt_.run(host_->output(scope_, info.id, until("(")));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ProcessHostError::Kind::InvalidRegex);
    EXPECT_TRUE(bad.error().text.starts_with("invalid regex: "));

    // Stopping ends the process but keeps its record: output can still be read, while writing is
    // refused as Ended. Only close, further down, removes the record and turns the same read into
    // NotFound.
    auto stopped = rt_.run(host_->stop(scope_, info.id));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_NE(stopped->status.kind, ProcessStatus::Kind::Running);
    // The end of the process also finishes a pattern wait, so this reports no match without a
    // timeout instead of using up the 20 seconds.
    const ProcessOutput ended = output(info.id, until("never"));
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.matched, false);
    auto refused = rt_.run(host_->write(scope_, info.id, "x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProcessHostError::Kind::Ended);

    ASSERT_TRUE(rt_.run(host_->close(scope_, info.id)).has_value());
    auto gone = rt_.run(host_->output(scope_, info.id, OutputRequest{}));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ProcessHostError::Kind::NotFound);
}

// Offsets count from the start of the stream, not of the ring. More than 5000 bytes pass through a
// 1024-byte ring, so offset 0 is long overwritten. The read reports dropped, starts at a later
// offset and, limited to a 100-byte tail, ends exactly 100 bytes after that start.
TEST_F(PtyProcessHostTest, ACursorOlderThanTheRingReportsDroppedOutput) {
    make(1024);
    const ProcessInfo info = start("head -c 5000 /dev/zero | tr '\\0' a; echo; echo END; sleep 30");
    // Waiting for END makes sure that all 5000 bytes have gone through the ring before the old
    // cursor is tried.
    const ProcessOutput done = output(info.id, until("END"));
    ASSERT_EQ(done.matched, true);
    OutputRequest old;
    old.since = 0;
    old.tail_bytes = 100;
    const ProcessOutput read = output(info.id, old);
    EXPECT_TRUE(read.dropped);
    EXPECT_GT(read.start_offset, 0u);
    EXPECT_EQ(read.next_cursor, read.start_offset + 100);
    EXPECT_GE(read.end_offset, 5000u);
}

TEST_F(PtyProcessHostTest, TheToolsDriveRealTerminals) {
    make();
    // The tools take a shared_ptr, and the empty deleter keeps the fixture's unique_ptr from
    // deleting the same host twice. The registry is local to the test, so it is gone before the
    // host.
    auto host = std::shared_ptr<ProcessHost>(host_.get(), [](ProcessHost*) {});  // owned by the fixture
    ToolRegistry registry;
    process::register_process_tools(registry, host, "run-1");
    // Uses the fixture's workspace id, the same one that scopes the host's processes.
    agent_sandbox::PathGuard guard{dir_.path(), scope_.workspace_id, false};

    // A silent command that ends at once: the first look waits for its end.
    auto quick = rt_.call(*registry.find("process_start"), {{"command", "exit 3"}}, guard);
    ASSERT_TRUE(quick.has_value()) << testing::outcome(quick);
    EXPECT_EQ((*quick)["status"], "exited");
    EXPECT_EQ((*quick)["exit_code"], 3);
    EXPECT_FALSE(quick->contains("initial_output"));

    // The shell's read needs a whole line, which press_enter completes. The terminal may echo the
    // typed "hello", but "got hello" can only come from the command's reply.
    auto server = rt_.call(*registry.find("process_start"),
                           {{"command", "read line; echo got $line on http://127.0.0.1:4173/; sleep 30"}, {"name", "srv"}},
                           guard);
    ASSERT_TRUE(server.has_value());
    const std::string id = (*server)["id"];
    auto written = rt_.call(*registry.find("process_write"), {{"id", id}, {"input", "hello"}, {"press_enter", true}}, guard);
    ASSERT_TRUE(written.has_value()) << testing::outcome(written);
    auto seen = rt_.call(*registry.find("process_output"), {{"id", id}, {"until_regex", "got hello"}}, guard);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)["matched"], true);
    EXPECT_EQ((*seen)["urls"], nlohmann::json{"http://127.0.0.1:4173/"});
    auto listed = rt_.call(*registry.find("process_list"), nlohmann::json::object(), guard);
    ASSERT_TRUE(listed.has_value());
    // The exited command still counts towards the total until it is closed, and it sorts behind
    // the running one although it was started first.
    EXPECT_EQ((*listed)["total"], 2);
    EXPECT_EQ((*listed)["processes"][0]["name"], "srv");  // running first
    EXPECT_EQ((*listed)["processes"][0]["owner"], "this_run");
    auto closed = rt_.call(*registry.find("process_close"), {{"id", id}}, guard);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(testing::outcome(rt_.call(*registry.find("process_output"), {{"id", id}}, guard)),
              "Execution failed: No process " + id + " in this workspace. Call process_list for current ids.");
}

}  // namespace
}  // namespace agent_tools

#include "agent_sandbox/pty_manager.hpp"

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/process/boundary.hpp"
#include "pty_test_util.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::crypto::Uuid;
using platform::runtime::Channel;
using testing_util::eventually;
using testing_util::process_alive;

// A manager on a run time of two threads, as in the program; `run` waits for one call.
class PtyManagerTest : public ::testing::Test {
protected:
    PtyManagerTest() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~PtyManagerTest() override {
        if (manager_)
            run(manager_->shutdown_all(500ms));
        manager_.reset();
        work_.reset();
        for (auto& t : threads_)
            t.join();
    }
    PtyManager& manager(PtyManagerSettings settings = fast()) {
        manager_ = std::make_unique<PtyManager>(io_.get_executor(), "test", settings);
        return *manager_;
    }
    static PtyManagerSettings fast() {
        PtyManagerSettings s;
        s.stop_grace = 300ms;
        return s;
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }

    PtyStarted user_shell(const Uuid& ws, std::optional<Channel<PtyEvent>> viewer = std::nullopt) {
        auto got = run(manager_->create(ws, dir_.path().string(), std::nullopt, "/bin/sh", 80, 24, viewer));
        EXPECT_TRUE(got.has_value()) << message(got.error());
        return *got;
    }
    PtyStarted agent_command(const Uuid& ws, std::string command, std::optional<Channel<PtyEvent>> viewer = std::nullopt) {
        PtyCommandSpec spec;
        spec.workspace_id = ws;
        spec.workspace_root = dir_.path().string();
        spec.run_id = "run-1";
        spec.command = std::move(command);
        spec.initial_subscriber = std::move(viewer);
        auto got = run(manager_->spawn_command(std::move(spec)));
        EXPECT_TRUE(got.has_value()) << message(got.error());
        return *got;
    }
    bool ended(const Uuid& id) {
        auto info = run(manager_->info(id));
        return info.has_value() && info->status.kind != PtyStatus::Kind::Running;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<PtyManager> manager_;
    mivo_testing::TempDir dir_;
};

// Drains a viewer's queue on this thread until it closes.
std::vector<PtyEvent> drain(PtyEventReceiver& events) {
    std::vector<PtyEvent> out;
    while (auto e = events.blocking_next())
        out.push_back(std::move(*e));
    return out;
}

TEST_F(PtyManagerTest, CapsCountRunningSessionsPerWorkspaceAndOwner) {
    PtyManager& m = manager();
    EXPECT_EQ(m.set_caps(0, 100), (std::pair<std::size_t, std::size_t>{1, 64}));
    EXPECT_EQ(m.set_caps(2, 1), (std::pair<std::size_t, std::size_t>{2, 1}));
    Uuid a = Uuid::v7(), b = Uuid::v7();
    user_shell(a);
    user_shell(a);
    auto third = run(m.create(a, dir_.path().string(), std::nullopt, "/bin/sh", 80, 24, std::nullopt));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(message(third.error()), "workspace already has the maximum of 2 running user terminal sessions");
    agent_command(a, "sleep 30");  // agents are counted apart
    PtyCommandSpec again;
    again.workspace_id = a;
    again.run_id = "run-2";
    again.command = "sleep 30";
    auto agent_over = run(m.spawn_command(again));
    ASSERT_FALSE(agent_over.has_value());
    EXPECT_EQ(message(agent_over.error()), "workspace already has the maximum of 1 running agent terminal sessions");
    user_shell(b);  // another workspace is unaffected

    EXPECT_EQ(run(m.create(a, "/", std::nullopt, "/bin/sh", 0, 24, std::nullopt)).error().kind,
              PtyError::Kind::InvalidSize);
    again.command = "  ";
    EXPECT_EQ(message(run(m.spawn_command(again)).error()), "PTY backend error: empty command");
    auto listed = run(m.list(a));
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                               [](const auto& x, const auto& y) { return x.started_at < y.started_at; }));
    EXPECT_EQ(run(m.list(std::nullopt)).size(), 4u);
}

TEST_F(PtyManagerTest, ViewersGetEveryByteThenOneEndEvent) {
    manager();
    Channel<PtyEvent> viewer(256);
    auto [id, info] = agent_command(Uuid::v7(), "printf first; sleep 0.1; printf second; exit 4", viewer);
    PtyEventReceiver events(viewer);
    auto got = drain(events);
    ASSERT_FALSE(got.empty());
    std::string bytes;
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, PtyEvent::Kind::Output);
        EXPECT_EQ(got[i].seq, ++seq);
        EXPECT_EQ(got[i].dropped_before, 0u);
        bytes += got[i].bytes;
    }
    EXPECT_EQ(bytes, "firstsecond");
    EXPECT_EQ(got.back().kind, PtyEvent::Kind::Exited);
    EXPECT_EQ(got.back().code, 4);
}

// An agent's command runs apart from this program (it cannot see our process), the person's
// own shell does not: it sees what they see.
TEST_F(PtyManagerTest, OnlyAnAgentsCommandRunsApart) {
    if (const auto missing = platform::process::boundary_unavailable(); missing) GTEST_SKIP() << *missing;
    manager();
    const std::string look = "test -e /proc/" + std::to_string(::getpid()) + " && echo seen-$((6*7)) || echo apart-$((6*7))";
    std::string agent_bytes, person_bytes;
    {
        Channel<PtyEvent> viewer(256);
        agent_command(Uuid::v7(), look, viewer);
        PtyEventReceiver events(viewer);
        for (const PtyEvent& e : drain(events)) agent_bytes += e.bytes;
    }
    {
        Channel<PtyEvent> viewer(256);
        auto [id, info] = user_shell(Uuid::v7(), viewer);
        EXPECT_TRUE(run(manager_->write(id, look + "; exit\n")).has_value());
        PtyEventReceiver events(viewer);
        for (const PtyEvent& e : drain(events)) person_bytes += e.bytes;
    }
    EXPECT_NE(agent_bytes.find("apart-42"), std::string::npos) << agent_bytes;
    EXPECT_NE(person_bytes.find("seen-42"), std::string::npos) << person_bytes;
}

TEST_F(PtyManagerTest, ASlowViewerIsToldWhatItMissed) {
    PtyManagerSettings settings = fast();
    settings.pending_limit = 64 * 1024;
    manager(settings);
    Channel<PtyEvent> viewer(1);
    agent_command(Uuid::v7(), "sleep 0.2; head -c 2000000 /dev/zero | tr '\\0' x", viewer);
    PtyEventReceiver events(viewer);
    std::this_thread::sleep_for(1500ms);  // not reading: the queue of one stays full meanwhile
    auto got = drain(events);
    std::uint64_t dropped = 0;
    std::uint64_t seq = 0;
    for (const PtyEvent& e : got) {
        if (e.kind != PtyEvent::Kind::Output)
            continue;
        EXPECT_EQ(e.seq, ++seq);
        EXPECT_LE(e.bytes.size(), settings.pending_limit);
        dropped += e.dropped_before;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(got.back().kind, PtyEvent::Kind::Output);
}

TEST_F(PtyManagerTest, AttachInTheMiddleGetsOnlyNewerBytes) {
    PtyManager& m = manager();
    auto [id, info] = user_shell(Uuid::v7());
    ASSERT_TRUE(run(m.write(id, "echo one-$((1+1))\n")).has_value());
    ASSERT_TRUE(eventually([&] { return run(m.capture(id, std::nullopt))->find("one-2") != std::string::npos; }));
    auto attached = run(m.attach(id, 256));
    ASSERT_TRUE(attached.has_value());
    EXPECT_NE(attached->snapshot.find("one-2"), std::string::npos);
    ASSERT_TRUE(run(m.write(id, "echo two-$((1+2))\n")).has_value());
    std::string live;
    while (live.find("two-3") == std::string::npos) {
        auto e = attached->events.blocking_next();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->dropped_before, 0u);
        live += e->bytes;
    }
    EXPECT_EQ(live.find("one-2"), std::string::npos);  // nothing of the snapshot again
    auto stopped = run(m.stop(id));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status.kind, PtyStatus::Kind::Killed);
    EXPECT_TRUE(run(m.info(id)).has_value());  // stop keeps it in the table
}

// Rounds are spaced by the interval (an hour here, so nothing is left to timing): output
// after a quiet spell goes at once, output right after a round waits for the next one unless a
// viewer has just joined, and the end still follows the last of the output.
TEST_F(PtyManagerTest, QuietOutputAndAJoinedViewerAreNotHeldBack) {
    PtyManagerSettings settings = fast();
    settings.flush_interval = std::chrono::hours(1);
    PtyManager& m = manager(settings);
    Channel<PtyEvent> viewer(256);
    auto [id, info] = agent_command(
        Uuid::v7(), "stty -echo; printf ready; read a; printf one; read a; printf two; read a; printf three; exit 3",
        viewer);
    PtyEventReceiver events(viewer);
    auto next_line = [&] { ASSERT_TRUE(run(m.write(id, "\n")).has_value()); };

    auto first = events.blocking_next();  // no round yet: at once
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, "ready");
    EXPECT_EQ(first->seq, 1u);

    next_line();
    ASSERT_TRUE(eventually([&] { return *run(m.capture(id, std::nullopt)) == "readyone"; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(viewer.try_receive().has_value());  // a round was just made: it waits

    auto attached = run(m.attach(id, 256));
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(attached->snapshot, "readyone");
    next_line();
    auto joined = attached->events.blocking_next();  // the new viewer's first live output: at once
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->bytes, "two");
    auto both = events.blocking_next();  // in the same round
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->bytes, "onetwo");
    EXPECT_EQ(both->seq, 2u);
    EXPECT_EQ(joined->seq, 2u);

    next_line();  // held for the next round, which the end brings forward
    for (PtyEventReceiver* receiver : {&events, &attached->events}) {
        auto rest = drain(*receiver);
        ASSERT_EQ(rest.size(), 2u);
        EXPECT_EQ(rest[0].bytes, "three");
        EXPECT_EQ(rest[0].seq, 3u);
        EXPECT_EQ(rest[1].kind, PtyEvent::Kind::Exited);
        EXPECT_EQ(rest[1].code, 3);
    }
}

TEST_F(PtyManagerTest, FinishedSessionsAreBoundedAndCloseRemoves) {
    PtyManagerSettings settings = fast();
    settings.max_finished_per_workspace = 2;
    PtyManager& m = manager(settings);
    Uuid ws = Uuid::v7();
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(agent_command(ws, "exit 0").first);
        ASSERT_TRUE(eventually([&] { return ended(ids.back()); }));
        std::this_thread::sleep_for(5ms);  // distinct start times
    }
    agent_command(ws, "exit 0");  // three finished: the oldest goes
    EXPECT_EQ(run(m.info(ids[0])).error().kind, PtyError::Kind::NotFound);
    EXPECT_TRUE(run(m.info(ids[1])).has_value());

    EXPECT_EQ(message(run(m.close(Uuid::v7())).error()), "session not found");
    ASSERT_TRUE(run(m.close(ids[1])).has_value());  // an ended session is still removed
    EXPECT_EQ(run(m.info(ids[1])).error().kind, PtyError::Kind::NotFound);
}

// A viewer that is behind when the sessions are ended (its delivery is waiting for room) still
// has its queue closed: it reads what was queued and then sees the end, rather than waiting forever.
TEST_F(PtyManagerTest, AViewerBehindAtShutdownStillSeesItsQueueClose) {
    PtyManager& m = manager();
    Channel<PtyEvent> viewer(1);
    agent_command(Uuid::v7(), "while :; do echo busy; sleep 0.01; done", viewer);
    PtyEventReceiver events(viewer);
    std::this_thread::sleep_for(300ms);  // not reading: the queue of one fills up meanwhile
    run(m.shutdown_all(300ms));
    auto got = drain(events);
    ASSERT_FALSE(got.empty());
}

// Programs that ignore SIGTERM and SIGHUP hold out for the whole grace; shutdown gives every
// session that grace side by side, so exit waits one grace, not one per terminal.
// Every session is asked to end at once, not one grace after another: when the shells get
// their SIGTERM the others are all still alive. Each shell ignores TERM, so only the kill
// after the grace ends it; its trap notes whether the other shells were still running.
TEST_F(PtyManagerTest, ShutdownAsksEverySessionToEndAtOnce) {
    PtyManager& m = manager();
    constexpr auto kGrace = 1000ms;
    Uuid ws = Uuid::v7();
    // An agent's command sees no other process, so each says it got the signal and then, still
    // alive, waits for the others to say so too.
    const std::string termed = (dir_ / "termed-").string();
    std::vector<PtyStarted> started;
    for (int i = 0; i < 3; ++i) {
        const std::string mark = (dir_ / ("all-alive-" + std::to_string(i))).string();
        started.push_back(agent_command(
            ws, "trap ': > " + termed + std::to_string(i) + "; for n in $(seq 200); do [ -e " + termed + "0 ] && [ -e " +
                    termed + "1 ] && [ -e " + termed + "2 ] && { : > " + mark +
                    "; break; }; sleep 0.01; done' TERM; trap '' HUP; echo ready; while :; do sleep 0.05; done"));
    }
    for (const auto& [id, info] : started)
        ASSERT_TRUE(eventually([&] { return run(m.capture(id, std::nullopt))->find("ready") != std::string::npos; }));

    run(m.shutdown_all(kGrace));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::filesystem::exists(dir_ / ("all-alive-" + std::to_string(i)))) << "shell " << i;
    for (const auto& [id, info] : started)
        EXPECT_TRUE(eventually([&] { return !process_alive(*info.pid); }, 3s));
    EXPECT_TRUE(run(m.list(std::nullopt)).empty());
}

// A command an agent starts while the program is ending (its run not yet stopped) is refused:
// the table is already being ended, and a session added then would outlive the program.
TEST_F(PtyManagerTest, NoSessionStartsOnceTheShutdownHasBegun) {
    PtyManager& m = manager();
    run(m.shutdown_all(300ms));
    PtyCommandSpec spec;
    spec.workspace_id = Uuid::v7();
    spec.workspace_root = dir_.path().string();
    spec.run_id = "run-1";
    spec.command = ": > " + (dir_ / "started").string() + "; sleep 300";
    auto refused = run(m.spawn_command(std::move(spec)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(message(refused.error()), "IO error: the program is shutting down");
    auto shell = run(m.create(Uuid::v7(), dir_.path().string(), std::nullopt, "/bin/sh", 80, 24, std::nullopt));
    EXPECT_FALSE(shell.has_value());
    EXPECT_TRUE(run(m.list(std::nullopt)).empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "started"));
}

// A manager that "crashed" leaves its registry behind; the next start reaps what it left
// running, including background jobs in groups of their own.
TEST_F(PtyManagerTest, AStartAfterACrashReapsLeftoverSessions) {
    auto path = dir_ / "data/pty-registry";
    long job = 0;
    {
        PtyManager first(io_.get_executor(), "test", fast());
        first.set_registry_path(path);
        // Interactive bash for its job control, without this machine's rc files: what they
        // run (and any lock they wait on) has no part in this test.
        PtySpawnSpec spec;
        spec.cwd = dir_.path().string();
        spec.cols = 80;
        spec.rows = 24;
        auto started = run(first.start(Uuid::v7(), std::move(spec),
                                       ShellSpec{"/bin/bash", {"--norc", "--noprofile", "-i"}}, std::nullopt));
        ASSERT_TRUE(started.has_value());
        Uuid id = started->first;
        ASSERT_TRUE(run(first.write(id, "sleep 300 & echo JOB=$!\n")).has_value());
        std::string text;
        ASSERT_TRUE(eventually([&] {
            text = *run(first.capture(id, std::nullopt));
            // The terminal echoes the command line too: look for the printed number.
            static const std::regex printed("JOB=([0-9]+)");
            std::smatch m;
            if (!std::regex_search(text, m, printed))
                return false;
            job = std::stol(m[1]);
            return true;
        })) << text;
        EXPECT_EQ(read_registry(path).size(), 1u);
        // No shutdown: the manager goes away as in a crash, its shell still running.
    }
    ASSERT_TRUE(process_alive(job));
    ReapSettings settings;
    settings.kill_grace = 100ms;
    ReapReport report = reap_orphans(path, settings);
    EXPECT_EQ(report.ended.size(), 1u);
    EXPECT_TRUE(eventually([&] { return !process_alive(job); }, 3s));
    EXPECT_TRUE(read_registry(path).empty());

    PtyManager& second = manager();
    second.set_registry_path(path);
    user_shell(Uuid::v7());
    EXPECT_EQ(read_registry(path).size(), 1u);
}

}  // namespace
}  // namespace agent_sandbox

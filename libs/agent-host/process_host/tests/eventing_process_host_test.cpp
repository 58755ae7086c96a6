#include "agent_host/process_host/eventing_process_host.hpp"

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_tools::ProcessScope;
using agent_tools::ProcessStartSpec;
using nlohmann::json;
using platform::crypto::Uuid;

// Counts run-finished calls so a test can wait for the n-th exited announcement.
class Finished {
public:
    void operator()() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return count_ >= n; });  // hang guard only
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class EventingProcessHostTest : public ::testing::Test {
protected:
    EventingProcessHostTest() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
        agent_sandbox::PtyManagerSettings settings;
        settings.stop_grace = 300ms;
        pty_ = std::make_unique<agent_sandbox::PtyManager>(io_.get_executor(), "test", settings);
        journal_ = journal::RunJournal::open(io_.get_executor(), dir_ / "journal");
        auto id_of = std::make_shared<const agent_tools::WorkspaceIdOf>(
            [](std::string_view root) { return Uuid::v5(platform::crypto::kNamespaceUrl, root); });
        sink_ = std::make_shared<HostLifecycleSink>(events_, journal_, [this] { finished_(); });
        host_ = std::make_unique<EventingProcessHost>(io_.get_executor(), *pty_, id_of, sink_,
                                                      agent_tools::PtyProcessHostSettings{10ms, 30'000ms});
        journal_->begin(run_, Uuid::v4());
    }
    ~EventingProcessHostTest() override {
        if (pty_)
            run(pty_->shutdown_all(300ms));
        run(journal_->flush());
        // The journal's writer ends once the last holder lets go of it.
        host_.reset();
        sink_.reset();
        journal_.reset();
        work_.reset();
        for (auto& t : threads_)
            t.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    agent_tools::ProcessInfo start(std::string command, bool in_panel = false) {
        auto started = run(host_->start(scope_, ProcessStartSpec{std::move(command), std::nullopt, std::nullopt, in_panel}));
        EXPECT_TRUE(started.has_value());
        return started.value_or(agent_tools::ProcessInfo{});
    }
    std::vector<json> named(std::string_view name) const {
        std::vector<json> out;
        for (const auto& event : events_->events())
            if (event.name == name)
                out.push_back(event.payload);
        return out;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    mivo_testing::TempDir dir_;
    Uuid run_ = Uuid::v4();
    ProcessScope scope_{dir_.path().string(), run_.to_string(), Uuid::v4()};
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    std::shared_ptr<journal::RunJournal> journal_;
    Finished finished_;
    std::shared_ptr<HostLifecycleSink> sink_;
    std::unique_ptr<agent_sandbox::PtyManager> pty_;
    std::unique_ptr<EventingProcessHost> host_;
};

TEST_F(EventingProcessHostTest, AnExitIsAnnouncedWithCodeTailAndNumberedRunEvent) {
    const auto info = start("echo built in 3s; exit 3");
    ASSERT_TRUE(finished_.wait_for(1));
    EXPECT_EQ(host_->live_count(), 0u);

    const auto lifecycle = named("terminal://lifecycle");
    ASSERT_EQ(lifecycle.size(), 2u);
    EXPECT_EQ(lifecycle[0]["phase"], "started");
    EXPECT_EQ(lifecycle[0]["terminalId"], info.id);
    EXPECT_EQ(lifecycle[0]["runId"], run_.to_string());
    EXPECT_EQ(lifecycle[0]["workspaceId"], Uuid::v5(platform::crypto::kNamespaceUrl, scope_.root).to_string());
    const json& exited = lifecycle[1];
    EXPECT_EQ(exited["phase"], "exited");
    EXPECT_EQ(exited["status"], "exited");
    EXPECT_EQ(exited["exitCode"], 3);
    EXPECT_EQ(exited["tail"], "built in 3s");
    EXPECT_TRUE(exited.contains("endedAt"));

    const auto run_events = named("agent://app");
    ASSERT_EQ(run_events.size(), 2u);
    EXPECT_EQ(run_events[0]["type"], "process_started");
    EXPECT_EQ(run_events[1]["type"], "process_exited");
    EXPECT_TRUE(run_events[1].contains("seq"));  // numbered by the journal while the run runs
}

TEST_F(EventingProcessHostTest, StopsClosesPanelTabsAndFinishedRuns) {
    const auto tab = start("sleep 30", true);
    EXPECT_EQ(host_->live_count(), 1u);
    auto stopped = run(host_->stop(scope_, tab.id));
    ASSERT_TRUE(stopped.has_value());
    ASSERT_TRUE(finished_.wait_for(1));
    ASSERT_TRUE(run(host_->close(scope_, tab.id)).has_value());
    auto lifecycle = named("terminal://lifecycle");
    ASSERT_EQ(lifecycle.size(), 3u);
    EXPECT_EQ(lifecycle[1]["status"], "killed");
    EXPECT_FALSE(lifecycle[1].contains("exitCode") && !lifecycle[1]["exitCode"].is_null());
    EXPECT_EQ(lifecycle[2]["phase"], "closed");
    EXPECT_TRUE(named("agent://app").empty());  // a tab in the panel makes no run events

    journal_->finish(run_);
    start("exit 0");
    ASSERT_TRUE(finished_.wait_for(2));
    const auto run_events = named("agent://app");
    ASSERT_EQ(run_events.size(), 2u);
    EXPECT_FALSE(run_events[1].contains("seq"));  // the run has ended: sent without a number
}

TEST_F(EventingProcessHostTest, ProcessesEndedByShutdownCountAsExited) {
    start("sleep 30");
    run(pty_->shutdown_all(300ms));
    ASSERT_TRUE(finished_.wait_for(1));
    const auto lifecycle = named("terminal://lifecycle");
    ASSERT_EQ(lifecycle.size(), 2u);
    EXPECT_EQ(lifecycle[1]["status"], "exited");
    EXPECT_TRUE(!lifecycle[1].contains("exitCode") || lifecycle[1]["exitCode"].is_null());
    EXPECT_FALSE(lifecycle[1].contains("tail"));
}

// A sink that keeps records as they are.
class RecordingLifecycleSink final : public LifecycleSink {
public:
    void emit(agent_types::TerminalLifecycle record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    std::vector<agent_types::TerminalLifecycle> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<agent_types::TerminalLifecycle> records_;
};

TEST_F(EventingProcessHostTest, AWatchThatAttachesAfterTheEndStillSeesIt) {
    agent_tools::PtyProcessHost plain(*pty_, nullptr);
    auto started = run(plain.start(scope_, ProcessStartSpec{"echo bye; exit 5", std::nullopt, std::nullopt, false}));
    ASSERT_TRUE(started.has_value());
    agent_tools::OutputRequest until_end;
    until_end.wait_ms = 20'000;
    until_end.until_regex = "never";
    auto ended = run(plain.output(scope_, started->id, until_end));
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(ended->status.kind, agent_tools::ProcessStatus::Kind::Exited);

    const Uuid id = *Uuid::parse(started->id);
    auto live = std::make_shared<EventingProcessHost::Live>();
    live->ids.insert(id);
    auto sink = std::make_shared<RecordingLifecycleSink>();
    run(watch(*pty_, live, sink, id, lifecycle_of(agent_types::LifecyclePhase::Started, *started, scope_, Uuid{}, false)));
    EXPECT_TRUE(live->ids.empty());
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].phase, agent_types::LifecyclePhase::Exited);
    EXPECT_EQ(records[0].status, "exited");
    EXPECT_EQ(records[0].exitCode, 5);
    EXPECT_EQ(records[0].tail, "bye");
}

TEST(TailOf, KeepsTheLastCharactersOfRealText) {
    EXPECT_EQ(tail_of("\x1b[31m  \x1b[0m\r\n \t"), std::nullopt);
    EXPECT_EQ(tail_of("ok\x1b[0m\r\n"), "ok");
    const std::string long_text = "\xC3\xA9" + std::string(4095, 'a');  // 4097 bytes
    EXPECT_EQ(tail_of(long_text), std::string(4095, 'a'));             // starts after the cut character
    EXPECT_EQ(tail_of("\xFF\xFEstill here"), "still here");
}

}  // namespace
}  // namespace agent_host

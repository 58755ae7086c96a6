#include "agent_host/state/host_state.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/file.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_host {
namespace {

namespace fs = std::filesystem;
using agent_types::AgentEvent;
using agent_types::RunRequest;
using agent_types::Uuid;

Uuid new_id() { return Uuid::parse(platform::crypto::new_uuid_v4()).value(); }

// Sends a text piece, then waits for `release` (when given) and completes.
class ScriptedEngine final : public agent_core::engine::AgentEngine {
public:
    // Empty lets a run go straight through. To hold a run open, fill it before the start: the
    // engine looks at it right after sending its text.
    std::optional<platform::runtime::Channel<int>> release;
    // Counts entries into run_stream, so a test can tell a run refused beforehand from one that
    // reached the engine.
    std::atomic<int> runs{0};

    // The cancellation token has no name and is never looked at, so a held run does not end itself
    // when it is cancelled.
    agent_core::engine::RunTask run_stream(RunRequest request, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken) override {
        ++runs;
        // Named values: a braced temporary inside co_await is miscompiled by g++ 12.
        AgentEvent text(agent_types::events::TextDelta{"hello"});
        (co_await events.send(std::move(text))).ignore();
        // The result is ignored: whatever ends the wait, the script goes on to its completion
        // event.
        if (release) (co_await release->receive()).ignore();
        AgentEvent complete(agent_types::events::RunComplete{request.run_id, "end_turn"});
        (co_await events.send(std::move(complete))).ignore();
        co_return agent_types::RunOutcome{request.run_id, 0, 0, std::nullopt};
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const RunRequest&) override {
        // An empty preview is still a value, which sets this engine apart from one that returns
        // nullopt because it cannot preview.
        co_return agent_core::context_snapshot::ContextPreview{};
    }
    agent_core::engine::EngineFlags capabilities() const override { return {.streaming = true}; }
};

// Collects "agent://app" events and lets a test wait for a count.
class WaitingSink final : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
    }
    // The count covers everything since the sink was made, not since the last call: after a run of
    // three events, the next run's first two are awaited with 5. The result may hold more than
    // asked for, or fewer after a timeout.
    std::vector<nlohmann::json> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // A hang guard only; the events come as soon as the run task gets a thread.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
        std::vector<nlohmann::json> out;
        for (const auto& [name, payload] : events_) {
            // An event under another name is not filtered out; it counts toward the total and
            // fails the test here.
            EXPECT_EQ(name, "agent://app");
            out.push_back(payload);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// An external engine that only shows which of its late-bound parts the host filled.
class SlotEngine final : public ExternalEngine {
public:
    agent_core::engine::RunTask run_stream(RunRequest, agent_core::engine::EventSender,
                                           platform::runtime::CancellationToken) override {
        // These tests start no run on this engine; one started by mistake would end in an error.
        co_return std::unexpected(agent_types::AgentError::internal("not run"));
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const RunRequest&) override {
        co_return std::nullopt;
    }
    agent_core::engine::EngineFlags capabilities() const override { return {.streaming = true}; }
    void set_binary(fs::path) override {}
    // The slots are returned by value, yet the test finds this object's own members filled, so a
    // copy of a slot must share its target with the original.
    agent_core::engine::ProcessHostSlot process_host_slot() override { return processes; }
    agent_core::mcp_glue::McpSlot mcp_slot() override { return mcp; }
    agent_core::hooks::HooksSlot hooks_slot() override { return hooks; }

    agent_core::engine::ProcessHostSlot processes;
    agent_core::mcp_glue::McpSlot mcp;
    agent_core::hooks::HooksSlot hooks;
};

// Member order matters: members are destroyed in reverse, so the host goes first, then the sink
// and engine it uses, then the runtime and last the data folder.
struct Host {
    mivo_testing::TempDir dir{"host-state"};
    platform::runtime::Runtime runtime;
    std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::atomic<int> finished{0};
    std::shared_ptr<HostState> host;

    // Static, so tests that need several hosts, or a host without this fixture, can start from the
    // same settings. Each call makes a new set, because create takes its parts by move.
    static HostParts parts(std::shared_ptr<ScriptedEngine> engine) {
        HostParts parts;
        parts.keys.db_key = "host-state-test-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        parts.builtin = [engine](const EngineDeps&) { return BuiltinEngine{engine, {}}; };
        parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        return parts;
    }

    explicit Host(std::function<void(HostParts&)> adjust = {}) {
        // The third sink is called when the host's work ends; counting the calls lets a test check
        // that this is reported once.
        HostSinks sinks{sink, nullptr, [this] { ++finished; }};
        HostParts p = parts(engine);
        // Runs after the defaults are set and before the host is made, so a test can replace or
        // add any part.
        if (adjust) adjust(p);
        auto built = HostState::create(runtime, dir.path(), HostConfig{}, std::move(sinks), std::move(p));
        if (!built.has_value()) ADD_FAILURE() << built.error().message;
        host = std::move(built).value();
    }
    ~Host() {
        // A test may already have shut the host down itself; this relies on a second shut_down
        // being harmless.
        if (host) runtime.block_on(host->shut_down());
    }
    // Returns once the start is accepted or refused, not when the run ends, so callers wait on the
    // sink for the outcome.
    HostResult<void> start(RunRequest request, bool background = false) {
        return runtime.block_on(host->run_start(std::move(request), background));
    }
};

// The run id is new on each call while the conversation is the caller's, so two runs can share a
// conversation. No engine or workspace is set.
RunRequest request_in(const Uuid& conversation) {
    RunRequest request;
    request.run_id = new_id();
    request.conversation_id = conversation;
    request.prompt = "hi";
    return request;
}

// Once the host is made, no command an engine runs sees its data folder (the store's key, the
// journals, the engines' run folders).
TEST(HostState, CommandsInsideTheBoundaryCannotReadTheDataFolder) {
    // Where the platform cannot set up a boundary there is nothing to test, so the reason is
    // printed and the test skipped.
    if (const auto missing = platform::process::boundary_unavailable(); missing) GTEST_SKIP() << *missing;
    Host h;
    h.dir.write("codex-runs/run/config.toml", "route = \"secret\"\n");
    platform::process::SpawnOptions command;
    command.argv = {"cat", (h.dir.path() / "codex-runs/run/config.toml").string()};
    command.stdout_mode = platform::process::Output::Pipe;
    // The test names no folder to hide, so keeping the data folder out of reach has to come from
    // making the host.
    command.boundary = platform::process::Boundary{};
    auto child = platform::process::spawn(command);
    ASSERT_TRUE(child.has_value()) << platform::process::message(child.error());
    platform::fs::UniqueFd out = child->take_stdout();
    // The output is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    auto shown = platform::fs::read_all(out.get(), 64 * 1024);
    // Checks only that the wait worked, not the exit code, because cat is expected to fail on the
    // hidden file.
    ASSERT_TRUE(child->wait().has_value());
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->find("secret"), std::string::npos) << *shown;
}

TEST(HostState, ExternalEnginesGetTheProcessHostAndMcpManager) {
    auto claude = std::make_shared<SlotEngine>();
    auto codex = std::make_shared<SlotEngine>();
    Host h([&](HostParts& p) {
        // The factories hand out engines the test also holds, so it can look into their slots
        // after the host is built.
        p.claude_agent = [claude](const ExternalEngineDeps&) { return claude; };
        p.codex = [codex](const ExternalEngineDeps&) { return codex; };
    });
    for (const auto& engine : {claude, codex}) {
        EXPECT_NE(engine->processes.get(), nullptr);
        EXPECT_NE(engine->mcp.get(), nullptr);
    }
    // What the engines were given posts to the host's run time when it goes: let the host hold
    // the last copies, so they go before its run time does.
    claude.reset();
    // Without the resets these two would outlive h, which is declared after them and so destroyed
    // before them.
    codex.reset();
}

TEST(HostState, RunEventsAreJournaledAndEmittedInOrder) {
    Host h;
    const auto request = request_in(new_id());
    ASSERT_TRUE(h.start(request).has_value());
    // The engine sends only two events; the "meta" in front of them is added by the host.
    const auto events = h.sink->wait_for(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["type"], "meta");
    EXPECT_EQ(events[1]["type"], "text_delta");
    EXPECT_EQ(events[2]["type"], "run_complete");
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"], i + 1);
        EXPECT_EQ(events[i]["payload"]["run_id"], request.run_id.to_string());
    }
    // The pump finishes the journal and reports the end of the work once.
    while (h.host->journal()->is_running(request.run_id)) std::this_thread::yield();
    while (h.finished.load() == 0) std::this_thread::yield();
    // Asked only after both loops, because run_complete can reach the sink while the run is still
    // being closed.
    EXPECT_FALSE(h.runtime.block_on(h.host->any_work_running()));
    EXPECT_EQ(h.finished.load(), 1);
}

TEST(HostState, SecondForegroundRunAndDuplicateIds) {
    Host h;
    // Set before the start, so the first run stops after its text and still holds the conversation
    // when the others arrive.
    h.engine->release.emplace(1);
    const auto conversation = new_id();
    const auto first = request_in(conversation);
    ASSERT_TRUE(h.start(first).has_value());
    h.sink->wait_for(2);  // meta, text: the first run is under way
    EXPECT_TRUE(h.runtime.block_on(h.host->any_work_running()));

    // A repeated run id is refused by the start call itself, and no event is sent for it.
    EXPECT_EQ(h.start(first).error(), HostError::internal("A run with this id is already running."));

    const auto second = request_in(conversation);
    // A new id in a busy conversation is different: the start succeeds and the refusal arrives as
    // a run_error event.
    ASSERT_TRUE(h.start(second).has_value());
    // Two events from the held run plus the refusal make three.
    const auto events = h.sink->wait_for(3);
    const auto& refused = events.back();
    EXPECT_EQ(refused["type"], "run_error");
    EXPECT_EQ(refused["payload"]["run_id"], second.run_id.to_string());
    EXPECT_EQ(refused["payload"]["code"], "MIVO_RUN_INVALID_TRANSITION");
    EXPECT_EQ(refused["payload"]["message"],
              "Invalid state transition: A foreground run is already active for this conversation");
    // Numbering is per run: the refused run's only event is 1 although two events of the first run
    // came before it.
    EXPECT_EQ(refused["seq"], 1);
    EXPECT_TRUE(refused["payload"].contains("source_location"));

    // The refusal must not have cleared the first run's hold on the conversation.
    ASSERT_TRUE(h.runtime.block_on(h.host->run_manager()->active_run(conversation)).has_value());
    (h.runtime.block_on(h.engine->release->send(1))).ignore();
    EXPECT_EQ(h.sink->wait_for(4).back()["type"], "run_complete");
    // Two starts were accepted, but the engine was entered once, so the second run was stopped
    // before reaching it.
    EXPECT_EQ(h.engine->runs.load(), 1);
}

TEST(HostState, OpenWorkspaceFollowsForegroundRunsWithoutLimits) {
    Host h;
    fs::create_directories(h.dir / "a");
    fs::create_directories(h.dir / "b");
    // Each run here gets its own conversation, so none is refused because another is active.
    auto background = request_in(new_id());
    background.workspace_root = h.dir / "a";
    ASSERT_TRUE(h.start(background, true).has_value());
    auto limited = request_in(new_id());
    limited.workspace_root = h.dir / "a";
    // Default limits are enough: it is their presence that keeps this foreground run from opening
    // its workspace.
    limited.limits = agent_types::RunLimits{};
    ASSERT_TRUE(h.start(limited).has_value());
    EXPECT_FALSE(h.host->workspace().open_workspace_path().has_value());
    auto foreground = request_in(new_id());
    foreground.workspace_root = h.dir / "b";
    ASSERT_TRUE(h.start(foreground).has_value());
    // Read without waiting for events, so the workspace has to be set by the time the start
    // returns.
    EXPECT_EQ(*h.host->workspace().open_workspace_path(), h.dir / "b");
}

TEST(HostState, StatusOperations) {
    Host h;
    EXPECT_EQ(h.host->engine_program(EngineKind::Codex), std::nullopt);
    h.host->set_engine_binary(EngineKind::Codex, "/opt/codex");
    EXPECT_EQ(h.host->engine_program(EngineKind::Codex), fs::path("/opt/codex"));

    RunRequest codex = request_in(new_id());
    codex.engine = agent_types::EngineId::Codex;
    // These parts include no Codex factory. Setting its program path above does not make an
    // engine, so the preview is still refused.
    EXPECT_EQ(h.runtime.block_on(h.host->context_preview(codex)).error(),
              HostError::internal("this engine cannot preview its context"));
    EXPECT_TRUE(h.runtime.block_on(h.host->context_preview(request_in(new_id()))).has_value());

    // A Codex run without the engine ends with an Internal run error naming it.
    ASSERT_TRUE(h.start(codex).has_value());
    // The missing engine does not fail the start; it shows as the last of the run's two events.
    const auto events = h.sink->wait_for(2);
    EXPECT_EQ(events.back()["payload"]["message"], "Internal agent error: the Codex engine is not part of this build");
}

TEST(HostState, TerminalBucketRefillsWhole) {
    mivo_testing::TempDir dir("bucket");
    platform::runtime::Runtime runtime;
    auto now = std::chrono::steady_clock::now();
    auto parts = Host::parts(std::make_shared<ScriptedEngine>());
    // The host reads this variable through a reference, so moving it forward moves the host's
    // clock without any sleeping.
    parts.clock = [&now] { return now; };
    auto host = HostState::create(runtime, dir.path(), HostConfig{}, HostSinks{}, std::move(parts)).value();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(host->terminal_rate_try_acquire()) << i;
    EXPECT_FALSE(host->terminal_rate_try_acquire());
    now += std::chrono::seconds(59);
    // A gradual refill of 20 per 60 seconds would have given back 19 by now; the refusal shows
    // that nothing returns early.
    EXPECT_FALSE(host->terminal_rate_try_acquire());
    now += std::chrono::seconds(1);
    // At 59 + 1 = 60 seconds a try passes again, so the refused tries in between did not push the
    // refill back.
    EXPECT_TRUE(host->terminal_rate_try_acquire());
    runtime.block_on(host->shut_down());
    runtime.block_on(host->shut_down());  // twice is fine
}

// A run the program's end cut off reads as interrupted at the next start, not as a run that
// ended; one that ended before stays finished.
TEST(HostState, ARunCutOffByTheShutdownIsInterruptedAtTheNextStart) {
    // Outlives both hosts, so the second one opens what the first one left behind.
    mivo_testing::TempDir dir("cut-off");
    const auto ended = request_in(new_id());
    const auto cut = request_in(new_id());
    {
        // The inner block ends the first host and its runtime before the second host opens the
        // same folder, which would otherwise still be locked.
        platform::runtime::Runtime runtime;
        auto engine = std::make_shared<ScriptedEngine>();
        auto sink = std::make_shared<WaitingSink>();
        auto host = HostState::create(runtime, dir.path(), HostConfig{}, HostSinks{sink, nullptr, {}}, Host::parts(engine)).value();
        ASSERT_TRUE(runtime.block_on(host->run_start(ended, false)).has_value());
        sink->wait_for(3);  // meta, text, run_complete
        while (host->journal()->is_running(ended.run_id)) std::this_thread::yield();
        // Set only after the first run has finished, because both runs share this engine and the
        // first would have waited too.
        engine->release.emplace(1);  // never sent: the next run waits until the end
        ASSERT_TRUE(runtime.block_on(host->run_start(cut, false)).has_value());
        // Three events from the finished run plus two from this one make five.
        sink->wait_for(5);  // its meta and text
        runtime.block_on(host->shut_down());
    }
    platform::runtime::Runtime runtime;
    auto host = HostState::create(runtime, dir.path(), HostConfig{}, HostSinks{}, Host::parts(std::make_shared<ScriptedEngine>()));
    ASSERT_TRUE(host.has_value());
    // Asking from 0 brings back a run's events from its first one.
    const auto runs = (*host)->journal()->attach({{ended.run_id, 0}, {cut.run_id, 0}});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].state, journal::JournalState::Finished);
    EXPECT_EQ(runs[1].state, journal::JournalState::Interrupted);
    // Only the meta and text are there: the interruption shows in the state, not as an added
    // closing event.
    EXPECT_EQ(runs[1].events.size(), 2u);
    runtime.block_on((*host)->shut_down());
}

// Whatever still holds the journal at shutdown (a task that outlived its run, waiting on a
// model that never answers) does not keep its writer running: the end of the program has
// nothing left to wait for.
TEST(HostState, ShutdownEndsTheJournalWriterWhileOthersStillHoldTheJournal) {
    Host h;
    const auto held = h.host->journal();
    // A handle that can expire, so holding it does not keep the writer alive.
    const auto writer = held->writer_lifetime();
    // Without this check, a writer that never ran would pass the last line.
    ASSERT_FALSE(writer.expired());
    h.runtime.block_on(h.host->shut_down());
    // The journal is still held here, so the writer's end comes from the shutdown and not from the
    // journal being destroyed.
    EXPECT_TRUE(writer.expired());
}

// A database that cannot be used is moved aside; the host says what went where, once.
TEST(HostState, AQuarantinedStoreIsReported) {
    mivo_testing::TempDir dir("quarantine");
    // Fills the database's place with bytes that are no database. The temporary stream closes at
    // the end of the statement, so the file is complete before the host opens it.
    std::ofstream(dir.path() / "mivo-agent.db") << std::string(8192, 'x');
    platform::runtime::Runtime runtime;
    // The key from the data folder's key file (a key given in the environment that does not
    // open the database moves nothing).
    auto parts = [] {
        auto made = Host::parts(std::make_shared<ScriptedEngine>());
        made.keys = {};
        return made;
    };
    auto host = HostState::create(runtime, dir.path(), HostConfig{}, HostSinks{}, parts());
    ASSERT_TRUE(host.has_value()) << host.error().message;
    const auto& notice = (*host)->store_notice();
    ASSERT_TRUE(notice.has_value());
    // Only the start of the new name is compared, as what follows "corrupt-" is not fixed here.
    const std::string moved = (dir.path() / "mivo-agent.db.corrupt-").string();
    EXPECT_NE(notice->find(moved), std::string::npos) << *notice;
    EXPECT_NE(notice->find("a new, empty database was created"), std::string::npos) << *notice;
    // The first host object still exists when the second is made, so it is the shutdown that has
    // to free the store.
    runtime.block_on((*host)->shut_down());
    auto again = HostState::create(runtime, dir.path(), HostConfig{}, HostSinks{}, parts());
    ASSERT_TRUE(again.has_value());
    // The second start finds the new database in good order, so it has nothing to report.
    EXPECT_FALSE((*again)->store_notice().has_value());
    runtime.block_on((*again)->shut_down());
}

TEST(HostState, LockedStoreFailsTheBuild) {
    Host h;
    platform::runtime::Runtime runtime;
    // The fixture's host still has this folder's store open. The second host has its own runtime,
    // so the folder is what they compete for, and the failure comes back as an error value.
    auto second = HostState::create(runtime, h.dir.path(), HostConfig{}, HostSinks{}, Host::parts(h.engine));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().message.starts_with("store: store is locked: ")) << second.error().message;
}

}  // namespace
}  // namespace agent_host

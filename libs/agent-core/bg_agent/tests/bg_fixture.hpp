/*
 * Builds a live manager for each test and gives the test ways to start agents and watch them. A
 * start blocks the test's thread until the manager answers, while the engine's script and the
 * saves go on in coroutines on the run time's threads. The fakes therefore guard what they record
 * with a mutex, and a test polls with eventually for what it expects. SetUp grants trust and sets
 * a script before the manager exists, and TearDown waits until no run is left before it closes
 * anything.
 */
#pragma once
// A manager over a real run manager and run time, with storage and host fakes that record
// what they are given, and an engine whose every run follows the test's script.

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/bg_agent/manager.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::bg_agent::testing {

using engine::EventSender;
using engine::RunTask;
using platform::runtime::CancellationToken;
using Script = std::function<RunTask(RunRequest, EventSender, CancellationToken)>;

class ScriptEngine final : public engine::AgentEngine {
public:
    // Set this before the agents start. A lambda that is a coroutine reads its captures from the
    // closure stored here, so replacing the script while such a run is suspended would leave the
    // run with dangling captures.
    Script script;
    RunTask run_stream(RunRequest request, EventSender events, CancellationToken cancel) override {
        // Counted before the script is called, so the number says how many runs reached the
        // engine, not how many ended.
        runs.fetch_add(1);
        return script(std::move(request), std::move(events), std::move(cancel));
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<context_snapshot::ContextPreview>> context_preview(const RunRequest&) override {
        co_return std::nullopt;
    }
    engine::EngineFlags capabilities() const override { return {true, false, false}; }
    std::atomic<int> runs{0};
};

// Sleeps for a year unless the token ends the sleep, and drops the result, so the script itself
// chooses how the run ends. The token is held by reference: the calling coroutine must keep it
// alive across the wait.
inline boost::asio::awaitable<void> until_cancelled(const CancellationToken& token) {
    (co_await platform::runtime::sleep_for(std::chrono::hours(24 * 365), token)).ignore();
}

class MemoryStorage final : public BgStorage {
public:
    boost::asio::awaitable<mivo::Result<void, std::string>> save(BgAgentRecord record) override {
        {
            // This block releases the lock before the wait below. A coroutine may resume on
            // another thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mutex);
            // Counts saves that were begun, so one that then fails or is held is included.
            ++saves;
            if (fail_saves) co_return mivo::fail(std::string("disk full"));
        }
        // Holds the save without holding a thread of the run time.
        while (held(record)) (co_await platform::runtime::sleep_for(std::chrono::milliseconds(2))).ignore();
        std::lock_guard lock(mutex);
        // Written only after the hold has ended: until then row() still gives the earlier row, or
        // none.
        rows.insert_or_assign(record.id, std::move(record));
        co_return mivo::Result<void, std::string>{};
    }
    boost::asio::awaitable<mivo::Result<std::vector<BgAgentRecord>, std::string>> load_all() override {
        std::lock_guard lock(mutex);
        std::vector<BgAgentRecord> out;
        for (auto& [_, r] : rows) out.push_back(r);
        co_return out;
    }
    boost::asio::awaitable<mivo::Result<void, std::string>> delete_agent(Uuid id) override {
        std::lock_guard lock(mutex);
        if (fail_deletes) co_return mivo::fail(std::string("locked"));
        rows.erase(id);
        co_return mivo::Result<void, std::string>{};
    }
    // The test may set this while agents it started earlier still save from the run time's threads.
    void hold_while(std::function<bool(const BgAgentRecord&)> condition) {
        // A null condition ends the hold, since held() takes an empty function as no. Saves
        // already waiting see the change at their next look, about 2 ms later.
        std::lock_guard lock(mutex);
        hold_ = std::move(condition);
    }
    // Plants a row past the save count, the failure flag and the hold, as if it had been stored
    // earlier.
    void set_row(const BgAgentRecord& record) {
        std::lock_guard lock(mutex);
        rows.insert_or_assign(record.id, record);
    }
    std::optional<BgAgentRecord> row(const Uuid& id) {
        std::lock_guard lock(mutex);
        auto it = rows.find(id);
        return it == rows.end() ? std::nullopt : std::optional(it->second);
    }
    std::mutex mutex;
    std::map<Uuid, BgAgentRecord> rows;
    int saves = 0;
    // Set by the test while agents already started still save from the run time's threads.
    std::atomic<bool> fail_saves{false}, fail_deletes{false};

private:
    // Copies the condition under the lock and calls it outside, so a slow condition does not block
    // other saves, and one that takes this mutex itself does not deadlock.
    bool held(const BgAgentRecord& record) {
        std::function<bool(const BgAgentRecord&)> condition;
        {
            std::lock_guard lock(mutex);
            condition = hold_;
        }
        return condition && condition(record);
    }
    std::function<bool(const BgAgentRecord&)> hold_;
};

class RecordingHost final : public BgHost {
public:
    void run_begin(const Uuid& run_id, const Uuid&) override { add("begin " + run_id.to_string()); }
    void run_event(const Uuid&, const AgentEvent& event) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    void run_end(const Uuid& run_id) override { add("end " + run_id.to_string()); }
    void changed(const BgAgentRecord& record) override {
        std::lock_guard lock(mutex);
        ++changes;
        last_changed = record;
    }
    // Logged as the number of the alert and the title, for example "notify 1 Fix tests", in the
    // same log as the begins and ends so that their order can be compared.
    void notify(BgAlert kind, const BgAgentRecord& record) override {
        add(fmt::format("notify {} {}", static_cast<int>(kind), record.title));
    }
    void add(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return log;
    }
    int change_count() {
        std::lock_guard lock(mutex);
        return changes;
    }
    std::optional<BgAgentRecord> last_change() {
        std::lock_guard lock(mutex);
        return last_changed;
    }
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<AgentEvent> events;
    int changes = 0;
    std::optional<BgAgentRecord> last_changed;
};

class BgFixture : public ::testing::Test {
protected:
    void SetUp() override {
        project = std::filesystem::temp_directory_path() / ("bg-agent-test-" + Uuid::v4().to_string());
        std::filesystem::create_directories(project);
        trust->set_trust(project, true);
        // Ends at once with a success and no events, which the manager settles as Done.
        engine->script = [](RunRequest, EventSender, CancellationToken) -> RunTask {
            co_return agent_types::RunOutcome{};
        };
        runs = std::make_shared<run_manager::RunManager>(runtime.executor(), engine);
        manager = BgAgentManager::create(runtime.executor(), runs, host, storage, trust, notices, settings);
    }
    void TearDown() override {
        // Runs still going when the run time stops would drop their results unchecked.
        EXPECT_TRUE(eventually([&] { return !manager->any_active() && engine_idle(); }));
        // The manager is closed first because it was built on the run manager and launches its
        // runs there.
        runtime.block_on(manager->close());
        runtime.block_on(runs->close());
        std::filesystem::remove_all(project);
    }

    RunRequest request() {
        RunRequest r;
        r.run_id = Uuid::v4();
        r.conversation_id = Uuid::v4();
        r.mode = agent_types::RunMode::Agent;
        r.prompt = "do the job";
        r.workspace_root = project;
        // The spaces are there to be trimmed: a test expects the record to say "model-x".
        r.model.model = " model-x ";
        return r;
    }
    mivo::Result<BgAgentRecord, BgError> start(std::optional<Uuid> parent = std::nullopt, std::string title = "job") {
        return runtime.block_on(manager->start(request(), std::move(title), std::nullopt, std::nullopt, BgOrigin::Agent,
                                               parent, parent.has_value()));
    }
    // For tests in which a refusal is not expected. A refusal fails the test but returns an empty
    // record, so the error is not dereferenced as a value.
    BgAgentRecord started(std::optional<Uuid> parent = std::nullopt, std::string title = "job") {
        auto r = start(parent, std::move(title));
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? *r : BgAgentRecord{};
    }
    // Waits on what the test is about, with a limit only a hung test reaches.
    template <class F>
    bool eventually(F condition) {
        // The condition is tried before the clock is read, so it runs at least once. It runs on
        // the test's thread and may be called many times, which matters when it takes something
        // away, as a call to take does.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool engine_idle() {
        // Every launched run has left the run manager once no conversation is still active.
        for (const auto& r : manager->list())
            if (runtime.block_on(runs->active_run(r.conversation_id))) return false;
        return true;
    }
    // An id the manager does not know reads as Queued, so a wait for a final state goes on instead
    // of ending early.
    BgAgentState state_of(const Uuid& id) {
        auto r = manager->get(id);
        return r ? r->state : BgAgentState::Queued;
    }
    bool ends(const Uuid& id, BgAgentState want) {
        return eventually([&] { return state_of(id) == want && manager->list().size() > 0 && !launched(id); });
    }
    bool launched(const Uuid& id) {
        // Released once the agent is final and its slot is free; any_active covers the rest.
        auto r = manager->get(id);
        return r && is_active(r->state);
    }

    // Declared first so that it is destroyed last: members go in reverse order, and both managers
    // were built on its executor.
    platform::runtime::Runtime runtime{platform::runtime::RuntimeSettings{4, 1}};
    std::filesystem::path project;
    std::shared_ptr<agent_sandbox::TrustStore> trust = std::make_shared<agent_sandbox::TrustStore>();
    std::shared_ptr<ScriptEngine> engine = std::make_shared<ScriptEngine>();
    std::shared_ptr<run_manager::RunManager> runs;
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<subagent_bg::NoticeBook> notices = std::make_shared<subagent_bg::NoticeBook>();
    // Handed over when a manager is created, so a test that needs other values changes them and
    // then creates its manager anew.
    ManagerSettings settings;
    std::shared_ptr<BgAgentManager> manager;
};

}  // namespace agent_core::bg_agent::testing

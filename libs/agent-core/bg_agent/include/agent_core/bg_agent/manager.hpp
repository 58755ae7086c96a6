#pragma once
// BgAgentManager: every background agent of the process. It checks and accepts new agents,
// queues them, launches at most max_parallel at a time through the run manager's ordinary
// run path, keeps one record per agent in memory, stores every record through BgStorage,
// reports changes, run events and outcomes through BgHost, owes each agent's parent run one
// notice, stops and forgets agents on request, and at start-up marks agents that a previous
// process left unfinished as interrupted (they are never resumed).
//
// Locking: one plain mutex over the Book, held for map work only, never across a wait; every
// wait sits between two lock sections. A start reserves its id and its place in the parent's
// count under the first lock, so parallel starts never pass the limit of 4 per run, and
// recover leaves reserved and held ids alone. A stop asked before the agent's run registered
// is seen again by the follow task at the run's first event, which cancels the run.
//
// Made once by the host (create); launch and follow tasks run in the manager's task group,
// which close() ends at shutdown (their records stay as last stored, so the next start marks
// them interrupted).

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_core/bg_agent/record.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_core/subagent_bg/notices.hpp"
#include "agent_core/subagent_bg/status_tool.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_types/events.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task_group.hpp"

namespace agent_core::bg_agent {

using agent_types::AgentEvent;
using agent_types::RunLimits;
using agent_types::RunRequest;

// Keeps records across restarts. Each answer is success or the store's error text.
class BgStorage {
public:
    virtual ~BgStorage() = default;
    virtual boost::asio::awaitable<mivo::Result<void, std::string>> save(BgAgentRecord record) = 0;
    // Oldest first (created_at, then id); unreadable rows are skipped.
    virtual boost::asio::awaitable<mivo::Result<std::vector<BgAgentRecord>, std::string>> load_all() = 0;
    virtual boost::asio::awaitable<mivo::Result<void, std::string>> delete_agent(Uuid id) = 0;
};

enum class BgAlert : std::uint8_t { Done = 0, NeedsYou = 1, HitLimit = 2 };

// What background runs produce; nothing here fails towards the manager.
class BgHost {
public:
    virtual ~BgHost() = default;
    virtual void run_begin(const Uuid& run_id, const Uuid& conversation_id) = 0;
    virtual void run_event(const Uuid& run_id, const AgentEvent& event) = 0;
    virtual void run_end(const Uuid& run_id) = 0;
    virtual void changed(const BgAgentRecord& record) = 0;
    virtual void notify(BgAlert kind, const BgAgentRecord& record) = 0;
};

struct BgError {
    enum class Kind : std::uint8_t { ProjectNotTrusted, NoProject, NestedAgent, TooManyFromRun, NotFound, WrongState, Storage };
    Kind kind;
    std::uint32_t count = 0;  // TooManyFromRun
    std::string text;         // WrongState: the state word; Storage: the store's text

    static BgError of(Kind kind) { return {kind, 0, {}}; }
    std::string display() const;
    std::string_view code() const;
    bool operator==(const BgError&) const = default;
};

inline constexpr RunLimits kDefaultLimits{2000000, 60, std::nullopt};

struct ManagerSettings {
    // Counter changes reach the user interface at most this often per agent.
    std::chrono::steady_clock::duration report_interval = std::chrono::seconds(1);
    std::size_t max_parallel = 5;
};

class BgAgentManager final : public subagent_bg::BgAgents, public std::enable_shared_from_this<BgAgentManager> {
private:
    struct Private {};

public:
    static constexpr std::size_t kRunQueueCapacity = 100;
    static constexpr std::size_t kMostPerRun = 4;

    static std::shared_ptr<BgAgentManager> create(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<run_manager::RunManager> runs,
                                                  std::shared_ptr<BgHost> host, std::shared_ptr<BgStorage> storage,
                                                  std::shared_ptr<agent_sandbox::TrustStore> trust,
                                                  std::shared_ptr<subagent_bg::NoticeBook> notices,
                                                  ManagerSettings settings = {});
    BgAgentManager(Private, boost::asio::any_io_executor executor, std::shared_ptr<run_manager::RunManager> runs,
                   std::shared_ptr<BgHost> host, std::shared_ptr<BgStorage> storage,
                   std::shared_ptr<agent_sandbox::TrustStore> trust, std::shared_ptr<subagent_bg::NoticeBook> notices,
                   ManagerSettings settings);
    ~BgAgentManager() override;

    boost::asio::awaitable<mivo::Result<BgAgentRecord, BgError>> start(RunRequest request, std::string title,
                                                                       std::optional<std::string> context,
                                                                       std::optional<RunLimits> limits, BgOrigin origin,
                                                                       std::optional<Uuid> parent_run_id, bool notice);
    boost::asio::awaitable<mivo::Result<void, BgError>> stop(Uuid id);
    boost::asio::awaitable<mivo::Result<void, BgError>> forget(Uuid id);
    // 0 gives 1, above 8 gives 8; then launches what the new limit leaves room for.
    void set_max_parallel(std::size_t n);
    std::size_t max_parallel() const { return max_parallel_.load(); }
    // Once, at start-up: the ids it marked interrupted.
    boost::asio::awaitable<std::vector<Uuid>> recover();
    // Copies, oldest first (ties by id); with a folder only its agents (compared by path
    // component, so repeated or trailing separators do not matter).
    std::vector<BgAgentRecord> list(const std::optional<std::filesystem::path>& project_root = std::nullopt) const;
    std::optional<BgAgentRecord> get(const Uuid& id) const;
    bool any_active() const;

    // Ends the launch and follow tasks (shutdown).
    boost::asio::awaitable<void> close();

    // For the runs' tools.
    std::shared_ptr<subagent_bg::NoticeBook> notices() const override { return notices_; }
    std::vector<subagent_bg::AgentStatus> agents_of_run(const Uuid& run_id) const override;

private:
    using Change = std::function<void(BgAgentRecord&)>;
    struct Reservation {
        std::optional<Uuid> parent_run_id;
        BgOrigin origin;
    };
    struct Book {
        std::deque<Uuid> queue;
        std::map<Uuid, BgAgentRecord> records;
        std::map<Uuid, RunRequest> requests;
        std::set<Uuid> launched;
        std::set<Uuid> stop_asked;
        std::set<Uuid> notice_owed;
        std::map<Uuid, Reservation> reserved;  // started, not yet saved
    };
    struct Updated {
        BgAgentRecord record;
        bool moved = false;
    };

    void pump();
    std::optional<Updated> update(const Uuid& id, const Change& change);
    boost::asio::awaitable<void> persist(BgAgentRecord record);
    boost::asio::awaitable<void> publish(BgAgentRecord record);
    boost::asio::awaitable<void> finish(Uuid id, Change change);
    void tell_parent(const BgAgentRecord& record);
    void release(const Uuid& id);
    bool stop_was_asked(const Uuid& id) const;
    // The program is ending: close() has begun.
    bool closing() const;

    boost::asio::awaitable<void> launch(Uuid id);
    boost::asio::awaitable<run_manager::RunResult> run(RunRequest request, Uuid id);
    boost::asio::awaitable<void> follow(platform::runtime::Channel<AgentEvent> events, platform::runtime::Channel<int> done,
                                        Uuid run_id, Uuid conversation_id, Uuid id);

    std::shared_ptr<run_manager::RunManager> runs_;
    std::shared_ptr<BgHost> host_;
    std::shared_ptr<BgStorage> storage_;
    std::shared_ptr<agent_sandbox::TrustStore> trust_;
    std::shared_ptr<subagent_bg::NoticeBook> notices_;
    ManagerSettings settings_;
    std::atomic<std::size_t> max_parallel_;
    mutable std::mutex mutex_;
    Book book_;
    platform::runtime::TaskGroup tasks_;
};

// The final state of an agent whose run ended with `result`: stopped, a limit, an error the
// run reported, else by the result.
std::function<void(BgAgentRecord&)> settle(const run_manager::RunResult& result, bool stop_asked);

}  // namespace agent_core::bg_agent

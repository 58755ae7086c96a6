#pragma once
// The process host the host state installs for the agents' terminal tools: it carries every
// operation out through PtyProcessHost and adds the lifecycle of each process an agent
// starts. A start is announced, a watch follows the process to its end and announces that
// (status, exit code, end time, the last lines of output), and a close is announced too.
// Announcements go to a LifecycleSink; HostLifecycleSink broadcasts them to the user
// interface, turns them into the starting run's events and tells the desktop when a process
// has ended.
//
// The set of live processes (started here, end not yet seen) tells the host that work is
// still running. Watches are detached tasks on the given executor; they wait on the
// session's event queue, never poll, and hold no lock while waiting.

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/any_io_executor.hpp>

#include "agent_host/events/event_sink.hpp"
#include "agent_host/journal/run_journal.hpp"
#include "agent_tools/pty_process_host.hpp"
#include "agent_types/terminal.hpp"

namespace agent_host {

class LifecycleSink {
public:
    virtual ~LifecycleSink() = default;
    virtual void emit(agent_types::TerminalLifecycle record) = 0;
};

// "terminal://lifecycle" for every record; "process_started" / "process_exited" on
// "agent://app" for a run's terminal (numbered by the journal while the run is running);
// `on_run_finished` after every exited record.
class HostLifecycleSink final : public LifecycleSink {
public:
    HostLifecycleSink(std::shared_ptr<EventSink> events, std::shared_ptr<journal::RunJournal> journal,
                      std::function<void()> on_run_finished);
    void emit(agent_types::TerminalLifecycle record) override;

private:
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<journal::RunJournal> journal_;
    std::function<void()> on_run_finished_;
};

class EventingProcessHost final : public agent_tools::ProcessHost {
public:
    // `pty` must outlive the host and its watches.
    EventingProcessHost(boost::asio::any_io_executor executor, agent_sandbox::PtyManager& pty,
                        std::shared_ptr<const agent_tools::WorkspaceIdOf> workspace_id_of,
                        std::shared_ptr<LifecycleSink> sink, agent_tools::PtyProcessHostSettings settings = {});

    agent_tools::ProcessResult<agent_tools::ProcessInfo> start(agent_tools::ProcessScope scope,
                                                               agent_tools::ProcessStartSpec spec) override;
    agent_tools::ProcessResult<agent_tools::ProcessInfo> info(agent_tools::ProcessScope scope, std::string id) override;
    agent_tools::ProcessResult<std::vector<agent_tools::ProcessInfo>> list(agent_tools::ProcessScope scope) override;
    agent_tools::ProcessResult<agent_tools::ProcessOutput> output(agent_tools::ProcessScope scope, std::string id,
                                                                  agent_tools::OutputRequest request) override;
    agent_tools::ProcessResult<void> write(agent_tools::ProcessScope scope, std::string id, std::string bytes) override;
    agent_tools::ProcessResult<agent_tools::ProcessInfo> stop(agent_tools::ProcessScope scope, std::string id) override;
    agent_tools::ProcessResult<void> close(agent_tools::ProcessScope scope, std::string id) override;
    bool guarantees_tree_kill() const override { return true; }

    // Processes started here whose end has not been seen yet.
    std::size_t live_count() const;

    struct Live {
        mutable std::mutex mutex;
        std::set<platform::crypto::Uuid> ids;
    };

private:
    platform::crypto::Uuid workspace_id(const agent_tools::ProcessScope& scope) const;

    boost::asio::any_io_executor executor_;
    agent_sandbox::PtyManager& pty_;
    agent_tools::PtyProcessHost inner_;
    std::shared_ptr<const agent_tools::WorkspaceIdOf> workspace_id_of_;
    std::shared_ptr<LifecycleSink> sink_;
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

// Follows one started process to its end (a session that ended before this attached hands
// its end at once), takes it off `live` and announces the exited record.
boost::asio::awaitable<void> watch(agent_sandbox::PtyManager& pty, std::shared_ptr<EventingProcessHost::Live> live,
                                   std::shared_ptr<LifecycleSink> sink, platform::crypto::Uuid id,
                                   agent_types::TerminalLifecycle record);

agent_types::TerminalLifecycle lifecycle_of(agent_types::LifecyclePhase phase, const agent_tools::ProcessInfo& info,
                                            const agent_tools::ProcessScope& scope,
                                            const platform::crypto::Uuid& workspace_id, bool in_panel);

// The last lines of an ended process for display: control sequences removed, decoded,
// trailing white space dropped, at most the last 4096 bytes (from a character boundary),
// no U+FFFD at its start; nothing when nothing is left.
std::optional<std::string> tail_of(std::string_view bytes);

}  // namespace agent_host

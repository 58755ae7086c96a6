#pragma once
// The ProcessHost on the shared terminal manager: every agent process is an ordinary
// terminal session owned by the agent run, 120 x 30, in the same table as the user's own
// terminals. Adds scoping of ids to the calling workspace, a default label, an output read
// that waits (for new output, a pattern or the end) by polling, and the mapping of terminal
// errors to host errors. Holds no lock across a wait: a long wait costs one task and a timer.

#include <chrono>
#include <functional>
#include <memory>

#include "agent_sandbox/pty_manager.hpp"
#include "agent_tools/process_host.hpp"

namespace agent_tools {

// The workspace id the terminal manager keeps a folder's sessions under.
using WorkspaceIdOf = std::function<platform::crypto::Uuid(std::string_view root)>;

struct PtyProcessHostSettings {
    std::chrono::milliseconds poll_interval{50};
    std::chrono::milliseconds max_wait{30'000};
};

inline constexpr std::size_t kDefaultTailBytes = 8192;
inline constexpr std::size_t kMaxTailBytes = 1024 * 1024;
inline constexpr std::size_t kPatternWindowBytes = 256 * 1024;

class PtyProcessHost final : public ProcessHost {
public:
    // `manager` must outlive the host.
    PtyProcessHost(agent_sandbox::PtyManager& manager, std::shared_ptr<const WorkspaceIdOf> workspace_id_of,
                   PtyProcessHostSettings settings = {});

    ProcessResult<ProcessInfo> start(ProcessScope scope, ProcessStartSpec spec) override;
    ProcessResult<ProcessInfo> info(ProcessScope scope, std::string id) override;
    ProcessResult<std::vector<ProcessInfo>> list(ProcessScope scope) override;
    ProcessResult<ProcessOutput> output(ProcessScope scope, std::string id, OutputRequest request) override;
    ProcessResult<void> write(ProcessScope scope, std::string id, std::string bytes) override;
    ProcessResult<ProcessInfo> stop(ProcessScope scope, std::string id) override;
    ProcessResult<void> close(ProcessScope scope, std::string id) override;
    bool guarantees_tree_kill() const override { return true; }

    platform::crypto::Uuid effective_workspace_id(const ProcessScope& scope) const;

private:
    ProcessResult<agent_sandbox::PtySessionInfo> scoped(std::string_view id, const ProcessScope& scope);

    agent_sandbox::PtyManager& manager_;
    std::shared_ptr<const WorkspaceIdOf> workspace_id_of_;
    PtyProcessHostSettings settings_;
};

ProcessInfo convert(const agent_sandbox::PtySessionInfo& info);
ProcessHostError map_err(const agent_sandbox::PtyError& error);

}  // namespace agent_tools

/*
 * Plays a process host from memory: tests fill in the processes and the next output, call the
 * tools, and then look at the recorded requests. Starting, stopping and closing change the same
 * process list that info and list read, so their effects show in later calls. Nothing is really
 * launched.
 */
#pragma once
// A ProcessHost with scripted processes that records what the tools asked for.

#include <mutex>
#include <vector>

#include "agent_tools/process_host.hpp"

namespace agent_tools::testing {

class FakeProcessHost final : public ProcessHost {
public:
    std::vector<ProcessInfo> processes;
    ProcessOutput next_output;
    std::optional<ProcessHostError> fail_output;
    bool tree_kill = true;

    std::vector<ProcessStartSpec> starts;
    std::vector<OutputRequest> output_requests;
    std::vector<std::string> writes;
    std::vector<std::string> closed;

    ProcessResult<ProcessInfo> start(ProcessScope scope, ProcessStartSpec spec) override {
        ProcessInfo info;
        // The list size is padded with zeros to twelve digits: with two processes present the id
        // ends in 000000000002 and started_at is 1002.
        info.id = "00000000-0000-7000-8000-" + std::string(12 - std::to_string(processes.size()).size(), '0') +
                  std::to_string(processes.size());
        info.label = spec.label.value_or(spec.command);
        info.command = spec.command;
        info.run_id = scope.run_id;
        info.started_at = static_cast<std::int64_t>(1000 + processes.size());
        // The spec is moved away only here, after the label and command have been copied from it.
        starts.push_back(std::move(spec));
        processes.push_back(info);
        co_return info;
    }
    ProcessResult<ProcessInfo> info(ProcessScope, std::string id) override {
        for (const ProcessInfo& p : processes)
            if (p.id == id)
                co_return p;
        co_return mivo::fail(ProcessHostError{ProcessHostError::Kind::NotFound, {}});
    }
    ProcessResult<std::vector<ProcessInfo>> list(ProcessScope) override { co_return processes; }
    ProcessResult<ProcessOutput> output(ProcessScope, std::string, OutputRequest request) override {
        // The request is recorded before the scripted failure is checked, so a test can inspect it
        // in both cases. The process id plays no part, so any id gets the same answer.
        output_requests.push_back(std::move(request));
        if (fail_output)
            co_return mivo::fail(*fail_output);
        co_return next_output;
    }
    ProcessResult<void> write(ProcessScope, std::string, std::string bytes) override {
        writes.push_back(std::move(bytes));
        co_return mivo::Result<void, ProcessHostError>{};
    }
    // Marks the process as killed and then looks it up through info(), which returns the changed
    // entry or NotFound for an unknown id.
    ProcessResult<ProcessInfo> stop(ProcessScope scope, std::string id) override {
        for (ProcessInfo& p : processes)
            if (p.id == id)
                p.status = {ProcessStatus::Kind::Killed, std::nullopt};
        co_return co_await info(std::move(scope), std::move(id));
    }
    ProcessResult<void> close(ProcessScope, std::string id) override {
        // Recorded even when no process has this id, and the call succeeds either way.
        closed.push_back(id);
        std::erase_if(processes, [&](const ProcessInfo& p) { return p.id == id; });
        co_return mivo::Result<void, ProcessHostError>{};
    }
    bool guarantees_tree_kill() const override { return tree_kill; }
};

// Builds an entry for seeding the list, with a fixed label and the command left at its default.
inline ProcessInfo process(std::string id, std::optional<std::string> run_id, ProcessStatus status,
                           std::int64_t started_at) {
    ProcessInfo info;
    info.id = std::move(id);
    info.label = "p";
    info.run_id = std::move(run_id);
    info.status = status;
    info.started_at = started_at;
    return info;
}

}  // namespace agent_tools::testing

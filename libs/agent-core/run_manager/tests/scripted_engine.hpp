/*
 * Lets a test decide what a run does. The test passes in callables; run_stream hands one of them
 * the request, event sender and cancellation token and returns its task, and requests() shows what
 * arrived. One mutex guards the call counter and the recorded requests, while the script list
 * stays unchanged after construction and is read without it.
 */
#pragma once
// A scripted engine for run manager tests: each run_stream call runs the next script in
// order (the last one repeats), and every request is recorded.

#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "platform/runtime/race.hpp"

namespace agent_core::run_manager::testing {

using engine::EventSender;
using engine::RunResult;
using engine::RunTask;
using platform::runtime::CancellationToken;

using Script = std::function<RunTask(agent_types::RunRequest, EventSender, CancellationToken)>;

class ScriptedEngine final : public engine::AgentEngine {
public:
    // At least one script is required, because run_stream clamps its index to the last one.
    explicit ScriptedEngine(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}

    RunTask run_stream(agent_types::RunRequest request, EventSender events, CancellationToken cancel) override {
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            // Stored as a copy, since the request itself is moved into the script below.
            requests_.push_back(request);
            // With two scripts, successive calls get indexes 0, 1, 1. The lock ends before the
            // script starts, so a script may call requests() itself.
            index = std::min(calls_++, scripts_.size() - 1);
        }
        return scripts_[index](std::move(request), std::move(events), std::move(cancel));
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return {}; }
    boost::asio::awaitable<std::optional<context_snapshot::ContextPreview>> context_preview(
        const agent_types::RunRequest&) override {
        co_return std::nullopt;
    }
    engine::EngineFlags capabilities() const override { return {true, false, false}; }

    std::vector<agent_types::RunRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::vector<Script> scripts_;
    mutable std::mutex mutex_;
    std::size_t calls_ = 0;
    std::vector<agent_types::RunRequest> requests_;
};

// Waits until `token` is cancelled.
inline boost::asio::awaitable<void> until_cancelled(const CancellationToken& token) {
    (co_await platform::runtime::sleep_for(std::chrono::hours(24 * 365), token)).ignore();
}

}  // namespace agent_core::run_manager::testing

#pragma once
// ProcessHostSlot: where the host puts the process host (the agents' way to terminals) once it
// exists; the run's tool registry and the Codex engine take it from there. Copies share one
// slot. Any thread; the lock is held only to copy or replace the reference.

#include <memory>
#include <mutex>
#include <utility>

namespace agent_tools {
class ProcessHost;
}

namespace agent_core::engine {

class ProcessHostSlot {
public:
    ProcessHostSlot() : state_(std::make_shared<State>()) {}

    // A new reference to the host in the slot, or null while it is empty. A later set() does
    // not take back a host a caller already holds.
    std::shared_ptr<agent_tools::ProcessHost> get() const {
        std::lock_guard lock(state_->mutex);
        return state_->host;
    }
    void set(std::shared_ptr<agent_tools::ProcessHost> host) {
        std::shared_ptr<agent_tools::ProcessHost> old;
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->host, std::move(host));
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<agent_tools::ProcessHost> host;
    };
    std::shared_ptr<State> state_;
};

}  // namespace agent_core::engine

#pragma once
// The built-in engine's slot for the background-agent manager: the host makes it empty, fills
// it before every run, and each run copies the manager out at its start (a run keeps the copy
// it took). Copies share one cell; its lock is held only to copy or replace the handle.

#include <memory>
#include <mutex>
#include <utility>

#include "agent_core/subagent_bg/status_tool.hpp"

namespace agent_core::subagent_bg {

class BgAgentSlot {
public:
    BgAgentSlot() : state_(std::make_shared<State>()) {}
    std::shared_ptr<BgAgents> get() const {
        std::lock_guard lock(state_->mutex);
        return state_->manager;
    }
    void set(std::shared_ptr<BgAgents> manager) {
        std::shared_ptr<BgAgents> old;  // released after the lock
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->manager, std::move(manager));
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<BgAgents> manager;
    };
    std::shared_ptr<State> state_;
};

}  // namespace agent_core::subagent_bg

#pragma once
// The approvals of project and plugin hooks files, kept in the store's hook_trust table, as the
// hooks manager asks for them; and the one hooks manager every run of every engine shares.

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/hooks/hook_runner.hpp"
#include "agent_store/actor.hpp"

namespace agent_host::hooks {

class StoreHookTrust final : public agent_core::hooks::HookTrust {
public:
    explicit StoreHookTrust(agent_store::StoreActorHandle store) : store_(std::move(store)) {}
    // The fingerprint the file was approved at; none without a well-formed row or when the
    // store fails (the file then counts as not approved).
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path file) override;

private:
    agent_store::StoreActorHandle store_;
};

// `blocking`: the pool the hooks files are read on (the run time's blocking pool).
std::shared_ptr<const agent_core::hooks::HooksManager> build_manager(agent_store::StoreActorHandle store,
                                                                     boost::asio::thread_pool* blocking = nullptr);

}  // namespace agent_host::hooks

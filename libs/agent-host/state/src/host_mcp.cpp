// The host's MCP views, the listing and the change link.
#include "agent_host/state/host_state.hpp"

#include "platform/runtime/runtime.hpp"

namespace agent_host {

using agent_mcp::McpServerConfig;
using agent_sandbox::PathGuard;

// A view joins the server's config, the trust in its record and the manager, and is built anew on
// each call.
boost::asio::awaitable<HostResult<mcp::McpServerView>> HostState::mcp_view_by_id(std::string server_id,
                                                                                 std::optional<PathGuard> project) const {
    auto config = co_await mcp_source_->find(std::move(server_id), std::move(project));
    if (!config) co_return std::unexpected(HostError::not_found("That MCP server no longer exists."));
    auto record = co_await mcp_source_->record(std::move(*config));
    co_return mcp::view_of(record.server.config(), record.trust, *mcp_manager_);
}

// Stored servers come first, then the project's. Nothing is merged here: an id present in both
// sources gives two entries.
boost::asio::awaitable<std::vector<McpServerConfig>> HostState::mcp_all_configs(std::optional<PathGuard> project) const {
    auto configs = co_await mcp_source_->stored_configs();
    auto listed = co_await mcp_source_->project_configs(std::move(project));
    for (auto& config : listed) configs.push_back(std::move(config));
    co_return configs;
}

boost::asio::awaitable<std::vector<mcp::McpServerView>> HostState::mcp_servers_list(
    std::optional<std::string> project_root) const {
    auto guard = workspace_.guard_for(project_root);
    auto configs = co_await mcp_all_configs(std::move(guard));
    auto records = co_await mcp_source_->records(std::move(configs));
    std::vector<mcp::McpServerView> views;
    views.reserve(records.size());
    for (const auto& record : records) views.push_back(mcp::view_of(record.server.config(), record.trust, *mcp_manager_));
    co_return views;
}

// Call it on a host already owned by a shared_ptr: before that, weak_from_this() is empty and each
// change would be dropped.
void HostState::forward_mcp_changes(boost::asio::any_io_executor executor) {
    // Weak because the host owns the manager that is given this listener: a strong pointer kept
    // there would close a cycle and the host would never be destroyed.
    std::weak_ptr<const HostState> weak = weak_from_this();
    auto listener = std::make_shared<const agent_mcp::McpListener>([weak, executor](const std::string& server_id) {
        // Only a spawn here: the manager calls this on whatever thread changed a status.
        auto task = [weak, server_id]() -> boost::asio::awaitable<void> {
            // The lock keeps the host alive until this task ends, across its awaits; a host
            // already gone drops the change.
            auto host = weak.lock();
            if (!host) co_return;
            auto guard = host->workspace_.guard_for(std::nullopt);
            // Looked up by id when the task runs, not when the status changed: the event carries
            // the view as of now, so two quick changes may send the same view twice.
            auto config = co_await host->mcp_source_->find(server_id, std::move(guard));
            if (!config) co_return;  // removed meanwhile: nothing to show
            auto record = co_await host->mcp_source_->record(std::move(*config));
            host->emit("mcp://changed", mcp::to_event(mcp::view_of(record.server.config(), record.trust, *host->mcp_manager_)));
        };
        platform::runtime::spawn(executor, std::move(task), "mcp change");
    });
    mcp_manager_->subscribe(std::move(listener));
}

}  // namespace agent_host

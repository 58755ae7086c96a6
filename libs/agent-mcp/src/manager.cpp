/*
 * Keeps the latest status of each server and tells listeners when one changes. set_status() and
 * forget() update the map under its mutex, release it and then call notify() with the server's id;
 * listeners fetch the details through status_of(). The listener list has its own mutex, and the
 * two are not held together.
 */
#include "agent_mcp/manager.hpp"

#include <fmt/format.h>

#include "agent_mcp/cleaning.hpp"

namespace agent_mcp {

std::string_view to_string(ServerState state) {
    switch (state) {
    case ServerState::Disconnected: return "disconnected";
    case ServerState::Connecting: return "connecting";
    case ServerState::Connected: return "connected";
    case ServerState::Error: return "error";
    }
    return "disconnected";
}

ToolBrief brief_of(std::string_view name, std::string_view description) {
    return ToolBrief{tool::clean_text(name, tool::kBriefNameLimit), tool::clean_text(description, tool::kDescriptionLimit)};
}

std::shared_ptr<McpManager> McpManager::with_options(std::shared_ptr<McpConfigSource> source, McpOptions options,
                                                     ManagerLimits limits) {
    return std::shared_ptr<McpManager>(new McpManager(std::move(source), options, limits));
}

McpManager::McpManager(std::shared_ptr<McpConfigSource> source, McpOptions options, ManagerLimits limits)
    : source_(std::move(source)), options_(options), limits_(limits) {}

void McpManager::subscribe(std::shared_ptr<const McpListener> listener) {
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.push_back(std::move(listener));
}

void McpManager::notify(const std::string& server_id) {
    std::vector<std::shared_ptr<const McpListener>> listeners;
    {
        std::lock_guard lock(subscribers_mutex_);
        // Listeners are called from a copy with no lock held, so one may call subscribe() or
        // status_of() without a deadlock. A listener added during this round is first called in
        // the next.
        listeners = subscribers_;
    }
    for (const auto& listener : listeners)
        if (listener && *listener) (*listener)(server_id);
}

void McpManager::set_status(const std::string& server_id, ServerStatus status) {
    {
        std::lock_guard lock(statuses_mutex_);
        statuses_[server_id] = std::move(status);
    }
    // Comes after the map is updated and unlocked, so a listener that asks for the status finds
    // the new one or a later one.
    notify(server_id);
}

void McpManager::forget(const std::string& server_id) {
    {
        std::lock_guard lock(statuses_mutex_);
        statuses_.erase(server_id);
    }
    notify(server_id);
}

// Returns a copy made under the lock; an id that is unknown or forgotten gives a default
// ServerStatus, not an error.
ServerStatus McpManager::status_of(const std::string& server_id) const {
    std::lock_guard lock(statuses_mutex_);
    auto it = statuses_.find(server_id);
    return it == statuses_.end() ? ServerStatus{} : it->second;
}

void McpManager::fail(const ServerRecord& record, const McpError& error, McpRunSet& run) {
    // Redacted once, before the text goes to both the status and the notice, as an error may
    // repeat a configured secret.
    const std::string text = record.server.redact(error.display());
    set_status(record.server.config().id, ServerStatus{{}, text, ServerState::Error});
    run.notices.push_back(fmt::format("MCP server {} could not be reached: {}",
                                      tool::clean_text(record.server.config().name, tool::kServerNameLimit), text));
}

}  // namespace agent_mcp

/*
 * Wires the store-backed source to a new manager with fixed limits and returns both.
 */
#include "agent_host/mcp/build.hpp"

namespace agent_host::mcp {

McpParts build_manager(agent_store::StoreActorHandle store, boost::asio::thread_pool& blocking) {
    auto source = std::make_shared<StoreMcpSource>(std::move(store), blocking);
    agent_mcp::McpOptions options;
    options.stderr_cap = 16'384;
    options.connect_timeout = std::chrono::seconds(20);
    options.list_timeout = std::chrono::seconds(60);
    options.call_timeout = std::chrono::seconds(60);
    // Passes a copy of the pointer, because the next line still moves source into the result.
    auto manager = agent_mcp::McpManager::with_options(source, options);
    return McpParts{std::move(manager), std::move(source)};
}

}  // namespace agent_host::mcp

#pragma once
// The one MCP manager of the program, over the host's store-backed configuration source.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "agent_host/mcp/store_source.hpp"
#include "agent_mcp/manager.hpp"

namespace agent_host::mcp {

struct McpParts {
    std::shared_ptr<agent_mcp::McpManager> manager;
    std::shared_ptr<StoreMcpSource> source;
};

// Output cap 16,384 bytes; connect 20 s, listing 60 s, calls 60 s.
McpParts build_manager(agent_store::StoreActorHandle store, boost::asio::thread_pool& blocking);

}  // namespace agent_host::mcp

#pragma once
// The desktop's side of plugin marketplaces: the source, browsing, download, install and
// uninstall commands over the marketplace library, the plugin MCP servers kept as store rows,
// and the error mapping every marketplace command shares.
//
// Every change of the plugin registry, the source list or a source's staging folder (here and
// in the organisation plugin commands) runs under one FIFO lock, `plugin_changes()`; reads take
// none. Downloads go over HTTPS to the archive service only: a redirect is followed by hand
// while it stays on the service's origin, and the body is capped as it arrives. Nothing a
// download brings runs: hooks and MCP servers wait for the user's confirmation at install, and
// then for their own approval and trust.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_instructions/marketplace_install.hpp"
#include "agent_instructions/marketplace_sources.hpp"
#include "agent_mcp/config.hpp"
#include "agent_store/actor.hpp"
#include "agent_store/mcp.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/ipc_error.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace desktop::marketplace {

namespace market = agent_instructions::marketplace;

struct DownloadSettings {
    std::string archive_base = "https://codeload.github.com";
    std::optional<std::string> ca_bundle;  // tests trust their own CA
    bool direct = false;                   // no proxy (loopback hosts in tests)
    std::chrono::milliseconds whole_request{90'000};
    std::uint64_t max_bytes = 52'428'800;
    int max_redirects = 5;
};
// The settings every download uses (set before the first command; tests point them elsewhere).
DownloadSettings& download_settings();
// The lock over plugin registry and source list changes, and taking it in a command.
platform::runtime::AsyncMutex& plugin_changes();
boost::asio::awaitable<mivo::Result<platform::runtime::AsyncMutex::Guard, Rejection>> lock_changes();

IpcError market_err(const market::MarketError& error);
IpcError err(std::string_view display);
// The first source with the id; NotFound "That marketplace is not added.".
mivo::Result<market::Source, IpcError> find_source(const agent_instructions::InstructionsEnv& env, std::string_view id);

// The archive's bytes, or the failure as the page sees it.
boost::asio::awaitable<mivo::Result<std::string, IpcError>> download(std::string url, DownloadSettings settings);
// Unpacks into the target's staging folder and registers the source.
mivo::Result<market::Source, IpcError> import_download(const agent_instructions::InstructionsEnv& env,
                                                       const market::GithubTarget& target, std::string_view bytes);

// One plugin MCP server as a validated configuration (secret-looking env names, secretEnvNames
// and every header become secret references).
mivo::Result<agent_mcp::McpServerConfig, IpcError> plugin_mcp_config(std::string_view marketplace, std::string_view slug,
                                                                     const market::PluginMcpServer& server);
agent_store::mcp::EntryMap entries_of(const agent_mcp::ValueMap& values);

using Forget = std::function<void(const std::string& server_id)>;
boost::asio::awaitable<mivo::Result<void, IpcError>> store_plugin_parts(const agent_store::StoreActorHandle& store,
                                                                        Forget forget, std::string marketplace,
                                                                        market::PluginDetail plugin,
                                                                        market::InstallReport report);
boost::asio::awaitable<mivo::Result<void, IpcError>> forget_removed(const agent_store::StoreActorHandle& store,
                                                                    Forget forget, std::vector<std::string> server_ids,
                                                                    std::vector<std::string> hook_files);

void add_marketplace_commands(Dispatcher& dispatcher);
// org_plugins_list, org_plugins_sync, org_plugins_clear.
void add_org_plugin_commands(Dispatcher& dispatcher);

}  // namespace desktop::marketplace

namespace desktop::hooks {
// hooks_list, hooks_read_file, hooks_write_file, hooks_set_trust.
void add_hooks_commands(Dispatcher& dispatcher);
}  // namespace desktop::hooks

// The MCP settings commands: the list of servers, saving one, testing one.
#include "desktop/commands.hpp"

#include "desktop/app_state.hpp"
#include "desktop/mcp.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;

Reply view_reply(const mcp::McpServerView& view) { return agent_host::mcp::to_json(view).dump(); }

awaitable<Reply> mcp_servers_list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    auto views = co_await app.host->mcp_servers_list(std::move(root));
    co_return agent_host::mcp::to_json(views).dump();
}

awaitable<Reply> mcp_server_save(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto input, args.record<mcp::McpServerInput>("config", mcp::read_server_input));
    auto saved = co_await mcp::save_server(app, std::move(input));
    if (!saved.has_value()) co_return mivo::fail(reject(saved.error()));
    co_return view_reply(*saved);
}

awaitable<Reply> mcp_server_test(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    MIVO_CO_TRY(auto allow, args.optional_boolean("allowTest"));
    auto tested = co_await mcp::test_server(app, std::move(id), std::move(root), allow.value_or(false));
    if (!tested.has_value()) co_return mivo::fail(reject(tested.error()));
    co_return view_reply(*tested);
}

}  // namespace

void add_mcp_commands(Dispatcher& d) {
    d.add("mcp_servers_list", mcp_servers_list);
    d.add("mcp_server_save", mcp_server_save);
    d.add("mcp_server_test", mcp_server_test);
}

}  // namespace desktop

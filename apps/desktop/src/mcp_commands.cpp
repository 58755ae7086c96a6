// The MCP settings commands: the list of servers, saving one, testing one.
#include "desktop/commands.hpp"

#include "desktop/app_state.hpp"
#include "desktop/mcp.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;

Reply view_reply(const mcp::McpServerView& view) { return agent_host::mcp::to_json(view).dump(); }

// The project root is optional and goes on as an empty optional when the caller leaves it out.
awaitable<Reply> mcp_servers_list(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    auto views = co_await app.host->mcp_servers_list(std::move(root));
    co_return agent_host::mcp::to_json(views).dump();
}

// A shape error in "config" ends the command before save_server runs. Errors from saving itself
// are turned into a rejection by reject(), as in the other commands that change something.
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
    // A caller that leaves allowTest out gets false, so permission for the test has to be given
    // explicitly.
    auto tested = co_await mcp::test_server(app, std::move(id), std::move(root), allow.value_or(false));
    if (!tested.has_value()) co_return mivo::fail(reject(tested.error()));
    co_return view_reply(*tested);
}

using Overrides = std::map<std::string, std::string>;

// Checks only that the value is an object whose members are all texts. One member of another type
// fails the whole map. Whether a text is allow, ask or deny is checked later, in mcp::set_trust.
mivo::Result<Overrides, std::string> read_overrides(const nlohmann::json& value) {
    if (!value.is_object()) return mivo::fail(std::string("expected an object of texts"));
    Overrides out;
    for (const auto& [tool, v] : value.items()) {
        if (!v.is_string()) return mivo::fail(std::string("expected an object of texts"));
        out[tool] = v.get<std::string>();
    }
    return out;
}

awaitable<Reply> mcp_server_set_trust(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto decision, args.text("decision"));
    Overrides overrides;
    // Absent overrides leave the map empty, and set_trust then stores an empty set, which replaces
    // any overrides saved earlier.
    if (args.find("toolOverrides")) {
        MIVO_CO_TRY(overrides, args.record<Overrides>("toolOverrides", read_overrides));
    }
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    // This is the fingerprint of what the user was looking at; set_trust compares it with the
    // current one before it lets the server run.
    MIVO_CO_TRY(auto shown, args.optional_text("fingerprint"));
    auto view = co_await mcp::set_trust(app, std::move(id), std::move(decision), std::move(overrides), std::move(root),
                                        std::move(shown));
    if (!view.has_value()) co_return mivo::fail(reject(view.error()));
    co_return view_reply(*view);
}

awaitable<Reply> mcp_server_set_secret(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto kind, args.text("kind"));
    MIVO_CO_TRY(auto name, args.text("name"));
    // The value must be sent, but it may be an empty text, which mcp::set_secret takes as a
    // request to delete the stored secret.
    MIVO_CO_TRY(auto value, args.text("value"));
    auto view = co_await mcp::set_secret(app, std::move(id), std::move(kind), std::move(name), std::move(value));
    if (!view.has_value()) co_return mivo::fail(reject(view.error()));
    co_return view_reply(*view);
}

awaitable<Reply> mcp_server_remove(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto root, args.optional_text("projectRoot"));
    auto removed = co_await mcp::remove_server(app, std::move(id), std::move(root));
    if (!removed.has_value()) co_return mivo::fail(reject(removed.error()));
    // A removed server has no view to return, so success is a null reply.
    co_return reply_null();
}

}  // namespace

// The texts are the names callers use to reach the handlers, so changing one breaks its callers
// without a compile error.
void add_mcp_commands(Dispatcher& d) {
    d.add("mcp_server_set_trust", mcp_server_set_trust);
    d.add("mcp_server_set_secret", mcp_server_set_secret);
    d.add("mcp_server_remove", mcp_server_remove);
    d.add("mcp_servers_list", mcp_servers_list);
    d.add("mcp_server_save", mcp_server_save);
    d.add("mcp_server_test", mcp_server_test);
}

}  // namespace desktop

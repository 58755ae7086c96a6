// The marketplace commands: sources, browsing, GitHub downloads, install and uninstall.
#include "agent_host/instructions/run_instructions.hpp"
#include "agent_types/record.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/marketplace.hpp"
#include "platform/json/json.hpp"

namespace desktop::marketplace {
namespace {

using boost::asio::awaitable;
using agent_instructions::InstructionsEnv;
namespace sources = market::sources;
using Guard = platform::runtime::AsyncMutex::Guard;

// Built anew for each call, so it reflects the host's current state. Without a root the project
// stays unset, which is how the commands that do not depend on a workspace call it.
InstructionsEnv env_of(const AppState& app, const std::optional<std::string>& root = std::nullopt) {
    std::optional<std::filesystem::path> project;
    if (root) project = std::filesystem::path(*root);
    return agent_host::instructions::rules_env(*app.host->trust(), app.host->org_dir(), project, {});
}

Reply failed(const IpcError& error) { return mivo::fail(reject(error)); }

// The callback captures the manager and not the app reference, so it can be passed by value into
// the storing coroutines.
Forget forget_of(const AppState& app) {
    return [manager = app.host->mcp_manager()](const std::string& id) { manager->forget(id); };
}


// Just the exact text "project" selects the project scope; any other text, also an unknown one,
// falls back to the user scope.
market::InstallScope scope_of(const std::string& text) {
    return text == "project" ? market::InstallScope::Project : market::InstallScope::User;
}

awaitable<Reply> marketplace_sources(AppState& app, const Args&) {
    const InstructionsEnv env = env_of(app);
    auto list = sources::load(env);
    platform::json::JsonWriter out;
    out.begin_array();
    // A list that cannot be loaded is answered as an empty array, not as an error. A single source
    // that cannot be read still gets its row, with a count of 0 and the error text, so one broken
    // folder does not hide the others.
    for (const market::Source& source : list.has_value() ? *list : std::vector<market::Source>{}) {
        std::uint64_t count = 0;
        std::optional<std::string> error;
        auto dir = sources::source_dir(env, source);
        if (!dir.has_value()) {
            error = market::message(dir.error());
        } else if (auto listing = sources::read_source(*dir); listing.has_value()) {
            count = listing->plugins.size();
        } else {
            error = market::message(listing.error());
        }
        // The source flattened, then its count and error.
        std::string row = source.body();
        // Joins two JSON objects as text. A body {"id":"a"} loses its closing brace, the tail
        // {"pluginCount":2,"error":null} loses its opening one, and with a comma between them the
        // row is {"id":"a","pluginCount":2,"error":null}. This relies on body() being an object
        // with at least one field and nothing after its brace.
        row.pop_back();
        platform::json::JsonWriter tail;
        tail.begin_object().field("pluginCount", count).key("error");
        if (error)
            tail.string(*error);
        else
            tail.null();
        tail.end_object();
        out.raw(row + "," + tail.str().substr(1));
    }
    out.end_array();
    co_return out.take();
}

awaitable<Reply> marketplace_add_disk(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto path, args.text("path"));
    // The argument is read before waiting, so a bad call fails without queueing for the lock. The
    // guard is a named local and so is held until the coroutine returns, which covers the change
    // to the source list.
    MIVO_CO_TRY(const Guard guard, co_await lock_changes());
    auto added = sources::add_disk_source(env_of(app), path);
    if (!added.has_value()) co_return failed(market_err(added.error()));
    co_return added->source.body();
}

awaitable<Reply> marketplace_create(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto name, args.text("name"));
    MIVO_CO_TRY(const Guard guard, co_await lock_changes());
    auto created = sources::create_marketplace(env_of(app), name);
    if (!created.has_value()) co_return failed(market_err(created.error()));
    co_return created->body();
}

awaitable<Reply> marketplace_remove(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("sourceId"));
    MIVO_CO_TRY(const Guard guard, co_await lock_changes());
    auto removed = sources::remove_source(env_of(app), id);
    if (!removed.has_value()) co_return failed(market_err(removed.error()));
    co_return reply_null();
}

// Resolves an id to its source, then to its folder, then reads the plugins there, and stops at the
// first step that fails. The folder is read again on each call, so callers see its present
// content.
mivo::Result<market::SourceListing, IpcError> listing_of(const InstructionsEnv& env, std::string_view id) {
    MIVO_TRY(const market::Source source, find_source(env, id));
    auto dir = sources::source_dir(env, source);
    if (!dir.has_value()) return mivo::fail(market_err(dir.error()));
    auto listing = sources::read_source(*dir);
    if (!listing.has_value()) return mivo::fail(market_err(listing.error()));
    return std::move(listing).value();
}

awaitable<Reply> marketplace_source_plugins(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("sourceId"));
    auto listing = listing_of(env_of(app), id);
    if (!listing.has_value()) co_return failed(listing.error());
    platform::json::JsonWriter out;
    out.begin_object().field("name", listing->name).key("plugins").begin_array();
    // Writes just the summary of each plugin; the full record comes from
    // marketplace_plugin_detail. Names in "unavailable" are passed on as plain strings.
    for (const market::PluginDetail& plugin : listing->plugins) market::write_json(out, plugin.summary());
    out.end_array().key("unavailable").begin_array();
    for (const std::string& name : listing->unavailable) out.string(name);
    out.end_array().end_object();
    co_return out.take();
}

awaitable<Reply> marketplace_plugin_detail(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("sourceId"));
    MIVO_CO_TRY(auto slug, args.text("slug"));
    auto listing = listing_of(env_of(app), id);
    if (!listing.has_value()) co_return failed(listing.error());
    // Reads the whole listing to find one plugin, and the first entry with the slug wins.
    for (const market::PluginDetail& plugin : listing->plugins)
        if (plugin.slug == slug) co_return market::to_json(plugin);
    co_return failed(IpcError::not_found("That plugin is not in this marketplace."));
}

awaitable<Reply> marketplace_installed(AppState& app, const Args&) {
    auto records = market::load_registry(env_of(app));
    // A registry that fails to load looks the same to the caller as one with no plugins.
    co_return market::to_json(records.has_value() ? *records : std::vector<market::InstalledPlugin>{});
}

// Download, then unpack and register under the lock (the staging folder and the list change).
awaitable<Reply> add_github_entry(AppState& app, const std::string& entry) {
    const InstructionsEnv env = env_of(app);
    // One copy serves the whole run, so the archive address built by prepare_github and the origin
    // that fetch() compares redirects with come from the same archive_base. A change to the shared
    // settings during the download has no effect on it.
    const DownloadSettings settings = download_settings();
    market::GithubSettings github;
    github.archive_base = settings.archive_base;
    auto target = sources::prepare_github(env, entry, github);
    if (!target.has_value()) co_return failed(market_err(target.error()));
    // The lock is not held yet, so a slow download does not keep other marketplace changes
    // waiting.
    auto bytes = co_await download(target->archive_url, settings);
    if (!bytes.has_value()) co_return failed(bytes.error());
    MIVO_CO_TRY(const Guard guard, co_await lock_changes());
    auto source = import_download(env, *target, *bytes);
    if (!source.has_value()) co_return failed(source.error());
    co_return source->body();
}

awaitable<Reply> marketplace_add_github(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto input, args.text("input"));
    // The entry is passed by reference into a coroutine; that works because input lives in this
    // frame until the await is over. The same holds for the entry built in marketplace_refresh.
    co_return co_await add_github_entry(app, input);
}

awaitable<Reply> marketplace_refresh(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("sourceId"));
    auto source = find_source(env_of(app), id);
    if (!source.has_value()) co_return failed(source.error());
    // Other kinds have no archive to fetch again, so they are refused before an address is built.
    if (source->kind != market::SourceKind::Github)
        co_return failed(err("Only a GitHub marketplace is downloaded, so only it can be refreshed."));
    // Rebuilds the text a user could have entered: a reference "main" gives the location followed
    // by "/tree/main", and without a reference the location stands alone. Refreshing is then the
    // same path as adding.
    const std::string entry = source->reference ? source->location + "/tree/" + *source->reference : source->location;
    co_return co_await add_github_entry(app, entry);
}

// Passed to args.record as the converter from the JSON argument to the plugin record.
mivo::Result<market::PluginDetail, agent_types::record::ReadError> read_plugin_arg(const nlohmann::json& value) {
    return agent_types::record::read_json<market::PluginDetail>(value);
}

awaitable<Reply> marketplace_install(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto marketplace, args.text("marketplace"));
    MIVO_CO_TRY(auto plugin, args.record<market::PluginDetail>("plugin", read_plugin_arg));
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto root, args.optional_text("workspaceRoot"));
    MIVO_CO_TRY(auto confirmed, args.optional_boolean("trustConfirmed"));
    // An absent trustConfirmed counts as false, so a plugin with code is refused unless the caller
    // explicitly sends true. This comes before the lock and before anything is written.
    if (plugin.has_code() && !confirmed.value_or(false))
        co_return failed(IpcError::not_authorized(
            "This plugin has hooks or MCP servers, which run on your computer. Review and confirm them first."));
    // A trial run whose configs are thrown away: one unusable server refuses the plugin before its
    // files are installed. store_plugin_parts builds the same configs again later, when a failure
    // would come after the files were written.
    for (const market::PluginMcpServer& server : plugin.mcp_servers) {
        auto config = plugin_mcp_config(marketplace, plugin.slug, server);
        if (!config.has_value()) co_return failed(config.error());
    }
    // Held over both the file installation and the store update, so no other command that takes
    // this lock can run between the two.
    MIVO_CO_TRY(const Guard guard, co_await lock_changes());
    auto report = market::install_plugin_with(env_of(app, root), marketplace, plugin, scope_of(scope), false);
    if (!report.has_value()) co_return failed(market_err(report.error()));
    // The report is passed as a copy because it is still needed for the reply below.
    auto stored = co_await store_plugin_parts(app.host->store(), forget_of(app), marketplace, plugin, *report);
    if (!stored.has_value()) co_return failed(stored.error());
    co_return market::to_json(*report);
}

awaitable<Reply> marketplace_uninstall(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto marketplace, args.text("marketplace"));
    MIVO_CO_TRY(auto slug, args.text("slug"));
    MIVO_CO_TRY(auto scope, args.text("scope"));
    MIVO_CO_TRY(auto project, args.optional_text("projectRoot"));
    MIVO_CO_TRY(auto root, args.optional_text("workspaceRoot"));
    MIVO_CO_TRY(const Guard guard, co_await lock_changes());
    // The workspace root shapes the environment, while the project root goes separately to the
    // uninstall as the project concerned; either may be absent.
    auto removal = market::uninstall_plugin_full(env_of(app, root), marketplace, slug, scope_of(scope), project);
    if (!removal.has_value()) co_return failed(market_err(removal.error()));
    // The store is cleaned after the uninstall has succeeded, since the ids and hook files to
    // forget come from its result. They are passed as copies because the id count is used again
    // below.
    auto forgotten = co_await forget_removed(app.host->store(), forget_of(app), removal->mcp_ids, removal->hook_files);
    if (!forgotten.has_value()) co_return failed(forgotten.error());
    // The reply is a bare JSON number: two server ids and a removed_count of 3 give "5".
    co_return std::to_string(removal->mcp_ids.size() + removal->removed_count);
}

}  // namespace

// The strings are the names under which the dispatcher knows the handlers, so renaming one changes
// the interface for callers even when the function keeps its name. Each handler takes the app
// state and the arguments and returns an awaitable reply.
void add_marketplace_commands(Dispatcher& d) {
    d.add("marketplace_sources", marketplace_sources);
    d.add("marketplace_add_disk", marketplace_add_disk);
    d.add("marketplace_create", marketplace_create);
    d.add("marketplace_remove", marketplace_remove);
    d.add("marketplace_source_plugins", marketplace_source_plugins);
    d.add("marketplace_plugin_detail", marketplace_plugin_detail);
    d.add("marketplace_installed", marketplace_installed);
    d.add("marketplace_add_github", marketplace_add_github);
    d.add("marketplace_refresh", marketplace_refresh);
    d.add("marketplace_install", marketplace_install);
    d.add("marketplace_uninstall", marketplace_uninstall);
}

}  // namespace desktop::marketplace

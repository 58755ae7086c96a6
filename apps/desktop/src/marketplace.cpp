/*
 * Backs the marketplace commands with archive downloads, the import of the unpacked source and the
 * storage of a plugin's MCP servers. download() runs fetch() under one time limit and yields the
 * archive bytes in memory; import_download() unpacks them into a staging folder and registers the
 * source. plugin_mcp_config() turns a plugin's server entry into a validated config, which
 * store_plugin_parts() saves before forget_removed() clears the stale entries. Failures travel
 * back as IpcError values. The functions that change folders or the store take no lock themselves,
 * so callers first obtain the guard from lock_changes().
 */
#include "desktop/marketplace.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include "agent_host/api/api.hpp"
#include "agent_instructions/marketplace_archive.hpp"
#include "agent_store/tables.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::marketplace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// One instance for the whole process, created on first use and returned by reference, so a change
// made through it is seen by later downloads. add_github_entry copies it before starting.
DownloadSettings& download_settings() {
    static DownloadSettings settings;
    return settings;
}

platform::runtime::AsyncMutex& plugin_changes() {
    static platform::runtime::AsyncMutex lock;
    return lock;
}

// The lock lasts as long as the returned guard, so the caller must keep it in a named variable
// until its changes are done. If the lock cannot be obtained, the caller gets a "cancelled"
// rejection and must not go on.
boost::asio::awaitable<mivo::Result<platform::runtime::AsyncMutex::Guard, Rejection>> lock_changes() {
    auto guard = co_await plugin_changes().lock();
    if (!guard.has_value()) co_return mivo::fail(reject(err("cancelled")));
    co_return std::move(guard).value();
}

// Just the untrusted project case keeps its own kind, so that the receiver can tell it from a
// plain failure; the other kinds become Internal with their text.
IpcError market_err(const market::MarketError& error) {
    if (error.kind == market::MarketError::Kind::UntrustedProject) return IpcError::not_authorized(market::message(error));
    return IpcError::internal(market::message(error));
}

IpcError err(std::string_view display) { return IpcError::internal(std::string(display)); }

// A source list that fails to load gives the same NotFound answer as an unknown id. The match is
// returned by value, so it stays valid after the loaded list is gone.
mivo::Result<market::Source, IpcError> find_source(const agent_instructions::InstructionsEnv& env, std::string_view id) {
    auto list = market::sources::load(env);
    if (list.has_value())
        for (const market::Source& s : *list)
            if (s.id == id) return s;
    return mivo::fail(IpcError::not_found("That marketplace is not added."));
}

// ---- Download ----

namespace {

constexpr std::string_view kUnreachable = "Could not reach GitHub. Check your connection.";
constexpr std::string_view kTooLarge = "That repository is too large to import.";
constexpr std::string_view kInterrupted = "The download was interrupted.";

// "https://host:port" of an absolute address; empty when it has none.
std::string origin_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto path = url.find('/', scheme + 3);
    return std::string(url.substr(0, path));
}

struct Progress {
    bool answered = false;  // a head arrived: a timeout from here on interrupts the body
};

// Parameters are taken by value because the coroutine suspends and must own what it uses. The
// Progress object is shared with download(), which reads it after a timeout, when this coroutine
// has not returned a result of its own.
awaitable<mivo::Result<std::string, IpcError>> fetch(platform::http::Client client, std::string url,
                                                     DownloadSettings settings, std::shared_ptr<Progress> progress) {
    const std::string origin = origin_of(settings.archive_base);
    for (int redirects = 0;; ++redirects) {
        platform::http::Request request;
        request.method = "GET";
        request.url = url;
        request.headers = {{"User-Agent", "Mivo-Desktop"}};
        auto transfer = client.start(std::move(request));
        if (!transfer.has_value()) co_return mivo::fail(err(kUnreachable));
        auto head = co_await transfer->head();
        if (!head.has_value()) co_return mivo::fail(err(kUnreachable));
        progress->answered = true;
        const unsigned status = head->status;
        if (status >= 300 && status < 400) {
            // The client follows no redirect; one within the archive service's origin is
            // followed here, anything else is not the archive we asked for.
            const auto location = head->header("Location");
            // A missing Location header becomes an empty string, which the check below refuses
            // like a foreign address.
            std::string next = location ? std::string(*location) : std::string();
            // A path-only redirect is completed with the archive origin. This also covers
            // "//other/x", which stays on the archive host as a path instead of naming a new host.
            if (next.starts_with("/")) next = origin + next;
            // The counter is compared before the redirect is followed: with max_redirects 2, the
            // redirects seen at counts 0 and 1 are followed and the one at count 2 fails, so at
            // most three requests are sent.
            if (next.empty() || origin_of(next) != origin || redirects == settings.max_redirects)
                co_return mivo::fail(err("GitHub answered with an error: " + std::to_string(status) + " " +
                                         std::string(platform::http::reason_phrase(status)) +
                                         " (a redirect away from the archive service)"));
            url = std::move(next);
            // The next request has not been answered yet, so a timeout while waiting for its head
            // must count as unreachable again, not as interrupted.
            progress->answered = false;
            continue;
        }
        if (status == 404) co_return mivo::fail(IpcError::not_found("That repository or branch was not found, or it is private."));
        if (status >= 400 && status < 600)
            co_return mivo::fail(err("GitHub answered with an error: " + std::to_string(status) + " " +
                                     std::string(platform::http::reason_phrase(status))));
        // An announced size over the limit ends the transfer before any of the body is read. A
        // header that is not purely digits is ignored, since the loop below counts the real bytes
        // anyway.
        if (const auto length = head->header("Content-Length")) {
            std::uint64_t announced = 0;
            const std::string text(*length);
            const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits (maximum
            // 18446744073709551615), so stoull cannot throw here. Longer numbers are not parsed
            // and count as too large.
            if (digits && text.size() <= 19) announced = std::stoull(text);
            if (digits && (text.size() > 19 || announced > settings.max_bytes)) co_return mivo::fail(err(kTooLarge));
        }
        std::string body;
        while (true) {
            auto chunk = co_await transfer->next_chunk();
            if (!chunk.has_value()) co_return mivo::fail(err(kInterrupted));
            // A successful but empty chunk marks the end of the body; a failed one means the
            // transfer broke off.
            if (!*chunk) break;
            body += **chunk;
            // Checked after each append, so the limit also holds when no length was announced or
            // the announced one was too small. A body of exactly max_bytes passes.
            if (body.size() > settings.max_bytes) co_return mivo::fail(err(kTooLarge));
        }
        co_return body;
    }
}

}  // namespace

awaitable<mivo::Result<std::string, IpcError>> download(std::string url, DownloadSettings settings) {
    platform::http::ClientSettings client_settings;
    client_settings.ca_bundle = settings.ca_bundle;
    client_settings.direct = settings.direct;
    auto client = platform::http::Client::create(client_settings);
    if (!client.has_value()) co_return mivo::fail(err(platform::http::error_text(client.error())));
    auto progress = std::make_shared<Progress>();
    // Read out before the call below, because settings is moved into fetch() there and argument
    // evaluation order is not fixed.
    const auto limit = settings.whole_request;
    auto fetched = co_await platform::runtime::with_timeout(fetch(*client, std::move(url), std::move(settings), progress),
                                                            limit);
    // This outer result is empty when the time limit ended the fetch; errors from fetch() itself
    // sit in the inner result returned below. The limit covers the whole exchange, redirects
    // included.
    if (!fetched.has_value()) co_return mivo::fail(err(progress->answered ? kInterrupted : kUnreachable));
    co_return std::move(fetched).value();
}

mivo::Result<market::Source, IpcError> import_download(const agent_instructions::InstructionsEnv& env,
                                                       const market::GithubTarget& target, std::string_view bytes) {
    std::error_code ec;
    // Files left by an earlier attempt must not mix with the new archive. A folder that does not
    // exist is no error for remove_all, so a first import passes.
    fs::remove_all(target.staging_dir, ec);
    if (ec) return mivo::fail(err(ec.message()));
    auto unpacked = agent_instructions::archive::extract_tar_gz(bytes, target.staging_dir);
    if (!unpacked.has_value()) {
        // Removes a partly unpacked tree. The outcome in ec is not looked at, so the caller
        // receives the unpacking error, which is the real cause.
        fs::remove_all(target.staging_dir, ec);
        return mivo::fail(err(agent_instructions::archive::message(unpacked.error())));
    }
    auto added = market::sources::register_github_source(env, target);
    if (!added.has_value()) return mivo::fail(market_err(added.error()));
    return std::move(added->source);
}

// ---- Plugin MCP servers ----

mivo::Result<agent_mcp::McpServerConfig, IpcError> plugin_mcp_config(std::string_view marketplace, std::string_view slug,
                                                                     const market::PluginMcpServer& server) {
    // Must come before the transport is chosen below, where everything other than "stdio" is taken
    // as http.
    if (server.transport != "stdio" && server.transport != "http")
        return mivo::fail(err("The MCP server " + server.name + " must be stdio or http."));
    agent_mcp::McpServerConfig config;
    // For a name that looks secret, the value shipped with the plugin is dropped and just a secret
    // marker is kept.
    for (const auto& [name, value] : server.env)
        config.env.insert_or_assign(name, market::looks_secret(name) ? agent_mcp::ConfigValue::secret()
                                                                     : agent_mcp::ConfigValue::plain(value));
    // Runs after the plain values, so a name listed in both places ends up secret. Header names
    // come without values and are all marked secret.
    for (const std::string& name : server.secret_env_names) config.env.insert_or_assign(name, agent_mcp::ConfigValue::secret());
    for (const std::string& name : server.header_names) config.headers.insert_or_assign(name, agent_mcp::ConfigValue::secret());
    // The id is built from marketplace, slug and the untrimmed server name, for example
    // "plugin:m:tools:db". Installing again gives the same id, which is how store_plugin_parts
    // finds the existing row; changing this format would detach the stored rows.
    config.id = "plugin:" + std::string(marketplace) + ":" + std::string(slug) + ":" + server.name;
    config.name = std::string(platform::text::trim(server.name));
    config.transport = server.transport == "stdio" ? agent_mcp::TransportKind::Stdio : agent_mcp::TransportKind::Http;
    // Turns a blank text into no value, so validate() sees "   " as a missing command or url.
    auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        std::string t(platform::text::trim(*text));
        if (t.empty()) return std::nullopt;
        return t;
    };
    config.command = trimmed(server.command);
    config.url = trimmed(server.url);
    config.args = server.args;
    config.scope = agent_mcp::ServerScope::Plugin;
    auto valid = config.validate();
    if (!valid.has_value())
        return mivo::fail(err("The MCP server " + server.name + " in this plugin is not usable: " + valid.error().text()));
    return config;
}

agent_store::mcp::EntryMap entries_of(const agent_mcp::ValueMap& values) {
    agent_store::mcp::EntryMap out;
    for (const auto& [name, value] : values) {
        agent_store::mcp::StoredEntry entry;
        entry.secret = value.is_secret();
        // A secret entry is stored with its flag alone; its text is never read here.
        if (!entry.secret) entry.value = value.text();
        out.emplace(name, std::move(entry));
    }
    return out;
}

// Stops at the first failure, and the rows saved before it stay. The store is held by reference
// across suspensions, so the caller must keep it alive until this finishes.
awaitable<mivo::Result<void, IpcError>> store_plugin_parts(const agent_store::StoreActorHandle& store, Forget forget,
                                                           std::string marketplace, market::PluginDetail plugin,
                                                           market::InstallReport report) {
    for (const market::PluginMcpServer& server : plugin.mcp_servers) {
        MIVO_CO_TRY(auto config, plugin_mcp_config(marketplace, plugin.slug, server));
        auto existing = co_await agent_store::mcp::get_server(store, config.id);
        if (!existing.has_value()) co_return mivo::fail(err(existing.error().display()));
        const auto now = agent_host::time::now_millis();
        agent_store::mcp::McpServerRow row;
        row.id = config.id;
        row.name = config.name;
        row.transport = std::string(agent_mcp::to_string(config.transport));
        row.command = config.command;
        row.args = config.args;
        row.url = config.url;
        row.env = entries_of(config.env);
        row.headers = entries_of(config.headers);
        row.scope = "plugin";
        // A reinstall keeps the first creation time and moves just updated_at.
        row.created_at = *existing ? (*existing)->created_at : now;
        row.updated_at = now;
        auto saved = co_await agent_store::mcp::save_server(store, row);
        if (!saved.has_value()) co_return mivo::fail(err(saved.error().display()));
        // Called after the save, so that whatever the callback drops for this id is dropped once
        // the new row is in place.
        forget(config.id);
    }
    co_return co_await forget_removed(store, std::move(forget), std::move(report.stale_mcp_ids),
                                      std::move(report.stale_hook_files));
}

// Serves both a reinstall, with the report's stale items, and an uninstall, with everything
// removed. Each server leaves the store before the callback runs for it. Empty lists succeed
// without touching the store.
awaitable<mivo::Result<void, IpcError>> forget_removed(const agent_store::StoreActorHandle& store, Forget forget,
                                                       std::vector<std::string> server_ids,
                                                       std::vector<std::string> hook_files) {
    for (std::string& id : server_ids) {
        auto removed = co_await agent_store::mcp::remove_server(store, id);
        if (!removed.has_value()) co_return mivo::fail(err(removed.error().display()));
        forget(id);
    }
    for (std::string& file : hook_files) {
        auto cleared = co_await agent_store::hooks::clear_trust(store, std::move(file));
        if (!cleared.has_value()) co_return mivo::fail(err(cleared.error().display()));
    }
    co_return mivo::Result<void, IpcError>{};
}

}  // namespace desktop::marketplace

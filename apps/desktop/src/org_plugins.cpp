// The organisation plugin commands: the stored list with each plugin's installation state, a
// sync that stores a new list and applies it (required plugins installed as managed ones,
// whose hooks and MCP servers still wait for approval and trust, counted in "needsReview"),
// and a clear that removes every managed organisation plugin of the user.
#include "agent_host/instructions/run_instructions.hpp"
#include "agent_host/mcp/store_source.hpp"
#include "agent_instructions/hooks.hpp"
#include "agent_instructions/marketplace_org_plugins.hpp"
#include "agent_store/tables.hpp"
#include "agent_types/record.hpp"
#include "desktop/app_state.hpp"
#include "desktop/marketplace.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::marketplace {
namespace {

using boost::asio::awaitable;
using agent_instructions::InstructionsEnv;
namespace org_plugins = market::org_plugins;
using platform::json::JsonWriter;

std::filesystem::path list_dir(const AppState& app) { return app.host->data_dir() / "org-plugins"; }

InstructionsEnv user_env(const AppState& app) {
    return agent_host::instructions::rules_env(*app.host->trust(), app.host->org_dir(), std::nullopt, {});
}

struct Review {
    std::uint64_t hooks = 0;
    std::uint64_t mcp = 0;
};

// Hooks of the record's files not approved at their current content, and its MCP servers
// without a trust decision.
awaitable<Review> review_of(const AppState& app, const InstructionsEnv& env, const market::InstalledPlugin& record) {
    Review review;
    if (env.user_dir) {
        for (const std::string& name : record.hooks) {
            const auto path = *env.user_dir / "plugin-hooks" / name;
            auto file = agent_instructions::hooks::read_file(agent_instructions::HookSource::Plugin, path);
            if (!file) continue;
            auto rows = co_await app.host->store().query("SELECT file, source, fingerprint, approved_at FROM hook_trust WHERE file = ?1",
                                                         agent_store::sql_values(platform::text::lossy_utf8(path.native())));
            std::optional<agent_store::hooks::HookTrustRow> row;
            if (rows.has_value() && !rows->empty()) row = agent_store::hooks::row_from((*rows)[0]);
            if (row && row->fingerprint == file->fingerprint) continue;
            for (const auto& entry : file->entries)
                if (!entry.error) ++review.hooks;
        }
    }
    for (const std::string& id : record.mcp_servers) {
        auto config = co_await app.host->mcp_source()->find(id, std::nullopt);
        if (!config) continue;
        auto server = co_await app.host->mcp_source()->record(std::move(*config));
        if (server.trust.decision == agent_mcp::TrustDecision::Undecided) ++review.mcp;
    }
    co_return review;
}

struct Outcome {
    std::vector<std::string> installed, updated, removed;
    std::vector<std::pair<std::string, std::string>> failed;
    struct Needs {
        std::string slug, name;
        Review review;
    };
    std::vector<Needs> needs_review;

    std::string json() const {
        JsonWriter out;
        auto names = [&](std::string_view key, const std::vector<std::string>& list) {
            out.key(key).begin_array();
            for (const std::string& n : list) out.string(n);
            out.end_array();
        };
        out.begin_object();
        names("installed", installed);
        names("updated", updated);
        names("removed", removed);
        out.key("failed").begin_array();
        for (const auto& [slug, why] : failed) out.begin_object().field("slug", slug).field("why", why).end_object();
        out.end_array().key("needsReview").begin_array();
        for (const Needs& n : needs_review)
            out.begin_object().field("slug", n.slug).field("name", n.name).field("hooks", n.review.hooks).field("mcp", n.review.mcp).end_object();
        out.end_array().end_object();
        return out.take();
    }
};

std::string why(const IpcError& error) { return error.kind == IpcError::Kind::Rejected ? "Not allowed." : error.message; }

awaitable<Outcome> sync_plugins(AppState& app, const InstructionsEnv& env, std::vector<market::OrgPlugin> plugins) {
    Outcome outcome;
    for (market::OrgPlugin& plugin : plugins) {
        if (!plugin.required) continue;
        for (const market::PluginMcpServer& server : plugin.plugin.mcp_servers) {
            auto config = plugin_mcp_config("org", plugin.plugin.slug, server);
            if (!config.has_value()) {
                outcome.failed.emplace_back(plugin.plugin.slug, why(config.error()));
                plugin.required = false;
                break;
            }
        }
    }
    Forget forget = [manager = app.host->mcp_manager()](const std::string& id) { manager->forget(id); };
    for (org_plugins::Change& change : org_plugins::apply(env, plugins)) {
        if (auto* installed = std::get_if<org_plugins::Installed>(&change)) {
            auto stored = co_await store_plugin_parts(app.host->store(), forget, "org", installed->plugin.plugin, installed->report);
            if (stored.has_value())
                outcome.installed.push_back(installed->plugin.plugin.name);
            else
                outcome.failed.emplace_back(installed->plugin.plugin.slug, why(stored.error()));
        } else if (auto* updated = std::get_if<org_plugins::Updated>(&change)) {
            auto stored = co_await store_plugin_parts(app.host->store(), forget, "org", updated->plugin.plugin, updated->report);
            if (stored.has_value())
                outcome.updated.push_back(updated->plugin.plugin.name);
            else
                outcome.failed.emplace_back(updated->plugin.plugin.slug, why(stored.error()));
        } else if (auto* removed = std::get_if<org_plugins::Removed>(&change)) {
            auto forgotten = co_await forget_removed(app.host->store(), forget, removed->removal.mcp_ids, removed->removal.hook_files);
            if (forgotten.has_value())
                outcome.removed.push_back(removed->name);
            else
                outcome.failed.emplace_back(removed->name, why(forgotten.error()));
        } else {
            const auto& failed = std::get<org_plugins::Failed>(change);
            outcome.failed.emplace_back(failed.slug, failed.error);
        }
    }
    auto registry = market::load_registry(env);
    if (registry.has_value()) {
        for (const market::InstalledPlugin& record : *registry) {
            if (record.marketplace != "org" || !record.managed) continue;
            const auto named = [&](const std::vector<std::string>& list) {
                return std::find(list.begin(), list.end(), record.name) != list.end();
            };
            if (!named(outcome.installed) && !named(outcome.updated)) continue;
            const Review review = co_await review_of(app, env, record);
            if (review.hooks + review.mcp > 0) outcome.needs_review.push_back({record.slug, record.name, review});
        }
    }
    co_return outcome;
}


awaitable<Reply> org_plugins_list(AppState& app, const Args&) {
    const auto stored = org_plugins::load(list_dir(app));
    const InstructionsEnv env = user_env(app);
    auto loaded = market::load_registry(env);
    const auto registry = loaded.has_value() ? std::move(loaded).value() : std::vector<market::InstalledPlugin>{};
    JsonWriter out;
    out.begin_object().key("etag");
    if (stored.etag)
        out.string(*stored.etag);
    else
        out.null();
    out.key("plugins").begin_array();
    for (const market::OrgPlugin& p : stored.plugins) {
        const auto record = std::find_if(registry.begin(), registry.end(), [&](const market::InstalledPlugin& r) {
            return r.marketplace == "org" && r.slug == p.plugin.slug && r.scope == market::InstallScope::User;
        });
        const bool installed = record != registry.end();
        Review review;
        if (installed) review = co_await review_of(app, env, *record);
        out.begin_object().field("id", p.id).key("teamId");
        if (p.team_id)
            out.string(*p.team_id);
        else
            out.null();
        out.field("required", p.required).field("recommended", p.recommended).key("updatedAt");
        if (p.updated_at)
            out.string(*p.updated_at);
        else
            out.null();
        out.key("summary");
        market::write_json(out, p.plugin.summary());
        out.key("detail");
        market::write_json(out, p.plugin);
        out.field("installed", installed).key("installedVersion");
        if (installed)
            out.string(record->version);
        else
            out.null();
        out.field("updateAvailable", installed && record->version != p.plugin.version)
            .field("managed", installed && record->managed)
            .field("reviewHooks", review.hooks)
            .field("reviewMcp", review.mcp)
            .end_object();
    }
    out.end_array().end_object();
    co_return out.take();
}

mivo::Result<market::OrgPluginsPayload, agent_types::record::ReadError> read_payload(const nlohmann::json& value) {
    return agent_types::record::read_json<market::OrgPluginsPayload>(value);
}

awaitable<Reply> org_plugins_sync(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto payload, args.record<market::OrgPluginsPayload>("payload", read_payload));
    MIVO_CO_TRY(const auto guard, co_await lock_changes());
    auto stored = org_plugins::store(list_dir(app), payload);
    if (!stored.has_value()) co_return mivo::fail(reject(err(market::message(stored.error()))));
    const Outcome outcome = co_await sync_plugins(app, user_env(app), std::move(payload.plugins));
    co_return outcome.json();
}

awaitable<Reply> org_plugins_clear(AppState& app, const Args&) {
    MIVO_CO_TRY(const auto guard, co_await lock_changes());
    auto cleared = org_plugins::clear(list_dir(app));
    if (!cleared.has_value()) co_return mivo::fail(reject(err(market::message(cleared.error()))));
    const Outcome outcome = co_await sync_plugins(app, user_env(app), {});
    co_return outcome.json();
}

}  // namespace

void add_org_plugin_commands(Dispatcher& d) {
    d.add("org_plugins_list", org_plugins_list);
    d.add("org_plugins_sync", org_plugins_sync);
    d.add("org_plugins_clear", org_plugins_clear);
}

}  // namespace desktop::marketplace

/*
 * Converts the plugin list between memory and JSON and brings the installed plugins into line with
 * it. On reading, load hands the text to the record schemas, and the Codec at the end splits each
 * flat entry between its own fields and the embedded plugin; write_json joins the two again. apply
 * does not touch the list file: it compares the entries it is given with the plugin registry,
 * installs first and uninstalls afterwards, and returns the changes in that order.
 */
#include "agent_instructions/marketplace_org_plugins.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace {

namespace record = agent_types::record;
namespace fs = std::filesystem;

namespace {

// The entry's own fields; the plugin record's keys are read apart.
struct OwnFields {
    std::string id;
    std::optional<std::string> organization_id;
    std::optional<std::string> team_id;
    bool required = false;
    bool recommended = false;
    std::optional<std::string> updated_at;
};
// Built once, on first use. Only "id" must be present; other absent keys keep their defaults, so
// an entry without "required" is not installed by apply.
const record::Schema<OwnFields>& own_fields_schema() {
    static const auto schema = record::Schema<OwnFields>("OrgPlugin", 1)
                                   .required("id", &OwnFields::id)
                                   .field("organizationId", &OwnFields::organization_id)
                                   .field("teamId", &OwnFields::team_id)
                                   .field("required", &OwnFields::required)
                                   .field("recommended", &OwnFields::recommended)
                                   .field("updatedAt", &OwnFields::updated_at);
    return schema;
}
// Must name the same keys as own_fields_schema. A key added only to the schema would be filtered
// out before the schema sees it and would read as absent.
bool own_key(std::string_view key) {
    return key == "id" || key == "organizationId" || key == "teamId" || key == "required" || key == "recommended" ||
           key == "updatedAt";
}

// Writes the key even when there is no value, as null, so the set of keys in the file stays the
// same.
void optional_text(platform::json::JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
    out.key(key);
    if (text)
        out.string(*text);
    else
        out.null();
}

MarketError file_error(const platform::fs::Error& e) { return MarketError::file_error(platform::fs::message(e)); }

}  // namespace

const record::Schema<OrgPluginsPayload>& record_schema(record::Tag<OrgPluginsPayload>) {
    static const auto schema = record::Schema<OrgPluginsPayload>("OrgPluginsPayload", 0)
                                   .field("plugins", &OrgPluginsPayload::plugins)
                                   .field("etag", &OrgPluginsPayload::etag);
    return schema;
}

void write_json(platform::json::JsonWriter& out, const OrgPlugin& p) {
    out.begin_object();
    // The plugin's keys go into the same object, so the two sets must not share a name: the key
    // would be written twice, and an entry with a repeated key is refused on loading.
    write_members(out, p.plugin);
    out.field("id", p.id);
    optional_text(out, "organizationId", p.organization_id);
    optional_text(out, "teamId", p.team_id);
    out.field("required", p.required).field("recommended", p.recommended);
    optional_text(out, "updatedAt", p.updated_at);
    out.end_object();
}

std::string to_json(const OrgPluginsPayload& payload) {
    platform::json::JsonWriter out;
    out.begin_object().key("plugins").begin_array();
    for (const OrgPlugin& p : payload.plugins) write_json(out, p);
    out.end_array();
    optional_text(out, "etag", payload.etag);
    out.end_object();
    return out.take();
}

namespace org_plugins {

// A missing, oversized, non-UTF-8 or malformed file gives an empty payload. The caller cannot tell
// these cases from a stored list that is empty.
OrgPluginsPayload load(const fs::path& dir) {
    auto text = platform::fs::read_file(dir / "plugins.json", kMaxFileBytes);
    if (!text.has_value() || !platform::text::is_valid_utf8(*text)) return {};
    auto payload = record::read_json_text<OrgPluginsPayload>(*text);
    if (!payload.has_value()) return {};
    return std::move(payload).value();
}

mivo::Result<void, MarketError> store(const fs::path& dir, const OrgPluginsPayload& payload) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return mivo::fail(MarketError::file_error(ec.message()));
    // The file is replaced as a whole, so a failed write does not leave half a list behind.
    auto written = platform::fs::write_file_atomic(dir / "plugins.json", to_json(payload));
    if (!written.has_value()) return mivo::fail(file_error(written.error()));
    return {};
}

mivo::Result<void, MarketError> clear(const fs::path& dir) {
    std::error_code ec;
    // remove returns false without an error when the file is absent, so both must be tested.
    // Clearing an already empty folder succeeds.
    if (!fs::remove(dir / "plugins.json", ec) && ec) return mivo::fail(MarketError::file_error(ec.message()));
    return {};
}

// A plugin that fails becomes a Failed entry and the loop goes on, so one bad entry does not hold
// up the others.
std::vector<Change> apply(const InstructionsEnv& env, const std::vector<OrgPlugin>& list) {
    auto loaded = load_registry(env);
    // Both loops use this snapshot, taken before any change. If the registry cannot be loaded it
    // is empty: every required plugin is then tried and nothing is removed.
    const std::vector<InstalledPlugin> registry = loaded.has_value() ? std::move(loaded).value() : std::vector<InstalledPlugin>{};
    std::vector<Change> changes;
    for (const OrgPlugin& entry : list) {
        if (!entry.required) continue;
        // A project-scope install of the same slug is not a match, since this function manages the
        // user scope only.
        const auto found = std::find_if(registry.begin(), registry.end(), [&](const InstalledPlugin& r) {
            return r.marketplace == "org" && r.slug == entry.plugin.slug && r.scope == InstallScope::User;
        });
        // Versions are compared for equality, not order, so going from "2" back to "1" also
        // reinstalls. A record with the right version that is not managed is installed again to
        // make it managed.
        if (found != registry.end() && found->version == entry.plugin.version && found->managed) continue;
        auto report = install_plugin_with(env, "org", entry.plugin, InstallScope::User, true);
        if (!report.has_value()) {
            changes.emplace_back(Failed{entry.plugin.slug, message(report.error())});
        } else if (found != registry.end() || report->updated) {
            // The report's flag covers what the snapshot misses: if a new slug is listed twice,
            // the second install replaces the first and counts as an update.
            changes.emplace_back(Updated{entry, std::move(report).value()});
        } else {
            changes.emplace_back(Installed{entry, std::move(report).value()});
        }
    }
    for (const InstalledPlugin& r : registry) {
        // Plugins that the user installed from "org" are not managed and stay, even when the list
        // does not name them.
        if (r.marketplace != "org" || !r.managed || r.scope != InstallScope::User) continue;
        // Looks at the slug alone and ignores "required". An entry that has become optional
        // therefore keeps its plugin installed, at the version it has.
        if (std::any_of(list.begin(), list.end(), [&](const OrgPlugin& e) { return e.plugin.slug == r.slug; })) continue;
        auto removal = uninstall_plugin_full(env, "org", r.slug, InstallScope::User, std::nullopt);
        if (removal.has_value())
            changes.emplace_back(Removed{r.slug, r.name, std::move(removal).value()});
        else
            changes.emplace_back(Failed{r.slug, message(removal.error())});
    }
    return changes;
}

}  // namespace org_plugins

}  // namespace agent_instructions::marketplace

namespace agent_types::record {

Status Codec<agent_instructions::marketplace::OrgPlugin>::read(const Node& n,
                                                               agent_instructions::marketplace::OrgPlugin& out) {
    namespace m = agent_instructions::marketplace;
    if (n.kind != Node::Kind::Object) return mivo::fail(invalid_type(n, "struct OrgPlugin"));
    // The own keys are copied to a second node that keeps the original position for error
    // messages. A repeated key is copied as often as it occurs, so the copy does not hide it from
    // the schema.
    Node own;
    own.kind = Node::Kind::Object;
    own.where = n.where;
    for (const auto& member : n.members)
        if (m::own_key(member.first)) own.members.push_back(member);
    m::OwnFields fields;
    MIVO_TRY_OK(m::own_fields_schema().read(own, fields));
    // Gets the whole node, including the entry's own keys, so the plugin reader has to pass over
    // keys it does not know.
    MIVO_TRY_OK(m::read_members(n, out.plugin));
    // Moved only after both reads have succeeded, so a failure leaves these fields of out as they
    // were.
    out.id = std::move(fields.id);
    out.organization_id = std::move(fields.organization_id);
    out.team_id = std::move(fields.team_id);
    out.required = fields.required;
    out.recommended = fields.recommended;
    out.updated_at = std::move(fields.updated_at);
    return {};
}

}  // namespace agent_types::record

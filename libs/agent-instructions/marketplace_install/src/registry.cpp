/*
 * Keeps the list of installations as one JSON file in the user folder and also renders records as
 * compact JSON for replies. Loading yields an empty list when the file is missing or cannot be
 * read or parsed, so only a missing user folder is an error. Saving replaces the whole file with
 * the list it is given; callers therefore load, change the list and save it, and a change saved by
 * someone else in between would be lost. The key names appear in the schema, write_json and
 * save_registry, and have to agree.
 */
#include <system_error>

#include "agent_instructions/marketplace_install.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace {

namespace record = agent_types::record;
namespace fs = std::filesystem;

// Far more records than any user installs; a larger file is not ours.
constexpr std::size_t kMaxRegistryBytes = 64 << 20;

std::string_view scope_text(InstallScope scope) { return scope == InstallScope::User ? "user" : "project"; }

// Maps the words that scope_text writes back to the enum. A new scope has to be added in both, as
// scope_text gives "project" for everything that is not User.
const record::EnumSpec<InstallScope>& enum_spec(record::Tag<InstallScope>) {
    static const record::EnumSpec<InstallScope> spec{{"user", InstallScope::User}, {"project", InstallScope::Project}};
    return spec;
}

// Describes how a record is read back; save_registry does not use it when writing. A key renamed
// only here would no longer match the files already saved. The schema is built on the first call
// and shared by reference afterwards.
const record::Schema<InstalledPlugin>& record_schema(record::Tag<InstalledPlugin>) {
    static const auto schema = record::Schema<InstalledPlugin>("InstalledPlugin", 8)
                                   .required("marketplace", &InstalledPlugin::marketplace)
                                   .required("slug", &InstalledPlugin::slug)
                                   .required("name", &InstalledPlugin::name)
                                   .required("version", &InstalledPlugin::version)
                                   .required("scope", &InstalledPlugin::scope)
                                   .field("projectRoot", &InstalledPlugin::project_root)
                                   .required("skills", &InstalledPlugin::skills)
                                   .required("rules", &InstalledPlugin::rules)
                                   .field("commands", &InstalledPlugin::commands)
                                   .field("hooks", &InstalledPlugin::hooks)
                                   .field("hookCount", &InstalledPlugin::hook_count)
                                   .field("mcpServers", &InstalledPlugin::mcp_servers)
                                   .field("managed", &InstalledPlugin::managed);
    return schema;
}

namespace {

// The outermost object of the file, {"plugins": [...]}, in the shape save_registry writes.
struct RegistryDoc {
    std::vector<InstalledPlugin> plugins;
};
const record::Schema<RegistryDoc>& record_schema(record::Tag<RegistryDoc>) {
    static const auto schema = record::Schema<RegistryDoc>("Registry", 0).field("plugins", &RegistryDoc::plugins);
    return schema;
}

// Starts from array() because a default json value is null: an empty list must be written as [].
nlohmann::ordered_json strings_json(const std::vector<std::string>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const std::string& s : list) out.push_back(s);
    return out;
}

}  // namespace

// Writes one object into a writer the caller has already opened, which lets to_json place the
// records inside its array.
void write_json(platform::json::JsonWriter& out, const InstalledPlugin& r) {
    auto list = [&](std::string_view key, const std::vector<std::string>& items) {
        out.key(key).begin_array();
        for (const std::string& s : items) out.string(s);
        out.end_array();
    };
    out.begin_object()
        .field("marketplace", r.marketplace)
        .field("slug", r.slug)
        .field("name", r.name)
        .field("version", r.version)
        .field("scope", scope_text(r.scope))
        .key("projectRoot");
    // The key is always present, with null for a user installation.
    if (r.project_root)
        out.string(*r.project_root);
    else
        out.null();
    list("skills", r.skills);
    list("rules", r.rules);
    list("commands", r.commands);
    list("hooks", r.hooks);
    out.field("hookCount", r.hook_count);
    list("mcpServers", r.mcp_servers);
    out.field("managed", r.managed).end_object();
}

std::string to_json(const std::vector<InstalledPlugin>& records) {
    platform::json::JsonWriter out;
    out.begin_array();
    for (const InstalledPlugin& r : records) write_json(out, r);
    out.end_array();
    return out.take();
}

// Project installations are recorded here too, so both scopes need a user folder. The path is only
// built; save_registry makes the folder.
mivo::Result<fs::path, MarketError> registry_path(const InstructionsEnv& env) {
    if (!env.user_dir) return mivo::fail(MarketError{MarketError::Kind::NoHome, {}});
    return *env.user_dir / "marketplace" / "installed.json";
}

mivo::Result<std::vector<InstalledPlugin>, MarketError> load_registry(const InstructionsEnv& env) {
    MIVO_TRY(const fs::path path, registry_path(env));
    // The limit is 64 << 20 = 67108864 bytes.
    auto text = platform::fs::read_file(path, kMaxRegistryBytes);
    if (!text.has_value()) {
        // A missing file is normal before the first installation. Any other failure means there
        // may be records in it, so the file is moved aside before an empty list is returned.
        if (text.error().kind != platform::fs::ErrorKind::NotFound) set_aside_unreadable(path);
        return std::vector<InstalledPlugin>{};
    }
    // Text that is not UTF-8 is turned into the same error type as a failed parse, so both take
    // the one path below.
    auto doc = platform::text::is_valid_utf8(*text) ? record::read_json_text<RegistryDoc>(*text)
                                                    : mivo::Result<RegistryDoc, record::ReadError>(
                                                          std::unexpected(record::ReadError{"not UTF-8", {}}));
    // One failure gives up the whole list, not just the part that was wrong; the records remain in
    // the file that was moved aside.
    if (!doc.has_value()) {
        set_aside_unreadable(path);
        return std::vector<InstalledPlugin>{};
    }
    return std::move(doc->plugins);
}

mivo::Result<void, MarketError> save_registry(const InstructionsEnv& env, const std::vector<InstalledPlugin>& records) {
    MIVO_TRY(const fs::path path, registry_path(env));
    std::error_code ec;
    // An existing folder is no error here; ec is set only when the folder cannot be made.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return mivo::fail(MarketError::file_error(ec.message()));
    nlohmann::ordered_json doc = {{"plugins", nlohmann::ordered_json::array()}};
    for (const InstalledPlugin& r : records) {
        // The braces become an object because each element is a pair that starts with a string.
        doc["plugins"].push_back({{"marketplace", r.marketplace},
                                  {"slug", r.slug},
                                  {"name", r.name},
                                  {"version", r.version},
                                  {"scope", scope_text(r.scope)},
                                  {"projectRoot", r.project_root ? nlohmann::ordered_json(*r.project_root) : nlohmann::ordered_json(nullptr)},
                                  {"skills", strings_json(r.skills)},
                                  {"rules", strings_json(r.rules)},
                                  {"commands", strings_json(r.commands)},
                                  {"hooks", strings_json(r.hooks)},
                                  {"hookCount", r.hook_count},
                                  {"mcpServers", strings_json(r.mcp_servers)},
                                  {"managed", r.managed}});
    }
    // Bytes that are not UTF-8 are replaced with U+FFFD; the default handler would throw. It also
    // means load_registry's UTF-8 check accepts what was saved, though such a name reads back
    // changed.
    const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto written = platform::fs::write_file_atomic(path, text);
    if (!written.has_value()) return mivo::fail(MarketError::file_error(platform::fs::message(written.error())));
    return {};
}

}  // namespace agent_instructions::marketplace

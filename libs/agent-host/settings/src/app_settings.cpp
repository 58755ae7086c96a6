/*
 * Turns the settings record into JSON text and back, and keeps that text in one row of the
 * settings table. Stored text and the command's argument are both parsed to a record::Node and
 * meet in read_node, so one schema judges both. Saving serializes first and then upserts; loading
 * queries the row and falls back to the defaults when it cannot be used.
 */
#include "agent_host/settings/app_settings.hpp"

namespace agent_host::settings {

namespace record = agent_types::record;

namespace {

// Load and save share this key; changing it would leave saved rows unfound, and users would get
// the defaults.
constexpr const char* kKey = "app_settings";

const record::Schema<AppSettings>& schema() {
    // Built on the first call and shared afterwards; C++ makes this initialisation safe across
    // threads.
    static const auto schema = record::Schema<AppSettings>("AppSettings", 3)
                                   .required("theme", &AppSettings::theme)
                                   .required("accent", &AppSettings::accent)
                                   .required("density", &AppSettings::density)
                                   .others(&AppSettings::extra);
    return schema;
}

mivo::Result<AppSettings, record::ReadError> read_node(const record::Node& node) {
    // Only the object form: a record given as an array is refused like any other non-object.
    if (node.kind != record::Node::Kind::Object) return mivo::fail(record::invalid_type(node, "struct AppSettings"));
    // The defaults set here do not fill gaps: all three named keys are required, so {"theme":"a"}
    // fails.
    AppSettings out;
    out.extra.clear();
    MIVO_TRY_OK(schema().read(node, out));
    return out;
}

}  // namespace

mivo::Result<AppSettings, record::ReadError> read_app_settings_text(std::string_view text) {
    MIVO_TRY(record::Node node, record::parse_text(text));
    return read_node(node);
}

mivo::Result<AppSettings, record::ReadError> read_app_settings(const nlohmann::json& value) {
    MIVO_TRY(record::Node node, record::from_json(value));
    return read_node(node);
}

void write_app_settings(platform::json::JsonWriter& w, const AppSettings& settings) {
    w.begin_object();
    w.field("theme", settings.theme);
    w.field("accent", settings.accent);
    w.field("density", settings.density);
    // The map yields its keys in ascending order. Extra must not hold a named key: it would be
    // written twice, and the reader refuses that.
    for (const auto& [key, value] : settings.extra) w.key(key).value(value);
    w.end_object();
}

std::string app_settings_json(const AppSettings& settings) {
    platform::json::JsonWriter w;
    write_app_settings(w, settings);
    return w.take();
}

boost::asio::awaitable<mivo::Result<AppSettings, std::string>> load_app_settings(agent_store::StoreActorHandle store) {
    auto rows = co_await store.query("SELECT value FROM settings WHERE key = ?1", agent_store::sql_values(kKey));
    if (!rows.has_value()) co_return mivo::fail("failed to read settings: " + rows.error().display());
    // The order matters, as front() may be called only on a container that is not empty.
    if (rows->empty() || rows->front().empty() || !rows->front().front().is_text()) co_return AppSettings{};
    auto stored = read_app_settings_text(rows->front().front().text());
    // A stored record that does not read is never reported: the defaults stand in for it.
    if (!stored.has_value()) co_return AppSettings{};
    co_return std::move(*stored);
}

boost::asio::awaitable<mivo::Result<void, std::string>> save_app_settings(agent_store::StoreActorHandle store,
                                                                          AppSettings settings) {
    std::string text = app_settings_json(settings);
    // On conflict the column default is not applied again, so the time is set explicitly.
    auto done = co_await store.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
        agent_store::sql_values(kKey, std::move(text)));
    if (!done.has_value()) co_return mivo::fail("failed to persist settings: " + done.error().display());
    co_return mivo::Result<void, std::string>();
}

}  // namespace agent_host::settings

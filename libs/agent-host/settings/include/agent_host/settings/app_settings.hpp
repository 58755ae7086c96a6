#pragma once
// The user interface's appearance settings: colour theme, accent colour and layout density,
// plus every further key the interface sends, kept unchanged. The program interprets none of
// the values; it supplies the defaults, checks that the three named ones are strings, and keeps
// the record as JSON text in the settings row "app_settings".
//
// JSON form: one compact object, "theme", "accent" and "density" first in that order, then the
// further keys in ascending order. The reader wants an object (no array form); a named key must
// hold a string and may not be given twice; a repeated further key keeps its last value.

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_store/actor.hpp"
#include "agent_types/record.hpp"
#include "mivo/result.hpp"
#include "platform/json/json.hpp"

namespace agent_host::settings {

struct AppSettings {
    std::string theme = "light";
    std::string accent = "ember";
    std::string density = "default";
    std::map<std::string, nlohmann::json> extra;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Stored text: one object, white space around it only.
mivo::Result<AppSettings, agent_types::record::ReadError> read_app_settings_text(std::string_view text);
// The "settings" argument of the settings command.
mivo::Result<AppSettings, agent_types::record::ReadError> read_app_settings(const nlohmann::json& value);

void write_app_settings(platform::json::JsonWriter& w, const AppSettings& settings);
std::string app_settings_json(const AppSettings& settings);

// The stored record, or the defaults when there is no row or it does not read. Fails only when
// the store does: "failed to read settings: {}".
boost::asio::awaitable<mivo::Result<AppSettings, std::string>> load_app_settings(agent_store::StoreActorHandle store);
// Upserts the row. "failed to persist settings: {}" when the store fails; the row is then
// unchanged.
boost::asio::awaitable<mivo::Result<void, std::string>> save_app_settings(agent_store::StoreActorHandle store,
                                                                          AppSettings settings);

}  // namespace agent_host::settings

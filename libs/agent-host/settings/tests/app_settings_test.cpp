/*
 * Pins the exact JSON text and error messages of the settings record, then its way through the
 * store and back. The reader is checked against a table of texts, the writer by comparing whole
 * strings, and load and save over a temporary store with no row, a good row, unreadable rows and
 * finally a closed store.
 */
#include "agent_host/settings/app_settings.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_store.hpp"

namespace agent_host::settings {
namespace {

using mivo_testing::run_to_end;
using Json = nlohmann::json;

// The text a default record is written as, and also a valid record to which a test can append
// something.
constexpr const char* kDefaults = R"({"theme":"light","accent":"ember","density":"default"})";

TEST(AppSettingsJson, ReaderRefusesWhatIsNotTheRecord) {
    struct Case {
        const char* text;
        const char* error;  // "" when it reads
    };
    // The three missing-field cases add one key at a time, which shows that the first absent key
    // in the order theme, accent, density is the one reported. An empty string is accepted as a
    // further key.
    const Case cases[] = {
        {R"({"theme":"dark","accent":"a","density":"d"})", ""},
        {R"(  {"density":"d","accent":"a","theme":"dark","":0}  )", ""},
        {R"({"theme":"a","accent":"b","density":"c","x":1,"x":2})", ""},
        {R"({})", "missing field `theme`"},
        {R"({"theme":"a"})", "missing field `accent`"},
        {R"({"theme":"a","accent":"b"})", "missing field `density`"},
        {R"({"theme":1,"accent":"b","density":"c"})", "invalid type: integer `1`, expected a string"},
        {R"({"theme":"a","theme":"b","accent":"b","density":"c"})", "duplicate field `theme`"},
        {R"(["a","b","c"])", "invalid type: sequence, expected struct AppSettings"},
        {R"("light")", "invalid type: string \"light\", expected struct AppSettings"},
        {R"(null)", "invalid type: null, expected struct AppSettings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = read_app_settings_text(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(got.has_value()) << got.error().message;
        } else {
            // Ends the test here on an unexpected success, because error() below needs a failed
            // result.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        }
    }
    // A repeated further key keeps its last value; anything after the object is refused.
    EXPECT_EQ(read_app_settings_text(R"({"theme":"a","accent":"b","density":"c","x":1,"x":2})")->extra.at("x"), 2);
    // The first object is valid by itself, so only the second one can cause the refusal.
    EXPECT_FALSE(read_app_settings_text(std::string(kDefaults) + " {}").has_value());
    // The IPC argument is read by the same rules.
    EXPECT_EQ(read_app_settings(Json{{"theme", 5}, {"accent", "b"}, {"density", "c"}}).error().message,
              "invalid type: integer `5`, expected a string");
}

TEST(AppSettingsJson, WritesNamedKeysFirstThenTheRestInKeyOrder) {
    EXPECT_EQ(app_settings_json(AppSettings{}), kDefaults);
    // Named and further keys come shuffled, and the nested object has "b" before "a". The output
    // sorts the nested keys too, because nlohmann::json keeps objects in key order by default,
    // while the array stays as given.
    auto read = read_app_settings_text(
        R"({"zeta":{"b":[1,2],"a":null},"density":"compact","alpha":3.5,"accent":"sea","theme":"dark"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(app_settings_json(*read),
              R"({"theme":"dark","accent":"sea","density":"compact","alpha":3.5,"zeta":{"a":null,"b":[1,2]}})");
}

TEST(AppSettingsStore, LoadsDefaultsSavesAndFallsBackOnUnreadableRows) {
    mivo_testing::TempStore store;
    // No row exists yet, and that counts as success with the defaults, not as an error.
    auto first = run_to_end(load_app_settings(store.handle()));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(app_settings_json(*first), kDefaults);

    // The further keys are given as "b", then "a", and come back as "a", then "b", since the map
    // orders them.
    AppSettings mine{"dark", "sea", "compact", {{"b", Json{{"nested", true}}}, {"a", 7}}};
    ASSERT_TRUE(run_to_end(save_app_settings(store.handle(), mine)).has_value());
    auto loaded = run_to_end(load_app_settings(store.handle()));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(app_settings_json(*loaded),
              R"({"theme":"dark","accent":"sea","density":"compact","a":7,"b":{"nested":true}})");

    // A second save replaces the one row and moves its time.
    ASSERT_TRUE(run_to_end(store.handle().execute("UPDATE settings SET updated_at = '2000-01-01 00:00:00'", {}))
                    .has_value());
    mine.theme = "light";
    ASSERT_TRUE(run_to_end(save_app_settings(store.handle(), mine)).has_value());
    EXPECT_EQ(store.scalar("SELECT count(*) || '' FROM settings WHERE key = ?1", "app_settings"), "1");
    // datetime('now') counts whole seconds, so two quick saves could carry the same time; the
    // backdated value makes the update certain to show.
    EXPECT_NE(store.scalar("SELECT updated_at FROM settings WHERE key = ?1", "app_settings"), "2000-01-01 00:00:00");
    EXPECT_EQ(run_to_end(load_app_settings(store.handle()))->theme, "light");

    // Stored text that does not read gives the defaults; the row stays as it is.
    for (const char* bad : {R"({"theme":"dark"})", R"({"theme":1,"accent":"a","density":"d"})", "not json"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(run_to_end(store.handle().execute("UPDATE settings SET value = ?1 WHERE key = 'app_settings'",
                                                      agent_store::sql_values(bad)))
                        .has_value());
        auto fallback = run_to_end(load_app_settings(store.handle()));
        ASSERT_TRUE(fallback.has_value());
        EXPECT_EQ(*fallback, AppSettings{});
        // Loading does not repair or delete the row, so the unreadable text is kept until the next
        // save.
        EXPECT_EQ(store.scalar("SELECT value FROM settings WHERE key = ?1", "app_settings"), bad);
    }
}

TEST(AppSettingsStore, StoreFailuresAreReported) {
    mivo_testing::TempStore store;
    store.shutdown();
    auto load = run_to_end(load_app_settings(store.handle()));
    ASSERT_FALSE(load.has_value());
    // Unlike an unreadable row, a failing store is not covered by the defaults. The prefix names
    // the operation, and the rest is the store's own message.
    EXPECT_EQ(load.error(), "failed to read settings: Migration error: Actor closed");
    auto save = run_to_end(save_app_settings(store.handle(), AppSettings{}));
    ASSERT_FALSE(save.has_value());
    EXPECT_EQ(save.error(), "failed to persist settings: Migration error: Actor closed");
}

}  // namespace
}  // namespace agent_host::settings

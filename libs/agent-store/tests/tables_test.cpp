/*
 * Checks how stored rows become typed values, first on rows built by hand and then against a real
 * encrypted database. The reader tests pass column values straight to the parsing functions, so
 * malformed shapes can be tried without a store. The fixture tests start a store in a temporary
 * directory and send each operation through its handle, with `run` blocking until the awaitable
 * ends. Raw SQL through that same handle plants rows, triggers and damaged values that the typed
 * functions then have to cope with.
 */
#include "agent_store/mcp.hpp"
#include "agent_store/tables.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/uuid.hpp"
#include "store_test_support.hpp"

namespace agent_store {
namespace {

using test::run;
using mcp::StoredEntry;

// Builds the eleven columns in the order `server_from` expects. The parameters are the columns the
// cases vary; the others hold fixed valid values, so a refusal can only come from the argument
// under test. A default `SqlValue()` stands for an absent command.
SqlRow server_row(SqlValue command, SqlValue args, SqlValue env, SqlValue created_at = SqlValue(1)) {
    return {SqlValue("id1"), SqlValue("name"), SqlValue("stdio"), std::move(command), std::move(args),
            SqlValue("https://u"), std::move(env), SqlValue("{}"), SqlValue("user"), std::move(created_at), SqlValue(2)};
}

TEST(McpReaders, ServerRowsAreStrictAndJsonColumnsFallBackToEmpty) {
    auto r = mcp::server_from(server_row(SqlValue(), SqlValue(R"(["-y","pkg"])"), SqlValue("{}")));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->command.has_value());
    EXPECT_EQ(r->url.value_or(""), "https://u");
    EXPECT_EQ(r->args, (std::vector<std::string>{"-y", "pkg"}));

    // An integer in the command column reads as no command and keeps the row, whereas the wrong
    // type in `created_at` on the next line rejects it.
    EXPECT_FALSE(mcp::server_from(server_row(SqlValue(5), SqlValue("[]"), SqlValue("{}")))->command.has_value());
    EXPECT_FALSE(mcp::server_from(server_row(SqlValue(), SqlValue("[]"), SqlValue("{}"), SqlValue("1"))).has_value())
        << "created_at stored as text makes the row unreadable";
    // Ten values instead of eleven: the column count is checked too, so a row missing its last
    // timestamp is refused.
    SqlRow short_row = server_row(SqlValue(), SqlValue("[]"), SqlValue("{}"));
    short_row.pop_back();
    EXPECT_FALSE(mcp::server_from(short_row).has_value());

    struct Case {
        const char* name;
        const char* args;
        const char* env;
        std::vector<std::string> want_args;
        mcp::EntryMap want_env;
    };
    // One bad element empties its whole column: `["a",1]` gives no arguments at all, not just "a".
    // In an entry, `secret` is required, `value` may be missing or null, and unknown keys are
    // ignored. The array form is positional, so `[false,"v"]` means secret false with value "v".
    const Case cases[] = {
        {"args not JSON", "not json", "{}", {}, {}},
        {"args with a number", R"(["a",1])", "{}", {}, {}},
        {"entry without secret", "[]", R"({"A":{"value":"x"}})", {}, {}},
        {"secret false, no value", "[]", R"({"A":{"secret":false}})", {}, {{"A", StoredEntry{false, std::nullopt}}}},
        {"null value and an unknown key", "[]", R"({"A":{"secret":false,"value":null,"extra":1}})", {},
         {{"A", StoredEntry{false, std::nullopt}}}},
        {"array form", "[]", R"({"A":[true],"B":[false,"v"]})", {},
         {{"A", StoredEntry{true, std::nullopt}}, {"B", StoredEntry{false, "v"}}}},
        {"a key given twice", "[]", R"({"A":{"secret":true,"secret":false}})", {}, {}},
        {"value of the wrong kind", "[]", R"({"A":{"secret":false,"value":3}})", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = mcp::server_from(server_row(SqlValue(), SqlValue(c.args), SqlValue(c.env)));
        ASSERT_TRUE(row.has_value()) << "a bad JSON column never hides the row";
        EXPECT_EQ(row->args, c.want_args);
        EXPECT_EQ(row->env, c.want_env);
    }

    // An absent value is left out of the JSON rather than written as null, and the reader accepts
    // that form.
    EXPECT_EQ(mcp::encode_entry({true, std::nullopt}), R"({"secret":true})");
    EXPECT_EQ(mcp::encode_entry({false, "v"}), R"({"secret":false,"value":"v"})");
    // Entries come out in key order whatever the order given: "b" is listed first here, yet "a" is
    // written first.
    EXPECT_EQ(mcp::encode_entries({{"b", {true, std::nullopt}}, {"a", {false, "x"}}}),
              R"({"a":{"secret":false,"value":"x"},"b":{"secret":true}})");
}

TEST(McpReaders, UnreadableToolOverridesFailClosed) {
    // Only the overrides column varies; the other five stay valid, so an empty result can be put
    // down to the overrides alone.
    auto trust = [](SqlValue overrides) {
        return mcp::trust_from(SqlRow{SqlValue("s"), SqlValue("fp"), SqlValue("user"), SqlValue("allow_tools"),
                                      std::move(overrides), SqlValue(5)});
    };
    auto good = trust(SqlValue(R"({"rm":"deny","ls":"allow"})"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->tool_overrides.at("rm"), "deny");
    EXPECT_EQ(good->trusted_at, 5);
    // A lost "deny" must not turn into "no overrides": the whole trust row reads as absent.
    for (const char* bad : {R"({"rm":1})", "not json", "[]", R"({"rm":"deny","rm":"allow"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(trust(SqlValue(bad)).has_value());
    }
    // An integer where JSON text belongs is refused like malformed text.
    EXPECT_FALSE(trust(SqlValue(7)).has_value());
}

TEST(RowReaders, OtherTablesNeedExactShapes) {
    EXPECT_TRUE(hooks::row_from(SqlRow{SqlValue("/f"), SqlValue("project"), SqlValue("fp"), SqlValue(1)}).has_value());
    EXPECT_FALSE(hooks::row_from(SqlRow{SqlValue("/f"), SqlValue("project"), SqlValue("fp"), SqlValue("1")}).has_value());
    EXPECT_TRUE(bg_agents::from_values(SqlRow{SqlValue("a"), SqlValue("/p"), SqlValue("running"), SqlValue("{}"),
                                              SqlValue(1), SqlValue(2)})
                    .has_value());
    EXPECT_FALSE(bg_agents::from_values(SqlRow{SqlValue("a"), SqlValue("/p"), SqlValue("running"), SqlValue(),
                                               SqlValue(1), SqlValue(2)})
                     .has_value());
    // Bad rows are dropped one by one instead of failing the batch. The second has three columns
    // and the third has its sequence number as text, so 1 and 4 remain, in their original order.
    auto rows = agent_transcripts::rows_from(SqlRows{{SqlValue(1), SqlValue("e1")},
                                                      {SqlValue(2), SqlValue("e2"), SqlValue("x")},
                                                      {SqlValue("3"), SqlValue("e3")},
                                                      {SqlValue(4), SqlValue("e4")}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event, "e1");
    EXPECT_EQ(rows[1].seq, 4);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty database. `handle_`
// is declared after `dir_` and is therefore destroyed before the directory.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override { handle_.emplace(test::start_store((dir_ / "mivo-agent.db").string(), "tables key")); }
    // Shuts the store down while the directory holding its file still exists.
    void TearDown() override { run(handle_->shutdown()); }
    // Gives -1 when the query fails, which no real count can equal. The table name is joined into
    // the SQL text, so pass only literals.
    std::int64_t count(const std::string& table) {
        auto rows = run(handle_->query("SELECT count(*) FROM " + table, {}));
        return rows.has_value() ? rows->front().front().integer() : -1;
    }
    mivo_testing::TempDir dir_;
    std::optional<StoreActorHandle> handle_;
};

TEST_F(TablesTest, ServersRoundTripAndRemoveAllOrNothing) {
    const StoreActorHandle& store = *handle_;
    mcp::McpServerRow row{"srv", "Server", "stdio", "npx", {"-y", "pkg"}, std::nullopt,
                          {{"TOKEN", {true, std::nullopt}}, {"MODE", {false, "fast"}}}, {}, "user", 100, 100};
    ASSERT_TRUE(run(mcp::save_server(store, row)).has_value());
    // Same id, different name and times: the second save must take the update path.
    mcp::McpServerRow changed = row;
    changed.name = "Renamed";
    changed.created_at = 999;
    changed.updated_at = 200;
    ASSERT_TRUE(run(mcp::save_server(store, changed)).has_value());
    auto got = run(mcp::get_server(store, "srv"));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    changed.created_at = 100;  // an update keeps the first created_at
    EXPECT_EQ(**got, changed);
    // A missing server is a successful result holding an empty optional, not an error.
    EXPECT_FALSE(run(mcp::get_server(store, "nobody"))->has_value());

    // One row in each dependent table plus the server itself gives the total of 3 expected after
    // the refused removal.
    ASSERT_TRUE(run(store.execute("INSERT INTO mcp_secrets VALUES ('srv', 'env', 'TOKEN', 'secret')", {})).has_value());
    ASSERT_TRUE(run(store.execute("INSERT INTO mcp_trust (server_id, fingerprint, scope, decision, trusted_at) "
                                  "VALUES ('srv', 'fp', 'user', 'ask_each', 1)",
                                  {}))
                    .has_value());
    // A refused server delete undoes the secret and trust deletes before it.
    ASSERT_TRUE(run(store.execute("CREATE TRIGGER keep BEFORE DELETE ON mcp_servers BEGIN SELECT RAISE(ABORT, 'kept'); END",
                                  {}))
                    .has_value());
    auto refused = run(mcp::remove_server(store, "srv"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "Database error: kept");
    EXPECT_EQ(count("mcp_secrets") + count("mcp_trust") + count("mcp_servers"), 3);

    ASSERT_TRUE(run(store.execute("DROP TRIGGER keep", {})).has_value());
    EXPECT_TRUE(run(mcp::remove_server(store, "srv")).has_value());
    EXPECT_EQ(count("mcp_secrets") + count("mcp_trust") + count("mcp_servers"), 0);
    EXPECT_TRUE(run(mcp::remove_server(store, "srv")).has_value()) << "removing a missing server succeeds";
    // The fallback 99 keeps a failed call from passing as "nothing removed".
    EXPECT_EQ(run(mcp::clear_trust(store, "srv")).value_or(99), 0u);
    EXPECT_EQ(run(hooks::clear_trust(store, "/nowhere")).value_or(99), 0u);
}

TEST_F(TablesTest, TranscriptMarkerAndFlagCache) {
    const StoreActorHandle& store = *handle_;
    ASSERT_TRUE(run(store.execute("INSERT INTO agent_transcripts VALUES ('a', 1, '{}', 2)", {})).has_value());
    using agent_transcripts::Truncation;
    auto truncation = [&](const char* agent) {
        auto r = run(agent_transcripts::is_truncated(store, agent));
        EXPECT_TRUE(r.has_value());
        return r.value_or(Truncation::Whole);
    };
    EXPECT_EQ(truncation("a"), Truncation::Whole);
    EXPECT_EQ(truncation("unknown"), Truncation::Whole);
    // Sequence number 0 is the truncation marker: adding it flips agent "a" from Whole to
    // Truncated, though row 1 is unchanged.
    ASSERT_TRUE(run(store.execute("INSERT INTO agent_transcripts VALUES ('a', 0, '{}', 2)", {})).has_value());
    EXPECT_EQ(truncation("a"), Truncation::Truncated);
    // `delete_statement` only builds the statement; the transaction runs it. The marker goes along
    // with the event, leaving no rows.
    ASSERT_TRUE(run(store.transaction({agent_transcripts::delete_statement("a")})).has_value());
    EXPECT_EQ(count("agent_transcripts"), 0);

    auto empty = run(flag_cache::load(store));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->flags.empty());
    EXPECT_EQ(empty->version, "");
    EXPECT_EQ(empty->fetched_at, 0);
    // "b" is inserted first but loads second, so flags come back in key order. The single version
    // and fetch time are those of "b", whose time 20 is later than 10.
    ASSERT_TRUE(run(store.execute("INSERT INTO flag_cache VALUES ('b', 0, 1, 'v2', 20), ('a', 1, 0, 'v1', 10)", {}))
                    .has_value());
    auto loaded = run(flag_cache::load(store));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->flags, (std::vector<flag_cache::CachedFlag>{{"a", true, false}, {"b", false, true}}));
    EXPECT_EQ(loaded->version, "v2");
    EXPECT_EQ(loaded->fetched_at, 20);

    // The installation's identifier is made once, then read back unchanged.
    auto id = run(flag_cache::install_id(store));
    ASSERT_TRUE(id.has_value());
    auto parsed = platform::crypto::Uuid::parse(*id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version(), 4);
    // Printing the parsed value must give back the same text, so the stored id is already in
    // canonical form.
    EXPECT_EQ(parsed->to_string(), *id);
    EXPECT_EQ(run(flag_cache::install_id(store)).value(), *id);
    EXPECT_EQ(count("install_identity"), 1);
    // A blob in place of text must give an error; a new id is not quietly made in its place.
    ASSERT_TRUE(run(store.execute("UPDATE install_identity SET install_id = x'00'", {})).has_value());
    auto unreadable = run(flag_cache::install_id(store));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message, "install id missing");
}

}  // namespace
}  // namespace agent_store

/*
 * Tests the schema migrations against encrypted databases in temporary folders. Opening a store
 * does not migrate it: each test takes the raw connection and calls run_migrations, with the full
 * list or with a shortened or extended one. A run is judged by the rows in schema_migrations, the
 * "pre-N" backup files and the surviving data. The last test checks the finished schema itself,
 * meaning its cascades, search index and constraints.
 */
#include "agent_store/migrations.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "agent_store/db.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "store_test_support.hpp"

namespace agent_store {
namespace {

using test::RawDb;

// A fixed key spares these tests a key file and lets RawDb open the backups directly.
constexpr const char* kKey = "migration key";

using test::scalar;

// Runs every statement in the string and stops at the first error. The message is dropped, so a
// false result says only that something was refused.
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Gives two lower-case digits per byte, so 0x0a becomes "0a" and the result has 64 characters, the
// form kept in the checksum column.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    for (unsigned char b : digest)
        out += fmt::format("{:02x}", b);
    return out;
}

// Lists, in ascending order, the versions from 1 to 9 that have a backup file. Higher versions are
// not looked at, so the failing-migration test checks its files by name.
std::vector<int> backups(const mivo_testing::TempDir& dir) {
    std::vector<int> out;
    for (int v = 1; v <= 9; ++v)
        if (std::filesystem::exists(dir / fmt::format("mivo-agent.db.pre-{}", v)))
            out.push_back(v);
    return out;
}

TEST(Migrations, NewDatabaseGetsAllNineWithBackupsAndBookkeeping) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    auto store = Store::open_or_create_with_key(path, kKey);
    ASSERT_TRUE(store.has_value());
    sqlite3* db = store->connection();
    ASSERT_TRUE(run_migrations(db, path).has_value());

    // Backup N is made before migration N is applied, so even the empty database gets a "pre-1".
    EXPECT_EQ(backups(dir), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(scalar(db, "SELECT group_concat(version || ':' || name, ',') FROM schema_migrations ORDER BY version"),
              "1:initial_schema,2:workspace_trust_state,3:flag_cache,4:install_identity,5:bg_agents,"
              "6:agent_transcripts,7:mcp,8:hook_trust,9:conversation_records");
    // Recomputes each checksum from the SQL text, which ties the stored value to the exact script
    // that was applied.
    for (const Migration& m : get_migrations())
        EXPECT_EQ(scalar(db, fmt::format("SELECT checksum FROM schema_migrations WHERE version = {}", m.version)),
                  sha256_hex(m.sql));

    // Up to date: nothing applied, no backup made.
    std::filesystem::remove(dir / "mivo-agent.db.pre-9");
    // The last backup was deleted just before, so finding it again would mean that this second run
    // had made one.
    ASSERT_TRUE(run_migrations(db, path).has_value());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations"), "9");
    EXPECT_FALSE(std::filesystem::exists(dir / "mivo-agent.db.pre-9"));
}

TEST(Migrations, OlderDatabasesMoveForwardKeepingDataAndBackingUpWhatIsInTheLog) {
    // Stops at 8 because a database at version 9 has nothing left to apply, which the test above
    // covers.
    for (int from = 1; from <= 8; ++from) {
        SCOPED_TRACE(fmt::format("from version {}", from));
        mivo_testing::TempDir dir;
        std::string path = (dir / "mivo-agent.db").string();
        auto store = Store::open_or_create_with_key(path, kKey);
        ASSERT_TRUE(store.has_value());
        sqlite3* db = store->connection();
        // Applying only the first entries of the real list produces a genuine database at the
        // version being tested.
        ASSERT_TRUE(run_migrations(db, path, get_migrations().first(static_cast<std::size_t>(from))).has_value());
        // Removes the backups made by this setup, so that backups() later reports only those of
        // the second run.
        for (int v = 1; v <= from; ++v)
            std::filesystem::remove(dir / fmt::format("mivo-agent.db.pre-{}", v));
        // Committed but (most likely) still only in the write-ahead log.
        ASSERT_TRUE(exec(db, "INSERT INTO workspaces (id, name, path) VALUES ('w1', 'one', '/p/one')"));

        ASSERT_TRUE(run_migrations(db, path).has_value());
        std::vector<int> want;
        // Only the steps still to be applied get a backup: starting from version 6, the expected
        // list is 7, 8, 9.
        for (int v = from + 1; v <= 9; ++v)
            want.push_back(v);
        EXPECT_EQ(backups(dir), want);
        EXPECT_EQ(scalar(db, "SELECT group_concat(version, ',') FROM schema_migrations"),
                  fmt::format("{}", fmt::join(std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}, ",")));
        // The insert names no trust_state, so "untrusted" has to come from the schema, and the row
        // itself has to survive the upgrade.
        EXPECT_EQ(scalar(db, "SELECT name || ':' || trust_state FROM workspaces"), "one:untrusted");
        // From version 8 the first backup of the run is "pre-9", taken while the new row may still
        // be in the log. A plain copy of the database file could miss that row.
        if (from == 8) {
            // The backup is a consistent copy under the same key, with the logged row in it.
            RawDb backup((dir / "mivo-agent.db.pre-9").string(), kKey);
            EXPECT_EQ(backup.scalar("SELECT name FROM workspaces"), "one");
            EXPECT_EQ(backup.scalar("SELECT max(version) FROM schema_migrations"), "8");
            EXPECT_EQ(backup.scalar("PRAGMA integrity_check"), "ok");
            RawDb wrong((dir / "mivo-agent.db.pre-9").string(), "other");
            // rfind at position 0 gives either 0 or npos, so this asks whether the text starts
            // with "error". Reading sqlite_master needs the file's first page, which the wrong key
            // must not unlock.
            EXPECT_NE(wrong.scalar("SELECT count(*) FROM sqlite_master").rfind("error", 0), std::string::npos);
        }
    }
}

TEST(Migrations, FailingMigrationLeavesNothingAndStopsTheRun) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    auto store = Store::open_or_create_with_key(path, kKey);
    ASSERT_TRUE(store.has_value());
    sqlite3* db = store->connection();

    std::vector<Migration> list(get_migrations().begin(), get_migrations().end());
    // The first statement succeeds before the second fails, so a leftover table "nine" would show
    // that the step was not rolled back as a whole.
    list.push_back({10, "broken", "CREATE TABLE nine(x); INSERT INTO missing VALUES (1);"});
    // This step is valid by itself, so the absence of table "ten" proves that the run stopped at
    // the failure.
    list.push_back({11, "after", "CREATE TABLE ten(x);"});
    auto result = run_migrations(db, path, list);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, StoreError::Kind::Database);
    EXPECT_NE(result.error().message.find("missing"), std::string::npos);
    // Versions 1 to 9 were applied in the same run and stay, so a failure undoes its own step and
    // not the earlier ones.
    EXPECT_EQ(scalar(db, "SELECT max(version) FROM schema_migrations"), "9");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('nine', 'ten')"), "0");
    // The backup of the failing step is kept because it was made before the step ran; step 11 was
    // never reached.
    EXPECT_TRUE(std::filesystem::exists(dir / "mivo-agent.db.pre-10"));
    EXPECT_FALSE(std::filesystem::exists(dir / "mivo-agent.db.pre-11"));

    // A newer database (version 99) is opened without changes.
    ASSERT_TRUE(exec(db, "INSERT INTO schema_migrations VALUES (99, 'future', 'x', datetime('now'), 0)"));
    // The list still contains the broken step 10, so success by itself shows that no step was
    // tried.
    ASSERT_TRUE(run_migrations(db, path, list).has_value());
    // Nine applied versions plus the inserted row for 99 make ten.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations"), "10");
}

TEST(Schema, CascadesSearchIndexAndChecksHold) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    auto store = Store::open_or_create_with_key(path, kKey);
    ASSERT_TRUE(store.has_value());
    sqlite3* db = store->connection();
    ASSERT_TRUE(run_migrations(db, path).has_value());

    // Builds two separate trees: a workspace with a conversation, message, run and step, and an
    // MCP server with a secret and a trust decision.
    ASSERT_TRUE(exec(db,
                     "INSERT INTO workspaces (id, name, path) VALUES ('w', 'w', '/w');"
                     "INSERT INTO conversations (id, workspace_id, title) VALUES ('c', 'w', 't');"
                     "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m', 'c', 'user', 'alpha beta');"
                     "INSERT INTO runs (id, conversation_id, status, mode) VALUES ('r', 'c', 'done', 'chat');"
                     "INSERT INTO run_steps (id, run_id, step_type, payload) VALUES ('s', 'r', 'ToolCall', '{}');"
                     "INSERT INTO mcp_servers (id, name, transport, created_at, updated_at) VALUES ('m1', 'n', 'stdio', 1, 1);"
                     "INSERT INTO mcp_secrets VALUES ('m1', 'env', 'TOKEN', 'v');"
                     "INSERT INTO mcp_trust (server_id, fingerprint, scope, decision, trusted_at) VALUES ('m1', 'f', 'user', 'deny', 1);"));
    // The test never writes to messages_fts, so the schema has to keep the index in step with
    // messages.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'beta'"), "1");
    ASSERT_TRUE(exec(db, "UPDATE messages SET content = 'gamma' WHERE id = 'm'"));
    // After an update the old word must be gone and the new one present; an index that only added
    // entries would still find "beta".
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'beta'"), "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'gamma'"), "1");

    ASSERT_TRUE(exec(db, "DELETE FROM workspaces WHERE id = 'w'"));
    // Counts cannot be negative, so a sum of 0 means that all four tables are empty.
    EXPECT_EQ(scalar(db, "SELECT (SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages) + "
                         "(SELECT count(*) FROM runs) + (SELECT count(*) FROM run_steps)"),
              "0");
    // Rows removed by the cascade must leave the search index too, not just rows deleted directly.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'gamma'"), "0");
    ASSERT_TRUE(exec(db, "DELETE FROM mcp_servers WHERE id = 'm1'"));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM mcp_secrets"), "0");
    // Secrets go with their server, but the trust decision outlives it.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM mcp_trust"), "1");

    EXPECT_TRUE(exec(db, "INSERT INTO install_identity (id, install_id) VALUES (1, 'a')"));
    // The row with id 1 was accepted just above, so the table refuses a second identity under
    // another id.
    EXPECT_FALSE(exec(db, "INSERT INTO install_identity (id, install_id) VALUES (2, 'b')"));
    EXPECT_FALSE(exec(db, "INSERT INTO workspaces (id, name, path, trust_state) VALUES ('x', 'x', '/x', 'maybe')"));
    EXPECT_FALSE(exec(db, "INSERT INTO hook_trust VALUES ('/f', 'user', 'fp', 1)"));
}

}  // namespace
}  // namespace agent_store

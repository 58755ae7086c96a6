/*
 * Brings a store's schema up to date by running the migrations it has not had yet, in list order.
 * run_migrations makes sure the bookkeeping table exists, reads the highest version recorded
 * there, and for each later migration first takes a backup of the database file and then applies
 * the SQL. Each migration commits together with its own bookkeeping row, so the recorded version
 * and the schema move as one. The first failure ends the run and leaves the earlier migrations
 * committed, and the next run carries on from there.
 */
#include "agent_store/migrations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "key_file.hpp"
#include "platform/crypto/hash.hpp"
#include "sqlite_util.hpp"

namespace agent_store {
namespace {

// The full-text table is an external-content index: it stores no copy of the text but reads it
// from messages by rowid. SQLite does not keep such an index in step by itself, so the three
// triggers do. Removing an entry takes the special 'delete' insert with exactly the old values,
// because the index cannot look them up once the row has changed. An update is therefore a
// 'delete' of the old values followed by an insert of the new ones.
constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE conversations (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_conversations_workspace_id ON conversations(workspace_id);
CREATE TABLE messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_messages_conversation_id ON messages(conversation_id);
CREATE VIRTUAL TABLE messages_fts USING fts5(
    content,
    conversation_id UNINDEXED,
    content='messages',
    content_rowid='rowid'
);
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content, conversation_id) VALUES (new.rowid, new.content, new.conversation_id);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, conversation_id) VALUES('delete', old.rowid, old.content, old.conversation_id);
END;
CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, conversation_id) VALUES('delete', old.rowid, old.content, old.conversation_id);
    INSERT INTO messages_fts(rowid, content, conversation_id) VALUES (new.rowid, new.content, new.conversation_id);
END;
CREATE TABLE runs (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    mode TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    error TEXT
);
CREATE INDEX idx_runs_conversation_id ON runs(conversation_id);
CREATE TABLE run_steps (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
    step_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_run_steps_run_id ON run_steps(run_id);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE grants (
    id TEXT PRIMARY KEY,
    tool_name TEXT NOT NULL,
    shape_hash TEXT NOT NULL,
    scope TEXT NOT NULL,
    expires_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX idx_grants_tool_shape ON grants(tool_name, shape_hash);
CREATE TABLE audit_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    hash TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// SQLite adds a NOT NULL column to a table only with a default that is not NULL. Workspaces that
// already exist take that default, so all of them start out as 'untrusted'.
constexpr std::string_view kWorkspaceTrustState = R"sql(
ALTER TABLE workspaces ADD COLUMN trust_state TEXT NOT NULL DEFAULT 'untrusted'
    CHECK (trust_state IN ('trusted','untrusted'));
)sql";

// Times here are integers without a default, so whoever inserts must supply them, unlike the
// datetime('now') text columns of the first schema.
constexpr std::string_view kFlagCache = R"sql(
CREATE TABLE flag_cache (
    key TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL,
    killed INTEGER NOT NULL,
    version TEXT NOT NULL,
    fetched_at INTEGER NOT NULL
);
)sql";

// The check on id allows the single value 1 and the primary key allows it once, so the table holds
// at most one row.
constexpr std::string_view kInstallIdentity = R"sql(
CREATE TABLE install_identity (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    install_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The index leads with project_root and then created_at, so one project's rows can be read in
// order of creation without a sort.
constexpr std::string_view kBgAgents = R"sql(
CREATE TABLE bg_agents (
    id TEXT PRIMARY KEY,
    project_root TEXT NOT NULL,
    state TEXT NOT NULL,
    record TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_bg_agents_project ON bg_agents(project_root, created_at);
)sql";

// Without a rowid the rows are stored in primary key order, which keeps one agent's events
// together and sorted by seq. A seq can occur once per agent.
constexpr std::string_view kAgentTranscripts = R"sql(
CREATE TABLE agent_transcripts (
    agent_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    event TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    PRIMARY KEY (agent_id, seq)
) WITHOUT ROWID;
)sql";

// mcp_secrets rows go with their server through the cascade, when foreign keys are enabled on the
// connection. mcp_trust has no such reference, so its rows outlive a server unless deleted
// explicitly. The CHECK lists are part of the stored schema: a new transport, scope or decision
// needs a migration, or inserts that use it fail.
constexpr std::string_view kMcp = R"sql(
CREATE TABLE mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    transport TEXT NOT NULL CHECK (transport IN ('stdio','http')),
    command TEXT,
    args TEXT NOT NULL DEFAULT '[]',
    url TEXT,
    env TEXT NOT NULL DEFAULT '{}',
    headers TEXT NOT NULL DEFAULT '{}',
    scope TEXT NOT NULL DEFAULT 'user' CHECK (scope IN ('user','project','plugin')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE mcp_secrets (
    server_id TEXT NOT NULL REFERENCES mcp_servers(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('env','header')),
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (server_id, kind, name)
) WITHOUT ROWID;
CREATE TABLE mcp_trust (
    server_id TEXT PRIMARY KEY,
    fingerprint TEXT NOT NULL,
    scope TEXT NOT NULL,
    decision TEXT NOT NULL CHECK (decision IN ('deny','ask_each','allow_tools')),
    tool_overrides TEXT NOT NULL DEFAULT '{}',
    trusted_at INTEGER NOT NULL
);
)sql";

// The file is the key, so a file has one approval at a time, tied to one fingerprint.
constexpr std::string_view kHookTrust = R"sql(
CREATE TABLE hook_trust (
    file TEXT PRIMARY KEY,
    source TEXT NOT NULL CHECK (source IN ('project','plugin')),
    fingerprint TEXT NOT NULL,
    approved_at INTEGER NOT NULL
);
)sql";

// The conversations the window shows, one JSON record each (the window's own shape), so that
// they are kept whatever their size and encrypted with the rest of the store.
constexpr std::string_view kConversationRecords = R"sql(
CREATE TABLE conversation_records (
    id TEXT PRIMARY KEY,
    record TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_conversation_records_created ON conversation_records(created_at);
)sql";

// Append only, with rising versions. A store compares just its highest recorded version, so a
// store at 9 would never run an entry added later with a lower number, nor notice an edit to one
// it has already run. A schema change is a new entry at the end.
constexpr Migration kMigrations[] = {
    {1, "initial_schema", kInitialSchema},
    {2, "workspace_trust_state", kWorkspaceTrustState},
    {3, "flag_cache", kFlagCache},
    {4, "install_identity", kInstallIdentity},
    {5, "bg_agents", kBgAgents},
    {6, "agent_transcripts", kAgentTranscripts},
    {7, "mcp", kMcp},
    {8, "hook_trust", kHookTrust},
    {9, "conversation_records", kConversationRecords},
};

// Run on every start, hence IF NOT EXISTS. The primary key on version makes a second record of the
// same migration fail, which rolls that whole migration back.
constexpr const char* kBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "checksum TEXT NOT NULL, "
    "applied_at TEXT NOT NULL, "
    "duration_ms INTEGER NOT NULL)";

// MAX over an empty table yields one row holding NULL, not zero rows. That is why the kind is
// checked: a new store counts as version 0 and gets every migration.
std::int64_t current_version(sqlite3* db) {
    auto rows = detail::query(db, "SELECT MAX(version) FROM schema_migrations", {});
    if (!rows.has_value() || rows->empty() || rows->front().empty() || !rows->front().front().is_integer())
        return 0;
    return rows->front().front().integer();
}

// A consistent snapshot through the open connection: it sees what is still in the
// write-ahead log, and the copy is encrypted with the connection's own key. Written under a
// temporary name, then renamed over an older backup of the same version.
Result<void> back_up(sqlite3* db, const std::string& path, std::int32_t version) {
    struct stat st {};
    // With no file to be found at the path, as for an in-memory database, there is nothing to copy
    // and the migration goes ahead.
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::string target = backup_path(path, version);
    std::string temp = target + ".incoming";
    // A run that was cut short may have left this file behind, and VACUUM INTO refuses a target
    // that is not empty.
    std::remove(temp.c_str());
    auto fail_with = [&](std::string text) -> Result<void> {
        std::remove(temp.c_str());
        return mivo::fail(StoreError::migration(std::move(text)));
    };
    // Made empty and 0600 first: SQLite would make it 0644 less the umask.
    if (!detail::open_private(temp, O_WRONLY))
        return fail_with(std::strerror(errno));
    // VACUUM cannot run inside a transaction, so the backup has to come before apply opens one.
    // The file name is bound as a parameter, so quotes in a path need no escaping.
    auto vacuumed = detail::query(db, "VACUUM INTO ?1", std::vector<SqlValue>{SqlValue(temp)});
    if (!vacuumed.has_value())
        return fail_with(vacuumed.error().message);
    // The rename stays within one folder and replaces the target in a single step, so the backup's
    // name never refers to a half-written copy.
    if (std::rename(temp.c_str(), target.c_str()) != 0)
        return fail_with(std::strerror(errno));
    detail::sync_folder_of(target);
    return {};
}

// SQLite ends the transaction itself after some errors, such as a full disk, and a ROLLBACK would
// then fail. Autocommit is 0 only while a transaction is open. The result of the rollback is
// ignored so that the caller gets the error that caused it.
void roll_back_if_open(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0)
        detail::exec(db, "ROLLBACK").ignore();
}

Result<void> apply(sqlite3* db, const Migration& migration) {
    const auto started = std::chrono::steady_clock::now();
    MIVO_TRY_OK(detail::exec(db, "BEGIN DEFERRED"));
    // The steps sit in a lambda so that an early return from any of the MIVO_TRY macros lands at
    // the rollback check below instead of leaving apply with the transaction open.
    auto run = [&]() -> Result<void> {
        // sqlite3_exec needs text ending in a null character, which a string_view does not
        // promise.
        std::string sql(migration.sql);
        MIVO_TRY_OK(detail::exec(db, sql.c_str()));
        // Taken over the exact SQL text, so even a change of white space gives another checksum.
        std::string checksum = platform::crypto::sha256_hex(migration.sql);
        auto elapsed = std::chrono::steady_clock::now() - started;
        std::int64_t duration_ms =
            elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        MIVO_TRY(detail::Statement insert,
                 detail::prepare(db, "INSERT INTO schema_migrations (version, name, checksum, applied_at, duration_ms) "
                                     "VALUES (?1, ?2, ?3, datetime('now'), ?4)"));
        std::vector<SqlValue> params{SqlValue(migration.version), SqlValue(migration.name), SqlValue(checksum),
                                     SqlValue(duration_ms)};
        MIVO_TRY_OK(detail::bind_params(db, insert, params));
        MIVO_TRY_OK(detail::step_without_rows(db, insert));
        // A COMMIT that fails, for example because the database is busy, can leave the transaction
        // open; its error is returned like the others and so reaches the rollback too.
        return detail::exec(db, "COMMIT");
    };
    auto done = run();
    if (!done.has_value())
        roll_back_if_open(db);
    return done;
}

}  // namespace

std::span<const Migration> get_migrations() { return kMigrations; }

// The last extension is replaced, not added to: "store.db" and "store.sqlite" with version 7 both
// give "store.db.pre-7". The number is that of the migration about to run, so the file holds the
// schema before it.
std::string backup_path(const std::string& path, std::int32_t version) {
    return std::filesystem::path(path).replace_extension(fmt::format("db.pre-{}", version)).string();
}

Result<void> run_migrations(sqlite3* db, const std::string& path) { return run_migrations(db, path, kMigrations); }

Result<void> run_migrations(sqlite3* db, const std::string& path, std::span<const Migration> migrations) {
    MIVO_TRY_OK(detail::exec(db, kBookkeeping));
    // Read once, before the loop. With 7 recorded and the list above, 8 and 9 run; should 9 fail,
    // 8 stays and the next start tries only 9.
    const std::int64_t current = current_version(db);
    for (const Migration& migration : migrations) {
        if (migration.version <= current)
            continue;
        // A failed backup stops the run before the schema is touched. Every pending migration gets
        // its own backup, so a store two versions behind ends up with two files.
        MIVO_TRY_OK(back_up(db, path, migration.version));
        MIVO_TRY_OK(apply(db, migration));
    }
    return {};
}

}  // namespace agent_store

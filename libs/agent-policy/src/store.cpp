/*
 * Keeps permission grants in one SQLite table and finds the grant that covers a tool call. A new
 * store opens an in-memory database and creates the table and its index; this comes first because
 * SQLite resolves table names when a statement is prepared. Adding and checking then borrow their
 * statements from a cache that prepares them on first use. The SQL matches only tool name and
 * shape, while expiry and run are tested row by row in C++. Failures come back as StoreError
 * values.
 */
#include "agent_policy/store.hpp"

#include <fmt/format.h>

#include "sqlite_util.hpp"

namespace agent_policy {
namespace {

using detail::Statement;

constexpr const char* kCreateGrants =
    "CREATE TABLE IF NOT EXISTS grants (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    tool_class TEXT NOT NULL,\n"
    "    tool_name TEXT NOT NULL,\n"
    "    shape_hash TEXT NOT NULL,\n"
    "    scope TEXT NOT NULL,\n"
    "    run_id TEXT,\n"
    "    expires_at INTEGER,\n"
    "    created_at INTEGER NOT NULL\n"
    ")";
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_grants_shape ON grants(tool_name, shape_hash)";
// The cache recognises a statement by the address of its text and keeps only a view of it, so this
// text and kSelect must stay constants that outlive the store.
constexpr std::string_view kInsert =
    "INSERT INTO grants (id, tool_class, tool_name, shape_hash, scope, run_id, expires_at, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// check_grant reads the columns by position, 0 for id up to 6 for expires_at, so the two lists
// change together. There is no ORDER BY: the order of several matching rows is left to SQLite.
constexpr std::string_view kSelect =
    "SELECT id, tool_class, tool_name, shape_hash, scope, run_id, expires_at\n"
    "FROM grants\n"
    "WHERE tool_name = ?1 AND shape_hash = ?2";

std::string_view scope_text(GrantScope scope) {
    switch (scope) {
        case GrantScope::Once: return "once";
        case GrantScope::Run: return "run";
        case GrantScope::Session: return "session";
        case GrantScope::Always: return "always";
    }
    return "once";
}

// The inverse of scope_text for its four names. Unknown text becomes Once, so a damaged row never
// reads as Always.
GrantScope scope_from_text(std::string_view text) {
    if (text == "session") return GrantScope::Session;
    if (text == "always") return GrantScope::Always;
    if (text == "run") return GrantScope::Run;
    return GrantScope::Once;
}

// The cast drops the fraction, so 100.9 seconds is stored and compared as 100.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds, compared as the grant stores them: a grant is still valid at the very second
// of its expiry.
bool expired(const std::optional<std::chrono::system_clock::time_point>& expires_at) {
    // An expiry at 100.2 still holds at 100.9, since both count as 100, and has passed at 101. No
    // expiry never passes.
    return expires_at && unix_seconds(*expires_at) < unix_seconds(std::chrono::system_clock::now());
}

}  // namespace

std::string to_string(const StoreError& error) { return error.message; }

namespace detail {

// sqlite3_close_v2 puts off the real close while statements are unfinalized, so the handle may go
// before the cached statements.
void SqliteCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

mivo::Result<SqliteHandle, StoreError> open_in_memory() {
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out the connection's own lock: two threads must not use one store at the same
    // time.
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // Owned before the error check, because a failed open can still hand back a handle that has to
    // be closed.
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) return mivo::fail(last_error(raw, rc));
    return db;
}

}  // namespace detail

GrantStore::GrantStore(detail::SqliteHandle db)
    : db_(std::move(db)), statements_(std::make_unique<detail::StatementCache>()) {}
GrantStore::GrantStore(GrantStore&&) noexcept = default;
GrantStore& GrantStore::operator=(GrantStore&&) noexcept = default;
GrantStore::~GrantStore() = default;

mivo::Result<GrantStore, StoreError> GrantStore::new_in_memory() {
    MIVO_TRY(detail::SqliteHandle db, detail::open_in_memory());
    GrantStore store(std::move(db));
    MIVO_TRY_OK(store.init_tables());
    return store;
}

// Both statements say IF NOT EXISTS, so a second call changes nothing. The index covers the two
// columns that kSelect compares.
mivo::Result<void, StoreError> GrantStore::init_tables() {
    MIVO_TRY_OK(detail::exec(db_.get(), kCreateGrants));
    return detail::exec(db_.get(), kCreateIndex);
}

// The id is the primary key, so a second grant with the same id fails here and the first one
// stays.
mivo::Result<void, StoreError> GrantStore::add_grant(const Grant& grant) {
    MIVO_TRY(Statement stmt, statements_->use(db_.get(), kInsert));
    std::optional<std::int64_t> expires;
    if (grant.expires_at) expires = unix_seconds(*grant.expires_at);
    int rc = SQLITE_OK;
    // Every bind runs, in order, and the first error code is the one kept.
    for (int r : {stmt.bind(1, grant.id), stmt.bind(2, grant.tool_class), stmt.bind(3, grant.tool_name),
                  stmt.bind(4, grant.shape_hash), stmt.bind(5, scope_text(grant.scope)), stmt.bind(6, grant.run_id),
                  stmt.bind(7, expires), stmt.bind(8, unix_seconds(std::chrono::system_clock::now()))})
        if (rc == SQLITE_OK) rc = r;
    if (rc != SQLITE_OK) return mivo::fail(detail::last_error(db_.get(), rc));
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE) return mivo::fail(detail::last_error(db_.get(), rc));
    return {};
}

mivo::Result<std::optional<Grant>, StoreError> GrantStore::check_grant(std::string_view tool_name,
                                                                        std::string_view shape,
                                                                        const std::optional<std::string>& run_id) {
    // The borrowed statement is reset when it leaves scope, so returning from the middle of the
    // rows still leaves it ready to be bound again.
    MIVO_TRY(Statement stmt, statements_->use(db_.get(), kSelect));
    int rc = stmt.bind(1, tool_name);
    if (rc == SQLITE_OK) rc = stmt.bind(2, shape);
    if (rc != SQLITE_OK) return mivo::fail(detail::last_error(db_.get(), rc));
    // A failure while stepping ends the search as if no further rows existed.
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        auto id = stmt.text(0);
        auto tool_class = stmt.text(1);
        auto name = stmt.text(2);
        auto shape_hash = stmt.text(3);
        auto scope = stmt.text(4);
        if (!id || !tool_class || !name || !shape_hash || !scope) continue;
        Grant grant{*id, *tool_class, *name, *shape_hash, scope_from_text(*scope), stmt.text(5), std::nullopt};
        if (sqlite3_column_type(stmt.get(), 6) == SQLITE_INTEGER) {
            std::int64_t secs = sqlite3_column_int64(stmt.get(), 6);
            // Seconds that no time point can hold count as no expiry.
            constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::duration::max())
                                                .count();
            // Both bounds are excluded so that the conversion to the clock's finer ticks cannot
            // overflow.
            if (secs > -kLimit && secs < kLimit)
                grant.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
        }
        if (expired(grant.expires_at)) continue;
        // Only Run grants compare run ids. Two absent ids are equal, so a Run grant without an id
        // matches a call without one.
        if (grant.scope == GrantScope::Run && grant.run_id != run_id) continue;
        return std::optional<Grant>(std::move(grant));
    }
    // No match is a success with an empty value, not an error.
    return std::optional<Grant>();
}

}  // namespace agent_policy

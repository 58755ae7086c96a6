/*
 * Builds audit events and appends them to an in-memory SQLite table, each linked by SHA-256 to the
 * one before. AuditEvent::make fills in the id, time, type and payload; append_event then opens a
 * transaction in which the end of the chain is found, the hash computed and the row inserted. The
 * connection and the remembered end of the chain are shared by successive appends without a lock
 * here.
 */
#include "agent_policy/audit.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"
#include "sqlite_util.hpp"

namespace agent_policy {
namespace {

using detail::Statement;

// The primary key on id makes a second append of the same event fail. Nothing here forces seq to
// be unique; that rests on appends running one at a time.
constexpr const char* kCreateAudit =
    "CREATE TABLE IF NOT EXISTS audit_events (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    seq INTEGER NOT NULL,\n"
    "    prev_hash TEXT NOT NULL,\n"
    "    event_type TEXT NOT NULL,\n"
    "    severity TEXT NOT NULL,\n"
    "    occurred_at TEXT NOT NULL,\n"
    "    user_id TEXT NOT NULL,\n"
    "    organization_id TEXT NOT NULL,\n"
    "    device_id TEXT NOT NULL,\n"
    "    run_id TEXT NOT NULL,\n"
    "    policy_version INTEGER NOT NULL,\n"
    "    app_version TEXT NOT NULL,\n"
    "    workspace_hash TEXT NOT NULL,\n"
    "    payload TEXT NOT NULL,\n"
    "    hash TEXT NOT NULL\n"
    ")";
constexpr std::string_view kLast = "SELECT seq, hash FROM audit_events ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO audit_events (id, seq, prev_hash, event_type, severity, occurred_at, user_id, organization_id,\n"
    "    device_id, run_id, policy_version, app_version, workspace_hash, payload, hash)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// The steps after BEGIN; the caller rolls back when one fails.
mivo::Result<void, StoreError> append_in_transaction(sqlite3* db, detail::StatementCache& statements,
                                                     AuditEvent& event) {
    std::int64_t seq = 1;
    std::string prev = "genesis";
    // After the first successful append the end of the chain is held in memory, so the table is
    // queried only while no head is known. An empty table keeps the defaults, seq 1 and "genesis".
    if (statements.head) {
        seq = statements.head->first + 1;
        prev = statements.head->second;
    } else {
        MIVO_TRY(Statement last, statements.use(db, kLast));
        int rc = sqlite3_step(last.get());
        if (rc == SQLITE_ROW) {
            seq = sqlite3_column_int64(last.get(), 0) + 1;
            prev = last.text(1).value_or("");
        } else if (rc != SQLITE_DONE) {
            return mivo::fail(detail::last_error(db, rc));
        }
    }
    // The same text is hashed here and stored below, so the hash can be recomputed from the row
    // without serialising the JSON again.
    std::string payload_text = platform::json::dump(event.payload);
    std::string hash = audit_hash(event.id, seq, prev, event.event_type, payload_text);

    MIVO_TRY(Statement insert, statements.use(db, kInsert));
    int rc = SQLITE_OK;
    // Every bind runs before the loop starts; the loop keeps the first error code.
    for (int r : {insert.bind(1, event.id), insert.bind(2, seq), insert.bind(3, prev), insert.bind(4, event.event_type),
                  insert.bind(5, event.severity), insert.bind(6, event.occurred_at), insert.bind(7, event.user_id),
                  insert.bind(8, event.organization_id), insert.bind(9, event.device_id), insert.bind(10, event.run_id),
                  insert.bind(11, event.policy_version), insert.bind(12, event.app_version),
                  insert.bind(13, event.workspace_hash), insert.bind(14, payload_text), insert.bind(15, hash)})
        if (rc == SQLITE_OK) rc = r;
    if (rc != SQLITE_OK) return mivo::fail(detail::last_error(db, rc));
    rc = sqlite3_step(insert.get());
    if (rc != SQLITE_DONE) return mivo::fail(detail::last_error(db, rc));
    // Committing here lets a failed COMMIT return like any other failed step, so the caller rolls
    // it back.
    MIVO_TRY_OK(detail::exec(db, "COMMIT"));
    // Updated only after the commit. Set earlier, a failed append would leave the next event
    // chained to a row that does not exist. The caller's event likewise keeps its old fields on
    // failure.
    statements.head.emplace(seq, hash);
    event.seq = seq;
    event.prev_hash = std::move(prev);
    event.hash = std::move(hash);
    return {};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, unlike a truncating cast, keeps the remainder non-negative before 1970: half a second
    // before the epoch gives second -1 and 500000000 ns.
    auto secs = floor<seconds>(time);
    auto nanos = duration_cast<nanoseconds>(time - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Picks the shortest exact fraction: 120000000 ns gives ".120", 5000 ns gives ".000005", 1500
    // ns gives ".000001500", and a whole second gives none.
    if (nanos % 1000000 == 0) {
        if (nanos != 0) out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
        out += fmt::format(".{:06}", nanos / 1000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string audit_hash(std::string_view id, std::int64_t seq, std::string_view prev_hash,
                       std::string_view event_type, std::string_view payload_text) {
    platform::crypto::Sha256Hasher hasher;
    hasher.update(id);
    char le[8];
    auto useq = static_cast<std::uint64_t>(seq);
    // Shifting out the bytes fixes their order whatever the machine's own: seq 258 becomes 02 01
    // followed by six zero bytes. The order of the updates is part of the hash too, so changing
    // either breaks recomputation of existing chains.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((useq >> (8 * i)) & 0xff);
    hasher.update(std::string_view(le, 8));
    hasher.update(prev_hash);
    hasher.update(event_type);
    hasher.update(payload_text);
    return "sha256:" + hasher.finish_hex();
}

AuditEvent AuditEvent::make(std::string event_type, nlohmann::json payload) {
    AuditEvent e;
    e.id = platform::crypto::new_uuid_v7();
    e.event_type = std::move(event_type);
    e.occurred_at = rfc3339_utc(std::chrono::system_clock::now());
    e.payload = std::move(payload);
    return e;
}

AuditQueue::AuditQueue(detail::SqliteHandle db)
    : db_(std::move(db)), statements_(std::make_unique<detail::StatementCache>()) {}
// Defaulted here and not in the header, where StatementCache is only declared: unique_ptr needs
// the complete type to delete it.
AuditQueue::AuditQueue(AuditQueue&&) noexcept = default;
AuditQueue& AuditQueue::operator=(AuditQueue&&) noexcept = default;
AuditQueue::~AuditQueue() = default;

mivo::Result<AuditQueue, StoreError> AuditQueue::new_in_memory() {
    MIVO_TRY(detail::SqliteHandle db, detail::open_in_memory());
    AuditQueue queue(std::move(db));
    MIVO_TRY_OK(queue.init_tables());
    return queue;
}

mivo::Result<void, StoreError> AuditQueue::init_tables() { return detail::exec(db_.get(), kCreateAudit); }

mivo::Result<void, StoreError> AuditQueue::append_event(AuditEvent& event) {
    MIVO_TRY_OK(detail::exec(db_.get(), "BEGIN DEFERRED"));
    auto appended = append_in_transaction(db_.get(), *statements_, event);
    // SQLite ends the transaction by itself on some errors, and autocommit is then back on, so
    // ROLLBACK runs only while one is still open. Its own result is ignored so that the caller
    // gets the original error.
    if (!appended.has_value() && !sqlite3_get_autocommit(db_.get()))
        detail::exec(db_.get(), "ROLLBACK").ignore();
    return appended;
}

}  // namespace agent_policy

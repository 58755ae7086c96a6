/*
 * Turns typed calls into SQL against the store's tables and turns the rows that come back into
 * structs. The calls are coroutines that move their arguments into a parameter list, await the
 * StoreActorHandle they were given and hand its error on to the caller. A row's shape is checked
 * before its values are read, so a row of an unexpected shape is skipped or reported as absent or,
 * for the install id, as an error. Nothing is kept here between calls.
 */
#include "agent_store/tables.hpp"

#include <algorithm>
#include <limits>

#include "platform/crypto/uuid.hpp"

namespace agent_store {
namespace {

using Kind = SqlValue::Kind;

// The size test comes first because the loop indexes values while walking kinds: a two-column row
// against {Text} fails before any value is looked at.
bool has_kinds(std::span<const SqlValue> values, std::initializer_list<Kind> kinds) {
    if (values.size() != kinds.size())
        return false;
    std::size_t i = 0;
    for (Kind kind : kinds)
        if (values[i++].kind() != kind)
            return false;
    return true;
}

}  // namespace

namespace hooks {

// Purely positional: the query must select its columns in the order of the struct's fields. The
// kind check can't notice two text columns that were swapped, since both are Text.
std::optional<HookTrustRow> row_from(std::span<const SqlValue> values) {
    if (!has_kinds(values, {Kind::Text, Kind::Text, Kind::Text, Kind::Integer}))
        return std::nullopt;
    return HookTrustRow{values[0].text(), values[1].text(), values[2].text(), values[3].integer()};
}

Task<std::uint64_t> clear_trust(const StoreActorHandle& store, std::string file) {
    std::vector<SqlValue> params = sql_values(std::move(file));
    co_return co_await store.execute("DELETE FROM hook_trust WHERE file = ?1", std::move(params));
}

// Holds one row per file: a second approval overwrites source, fingerprint and time, so the
// earlier fingerprint is gone. The numbered parameters serve both the insert and the update, so
// four values are enough. ON CONFLICT(file) needs a unique constraint on file.
Task<std::uint64_t> approve(const StoreActorHandle& store, HookTrustRow row) {
    std::vector<SqlValue> params =
        sql_values(std::move(row.file), std::move(row.source), std::move(row.fingerprint), row.approved_at);
    co_return co_await store.execute(
        "INSERT INTO hook_trust (file, source, fingerprint, approved_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(file) DO UPDATE SET source = ?2, fingerprint = ?3, approved_at = ?4",
        std::move(params));
}

}  // namespace hooks

namespace bg_agents {

// Four texts, then two integers, in the order of the struct's fields; any other shape gives
// nullopt.
std::optional<BgAgentRow> from_values(std::span<const SqlValue> values) {
    if (!has_kinds(values, {Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Integer, Kind::Integer}))
        return std::nullopt;
    return BgAgentRow{values[0].text(), values[1].text(),    values[2].text(),
                      values[3].text(), values[4].integer(), values[5].integer()};
}

}  // namespace bg_agents

namespace agent_transcripts {

// Only builds the statement, so that prune_oldest can gather many of them into one transaction. It
// covers every row of the agent, whatever its seq.
SqlStatement delete_statement(std::string agent_id) {
    return {"DELETE FROM agent_transcripts WHERE agent_id = ?1", {SqlValue(std::move(agent_id))}};
}

// A row with seq 0 is what marks a transcript as truncated; its content is not read. An agent
// without any rows also counts as Whole.
Task<Truncation> is_truncated(const StoreActorHandle& store, std::string agent_id) {
    std::vector<SqlValue> params = sql_values(std::move(agent_id), 0);
    MIVO_CO_TRY(SqlRows rows, co_await store.query("SELECT 1 FROM agent_transcripts WHERE agent_id = ?1 AND seq = ?2",
                                                    std::move(params)));
    co_return rows.empty() ? Truncation::Whole : Truncation::Truncated;
}

// Keeps the transcripts of the keep_agents most recently created agents and deletes the rest. The
// result counts agents, not deleted rows.
Task<std::uint64_t> prune_oldest(const StoreActorHandle& store, std::uint64_t keep_agents) {
    // SQLite integers are signed 64-bit. Without the clamp, the largest uint64 would turn into -1,
    // and SQLite treats a negative OFFSET as 0, which would select every transcript for deletion.
    const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::vector<SqlValue> params = sql_values(static_cast<std::int64_t>(std::min(keep_agents, max)));
    // The LEFT JOIN keeps transcripts that have no bg_agents row; COALESCE dates them 0, so they
    // sort last and go first. SQLite takes OFFSET only after a LIMIT, and -1 means no limit. With
    // keep_agents 2 and agents created at 30, 20 and 10 plus one without a row, the query returns
    // the one of 10 and the one without.
    MIVO_CO_TRY(SqlRows rows, co_await store.query("SELECT t.agent_id FROM agent_transcripts t LEFT JOIN bg_agents b "
                                                    "ON b.id = t.agent_id GROUP BY t.agent_id ORDER BY "
                                                    "COALESCE(MAX(b.created_at), 0) DESC, t.agent_id LIMIT -1 OFFSET ?1",
                                                    std::move(params)));
    std::vector<SqlStatement> deletes;
    for (SqlRow& row : rows)
        if (!row.empty() && row.front().is_text())
            deletes.push_back(delete_statement(std::move(row.front()).text()));
    if (deletes.empty())
        co_return std::uint64_t{0};
    // Taken before the move below, which gives the vector away.
    const std::uint64_t count = deletes.size();
    // One transaction, so a failure part way removes no transcript at all and the caller gets the
    // error instead of a count.
    MIVO_CO_TRY_OK(co_await store.transaction(std::move(deletes)));
    co_return count;
}

// Takes the rows by value so that the texts can be moved out. Rows of another shape are dropped,
// so the result may be shorter than the input.
std::vector<TranscriptRow> rows_from(SqlRows rows) {
    std::vector<TranscriptRow> out;
    out.reserve(rows.size());
    for (SqlRow& row : rows)
        if (has_kinds(row, {Kind::Integer, Kind::Text}))
            out.push_back(TranscriptRow{row[0].integer(), std::move(row[1]).text()});
    return out;
}

}  // namespace agent_transcripts

namespace conversation_records {

namespace {

// The update leaves created_at alone, so saving again does not move a conversation in the order
// that records() returns. Saved with times 5 and 5, then with 9 and 9, the row holds 5 and 9.
constexpr const char* kSave =
    "INSERT INTO conversation_records (id, record, created_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET record = ?2, updated_at = ?4";

}  // namespace

Task<std::uint64_t> save(const StoreActorHandle& store, ConversationRow row) {
    std::vector<SqlValue> params = sql_values(std::move(row.id), std::move(row.record), row.created_at, row.updated_at);
    co_return co_await store.execute(kSave, std::move(params));
}

// Newest first by creation; id breaks ties, so conversations created at the same time keep a fixed
// order between calls.
Task<std::vector<std::string>> records(const StoreActorHandle& store) {
    MIVO_CO_TRY(SqlRows rows, co_await store.query("SELECT record FROM conversation_records "
                                                    "ORDER BY created_at DESC, id",
                                                    std::vector<SqlValue>()));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (SqlRow& row : rows)
        if (has_kinds(row, {Kind::Text}))
            out.push_back(std::move(row.front()).text());
    co_return out;
}

Task<std::optional<std::string>> record(const StoreActorHandle& store, std::string id) {
    std::vector<SqlValue> params = sql_values(std::move(id));
    MIVO_CO_TRY(SqlRows rows,
                co_await store.query("SELECT record FROM conversation_records WHERE id = ?1", std::move(params)));
    // An unknown id and a record that is not text both give an empty optional; a failed query has
    // already returned its error above.
    if (rows.empty() || !has_kinds(rows.front(), {Kind::Text})) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(rows.front().front()).text());
}

Task<std::uint64_t> remove(const StoreActorHandle& store, std::string id) {
    std::vector<SqlValue> params = sql_values(std::move(id));
    co_return co_await store.execute("DELETE FROM conversation_records WHERE id = ?1", std::move(params));
}

}  // namespace conversation_records

namespace conversation_drafts {

namespace {

// The range in all() spells this prefix out in its SQL, so the two must change together, upper
// bound included.
constexpr std::string_view kPrefix = "conversation-draft:";

}  // namespace

// Saving an empty text deletes the draft, so clearing an editor leaves no row behind for all() to
// return.
Task<std::uint64_t> save(const StoreActorHandle& store, std::string id, std::string text) {
    std::string key = std::string(kPrefix) + id;
    if (text.empty())
        co_return co_await store.execute("DELETE FROM settings WHERE key = ?1", sql_values(std::move(key)));
    co_return co_await store.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = datetime('now')",
        sql_values(std::move(key), std::move(text)));
}

Task<std::vector<Draft>> all(const StoreActorHandle& store) {
    // The keys of the prefix, read as a range of the primary key (";" follows ":").
    MIVO_CO_TRY(SqlRows rows, co_await store.query("SELECT key, value FROM settings "
                                                    "WHERE key >= 'conversation-draft:' AND key < 'conversation-draft;' "
                                                    "ORDER BY key",
                                                    std::vector<SqlValue>()));
    std::vector<Draft> out;
    for (SqlRow& row : rows) {
        if (!has_kinds(row, {Kind::Text, Kind::Text}))
            continue;
        // The range guarantees that the key starts with the prefix, so substr can't go past its
        // end: "conversation-draft:a1" gives "a1".
        std::string key = std::move(row[0]).text();
        out.push_back(Draft{key.substr(kPrefix.size()), std::move(row[1]).text()});
    }
    co_return out;
}

}  // namespace conversation_drafts

namespace flag_cache {

// The table repeats version and fetched_at on each flag's row, so the last accepted row in key
// order decides both. An empty table gives a default CachedFlags, not an error.
Task<CachedFlags> load(const StoreActorHandle& store) {
    MIVO_CO_TRY(SqlRows rows, co_await store.query("SELECT key, enabled, killed, version, fetched_at FROM flag_cache "
                                                    "ORDER BY key",
                                                    std::vector<SqlValue>()));
    CachedFlags cache;
    for (const SqlRow& row : rows) {
        if (!has_kinds(row, {Kind::Text, Kind::Integer, Kind::Integer, Kind::Text, Kind::Integer}))
            continue;
        cache.flags.push_back(CachedFlag{row[0].text(), row[1].integer() != 0, row[2].integer() != 0});
        cache.version = row[3].text();
        cache.fetched_at = row[4].integer();
    }
    co_return cache;
}

// Each call offers a new UUID, but the fixed id 1 lets only the first one in; later inserts are
// ignored. Reading the row back, instead of returning the UUID just made, is what gives every
// caller the same id.
Task<std::string> install_id(const StoreActorHandle& store) {
    std::vector<SqlValue> params = sql_values(platform::crypto::Uuid::v4().to_string());
    MIVO_CO_TRY_OK(co_await store.execute("INSERT OR IGNORE INTO install_identity (id, install_id) VALUES (1, ?1)",
                                          std::move(params)));
    MIVO_CO_TRY(SqlRows rows,
                co_await store.query("SELECT install_id FROM install_identity WHERE id = 1", std::vector<SqlValue>()));
    // OR IGNORE also hides other constraint failures, so a successful insert does not prove that
    // the row exists.
    if (rows.empty() || rows.front().empty() || !rows.front().front().is_text())
        co_return mivo::fail(StoreError::database("install id missing"));
    co_return std::move(rows.front().front()).text();
}

}  // namespace flag_cache

}  // namespace agent_store

/*
 * Wraps the SQLite calls for running SQL and turns their result codes into StoreError. A statement
 * passes through three stages: prepare, fresh or from the cache, then bind_params, then either
 * step_without_rows for changes or read_rows for results. SQL text without a statement travels the
 * same path as a null Statement, which takes no parameters and yields no rows. The caller supplies
 * the connection, and errors are read from it right after the failing call, before another call
 * can replace them.
 */
#include "sqlite_util.hpp"

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_store::detail {

StoreError sqlite_error(sqlite3* db, int rc) {
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte of an extended code is its primary code: 2067, a unique constraint failure, &
    // 0xff is 19, SQLITE_CONSTRAINT. Comparing low bytes therefore works whether rc is a primary
    // or an extended code.
    int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // errmsg describes the most recent failure; when rc disagrees, trust rc.
    if ((extended & 0xff) != (rc & 0xff)) {
        extended = rc;
        message = sqlite3_errstr(rc);
    }
    return StoreError::database(message != nullptr ? message : "unknown error", extended);
}

// Statements of the batch that ran before the failing one keep their effect unless the caller has
// opened a transaction around the batch, as the migrations do.
Result<void> exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        StoreError out = StoreError::database(error != nullptr ? error : sqlite3_errstr(rc),
                                              sqlite3_extended_errcode(db));
        // The message was allocated by SQLite and is released only after the error has been built
        // from it. Freeing null is allowed.
        sqlite3_free(error);
        return mivo::fail(std::move(out));
    }
    return {};
}

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed along, so `sql` need not end in a null character. Text that is empty or
    // only a comment succeeds with a null stmt.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return mivo::fail(sqlite_error(db, rc));
    }
    return Statement(stmt);
}

// SQLite refuses to close a connection with sqlite3_close while statements on it remain, hence the
// rule that the cache goes first.
StatementCache::~StatementCache() {
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
}

Result<Statement> StatementCache::prepare(std::string_view sql) {
    // The transparent hash lets the map be searched by string_view without building a string. The
    // kept statement is ready for reuse because the last borrower's destructor reset it and
    // cleared its bindings.
    if (auto it = statements_.find(sql); it != statements_.end())
        return Statement::borrowed(it->second);
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return mivo::fail(sqlite_error(db_, rc));
    }
    if (stmt == nullptr)
        return Statement();
    // Reached only once the new statement has compiled, so faulty SQL does not cost the cache its
    // content. The 257th distinct text finalizes the 256 kept ones and is then stored alone; a
    // Statement still borrowed at that point would be left dangling.
    if (statements_.size() >= kMaxStatements) {
        // SQL made at run time would otherwise grow this without end; start over.
        for (auto& [text, kept] : statements_)
            sqlite3_finalize(kept);
        statements_.clear();
    }
    statements_.emplace(std::string(sql), stmt);
    return Statement::borrowed(stmt);
}

Result<void> bind_params(sqlite3* db, const Statement& stmt, std::span<const SqlValue> params) {
    // SQLite reports the highest parameter number, not the number of uses, so a statement that
    // repeats ?2 still expects one value for it. Without the check, SQLite would run a parameter
    // that was never bound as NULL.
    int expected = stmt.get() != nullptr ? sqlite3_bind_parameter_count(stmt.get()) : 0;
    if (static_cast<std::size_t>(expected) != params.size())
        return mivo::fail(StoreError::database(
            fmt::format("the statement takes {} parameters but {} were given", expected, params.size())));
    for (int i = 0; i < expected; ++i) {
        const SqlValue& value = params[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        switch (value.kind()) {
            case SqlValue::Kind::Null: rc = sqlite3_bind_null(stmt.get(), i + 1); break;
            case SqlValue::Kind::Integer: rc = sqlite3_bind_int64(stmt.get(), i + 1, value.integer()); break;
            case SqlValue::Kind::Real: rc = sqlite3_bind_double(stmt.get(), i + 1, value.real()); break;
            case SqlValue::Kind::Text:
                // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `params` may be
                // gone by the time the statement is stepped.
                rc = sqlite3_bind_text64(stmt.get(), i + 1, value.text().data(), value.text().size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case SqlValue::Kind::Blob:
                rc = sqlite3_bind_blob64(stmt.get(), i + 1, value.blob().data(), value.blob().size(),
                                         SQLITE_TRANSIENT);
                break;
        }
        if (rc != SQLITE_OK)
            return mivo::fail(sqlite_error(db, rc));
    }
    return {};
}

Result<std::uint64_t> step_without_rows(sqlite3* db, const Statement& stmt) {
    if (stmt.get() == nullptr)
        return std::uint64_t{0};
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW)
        return mivo::fail(StoreError::database("Execute returned results - did you mean to call query?"));
    if (rc != SQLITE_DONE)
        return mivo::fail(sqlite_error(db, rc));
    // Counts rows changed by the statement itself; those changed by triggers or foreign key
    // cascades are not included.
    return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

// An error part way through, from SQLite or from bad text, discards the rows read so far, so a
// caller never gets a partial result.
Result<SqlRows> read_rows(sqlite3* db, const Statement& stmt) {
    SqlRows rows;
    if (stmt.get() == nullptr)
        return rows;
    const int columns = sqlite3_column_count(stmt.get());
    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE)
            return rows;
        if (rc != SQLITE_ROW)
            return mivo::fail(sqlite_error(db, rc));
        SqlRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt.get(), c)) {
                case SQLITE_INTEGER: row.emplace_back(std::int64_t{sqlite3_column_int64(stmt.get(), c)}); break;
                case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt.get(), c)); break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
                    // The text is fetched before its size, since sqlite3_column_bytes describes
                    // the form the previous call produced. Using the size keeps null characters
                    // inside the text.
                    std::string value(text != nullptr ? text : "",
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c)));
                    // SQLite stores text without checking its encoding, so it is checked here, and
                    // one bad value fails the whole query.
                    if (!platform::text::is_valid_utf8(value))
                        return mivo::fail(StoreError::database(
                            fmt::format("invalid UTF-8 in text column {}", sqlite3_column_name(stmt.get(), c))));
                    row.emplace_back(std::move(value));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), c));
                    int size = sqlite3_column_bytes(stmt.get(), c);
                    // An empty blob comes back as a null pointer with size 0, which makes an empty
                    // range.
                    row.emplace_back(SqlBlob(bytes, bytes + size));
                    break;
                }
                default: row.emplace_back(SqlNull{}); break;
            }
        }
        rows.push_back(std::move(row));
    }
}

Result<SqlRows> query(sqlite3* db, std::string_view sql, std::span<const SqlValue> params) {
    // Prepared anew on every call and finalized on return, after read_rows has copied every value
    // out.
    MIVO_TRY(Statement stmt, prepare(db, sql));
    MIVO_TRY_OK(bind_params(db, stmt, params));
    return read_rows(db, stmt);
}

}  // namespace agent_store::detail

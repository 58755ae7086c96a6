#pragma once
// Small wrappers over the SQLite C interface, shared by the open, the migrations and the
// store thread. Every outside value goes in through bound parameters.

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "agent_store/value.hpp"

namespace agent_store::detail {

StoreError sqlite_error(sqlite3* db, int rc);

// A prepared statement, finalized on destruction. Null for SQL text without a statement.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs every statement of a batch (no parameters), discarding rows.
Result<void> exec(sqlite3* db, const char* sql);
// Prepares the first statement of `sql` afresh.
Result<Statement> prepare(sqlite3* db, std::string_view sql);
// Binds `params` to ?1, ?2, ...; the count must match the statement's parameters.
Result<void> bind_params(sqlite3* db, const Statement& stmt, std::span<const SqlValue> params);
// Steps a statement that must not yield rows; answers the rows it changed.
Result<std::uint64_t> step_without_rows(sqlite3* db, const Statement& stmt);
// Steps through every row, reading each column by its storage class.
Result<SqlRows> read_rows(sqlite3* db, const Statement& stmt);
// prepare + bind + read_rows.
Result<SqlRows> query(sqlite3* db, std::string_view sql, std::span<const SqlValue> params);

}  // namespace agent_store::detail

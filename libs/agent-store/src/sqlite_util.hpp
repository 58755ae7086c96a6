#pragma once
// Small wrappers over the SQLite C interface, shared by the open, the migrations and the
// store thread. Every outside value goes in through bound parameters.

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent_store/value.hpp"

namespace agent_store::detail {

StoreError sqlite_error(sqlite3* db, int rc);

// A prepared statement, finalized on destruction. Null for SQL text without a statement.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    // One use of a statement a StatementCache keeps: reset and unbound afterwards, not finalized.
    static Statement borrowed(sqlite3_stmt* stmt) {
        Statement statement(stmt);
        statement.owned_ = false;
        return statement;
    }
    ~Statement() {
        if (owned_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), owned_(other.owned_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = true;
};

// The statements one connection runs again and again, prepared once each (the store thread's:
// its SQL texts are the program's own few). Text without a statement is not kept. Must go
// before its connection is closed.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The first statement of `sql`, ready to bind. One use at a time: the answer is let go
    // before the next call, which may finalize what it kept.
    Result<Statement> prepare(std::string_view sql);

private:
    static constexpr std::size_t kMaxStatements = 256;
    sqlite3* db_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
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

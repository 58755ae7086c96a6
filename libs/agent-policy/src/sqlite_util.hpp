#pragma once
// A prepared statement that finalizes itself, and the error of the connection's last call.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_policy/store.hpp"

namespace agent_policy::detail {

inline StoreError last_error(sqlite3* db, int code) {
    return StoreError{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // A borrowed statement is reset for its next use instead of finalized.
    ~Statement() {
        if (stmt_ == nullptr) return;
        if (borrowed_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    static Statement borrow(sqlite3_stmt* stmt) {
        Statement s;
        s.stmt_ = stmt;
        s.borrowed_ = true;
        return s;
    }

    static mivo::Result<Statement, StoreError> prepare(sqlite3* db, std::string_view sql) {
        Statement s;
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
        if (rc != SQLITE_OK) return mivo::fail(last_error(db, rc));
        return s;
    }
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), borrowed_(other.borrowed_) { other.stmt_ = nullptr; }

    sqlite3_stmt* get() const { return stmt_; }

    int bind(int index, std::string_view text) {
        return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    int bind(int index, const std::optional<std::string>& text) {
        return text ? bind(index, std::string_view(*text)) : sqlite3_bind_null(stmt_, index);
    }
    int bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    int bind(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
    int bind(int index, std::optional<std::int64_t> value) {
        return value ? bind(index, *value) : sqlite3_bind_null(stmt_, index);
    }

    std::optional<std::string> text(int column) const {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
        const unsigned char* p = sqlite3_column_text(stmt_, column);
        if (!p) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool borrowed_ = false;
};

// Statements a store runs on every call, prepared once and kept until the store is closed.
struct StatementCache {
    struct Entry {
        std::string_view sql;
        sqlite3_stmt* stmt = nullptr;
    };
    std::vector<Entry> entries;
    // The audit chain's head (seq, hash) once known: appends are serialised by the owner, so
    // the last row written is the head.
    std::optional<std::pair<std::int64_t, std::string>> head;

    ~StatementCache() {
        for (Entry& e : entries) sqlite3_finalize(e.stmt);
    }
    mivo::Result<Statement, StoreError> use(sqlite3* db, std::string_view sql) {
        for (Entry& e : entries)
            if (e.sql.data() == sql.data()) return Statement::borrow(e.stmt);
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) return mivo::fail(last_error(db, rc));
        entries.push_back({sql, stmt});
        return Statement::borrow(stmt);
    }
};

// Runs statements that return no rows.
inline mivo::Result<void, StoreError> exec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return mivo::fail(last_error(db, rc));
    return {};
}

}  // namespace agent_policy::detail

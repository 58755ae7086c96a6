#pragma once
// The store's one value type and one error type.
//
// `SqlValue` is one SQLite value of the five storage classes, in this order: Null, Integer
// (signed 64-bit), Real, Text (UTF-8), Blob. Statement parameters go in as lists of them,
// bound to ?1, ?2, ... in list order; result rows come back as lists of them.
//
// `StoreError` is every failure of the store. Its display text starts with the variant's
// prefix ("Database error: ", "Keyring error: ", "Migration error: ", "store is locked: "),
// which is what users see and what start-up matches to tell a locked data folder apart.
// No error text ever carries the database key.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mivo/result.hpp"

namespace agent_store {

struct SqlNull {
    friend bool operator==(SqlNull, SqlNull) = default;
};
using SqlBlob = std::vector<std::uint8_t>;

class SqlValue {
public:
    enum class Kind { Null, Integer, Real, Text, Blob };

    SqlValue() = default;
    SqlValue(SqlNull) {}
    SqlValue(std::nullptr_t) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    SqlValue(I integer) : value_(static_cast<std::int64_t>(integer)) {}
    SqlValue(bool flag) : value_(std::int64_t{flag ? 1 : 0}) {}
    SqlValue(double real) : value_(real) {}
    SqlValue(std::string text) : value_(std::move(text)) {}
    SqlValue(std::string_view text) : value_(std::string(text)) {}
    SqlValue(const char* text) : value_(std::string(text)) {}
    SqlValue(SqlBlob blob) : value_(std::move(blob)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_integer() const { return kind() == Kind::Integer; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_blob() const { return kind() == Kind::Blob; }

    // Callers check the kind first; these are unchecked accessors into the variant.
    std::int64_t integer() const { return std::get<std::int64_t>(value_); }
    double real() const { return std::get<double>(value_); }
    const std::string& text() const& { return std::get<std::string>(value_); }
    std::string text() && { return std::get<std::string>(std::move(value_)); }
    const SqlBlob& blob() const { return std::get<SqlBlob>(value_); }

    friend bool operator==(const SqlValue&, const SqlValue&) = default;

private:
    std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob> value_;
};

using SqlRow = std::vector<SqlValue>;
using SqlRows = std::vector<SqlRow>;

// A parameter list built without an initializer list (g++ 12 refuses braced lists inside
// coroutines with "array used as initializer"): sql_values(id, 0).
template <class... Args>
std::vector<SqlValue> sql_values(Args&&... args) {
    std::vector<SqlValue> out;
    out.reserve(sizeof...(Args));
    (out.emplace_back(std::forward<Args>(args)), ...);
    return out;
}

// One statement of a transaction: SQL text and its parameters.
struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;
};

struct StoreError {
    enum class Kind { Database, Credential, Migration, Locked };

    Kind kind = Kind::Database;
    std::string message;
    // For Database: SQLite's extended result code (0 when the failure is not SQLite's own,
    // such as a parameter-count mismatch or text that is not UTF-8).
    int sqlite_code = 0;

    static StoreError database(std::string message, int sqlite_code = 0) {
        return {Kind::Database, std::move(message), sqlite_code};
    }
    static StoreError credential(std::string message) { return {Kind::Credential, std::move(message), 0}; }
    static StoreError migration(std::string message) { return {Kind::Migration, std::move(message), 0}; }
    static StoreError locked(std::string message) { return {Kind::Locked, std::move(message), 0}; }

    // SQLite's primary result code (the low 8 bits of the extended one).
    int primary_code() const { return sqlite_code & 0xff; }

    // "Database error: {}", "Keyring error: {}", "Migration error: {}", "store is locked: {}".
    std::string display() const;
};

// The handle's own failure once the store thread is gone.
inline constexpr std::string_view kActorClosed = "Actor closed";

template <class T>
using Result = mivo::Result<T, StoreError>;

}  // namespace agent_store

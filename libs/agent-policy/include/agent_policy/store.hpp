#pragma once
// GrantStore: what the user has allowed during one run, in a private in-memory SQL database
// that vanishes with the store. One connection, opened without SQLite's own locking: the
// owner (the policy engine) serialises every use behind its mutex. Grants are never
// consumed, deleted or updated.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_policy/schema.hpp"
#include "mivo/result.hpp"

struct sqlite3;

namespace agent_policy {

// A database failure of the grant store or the audit log: SQLite's result code and message.
struct StoreError {
    int code = 0;
    std::string message;
};
// The database's own message ("UNIQUE constraint failed: grants.id").
std::string to_string(const StoreError& error);

namespace detail {
struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
mivo::Result<SqliteHandle, StoreError> open_in_memory();
struct StatementCache;
}  // namespace detail

struct Grant {
    std::string id;
    std::string tool_class;  // the ToolClass name, "Execute"
    std::string tool_name;
    std::string shape_hash;  // "sha256:<hex>", or "*" for every call of the tool
    GrantScope scope = GrantScope::Once;
    std::optional<std::string> run_id;
    std::optional<std::chrono::system_clock::time_point> expires_at;
};

class GrantStore {
public:
    static mivo::Result<GrantStore, StoreError> new_in_memory();
    GrantStore(GrantStore&&) noexcept;
    GrantStore& operator=(GrantStore&&) noexcept;
    ~GrantStore();

    mivo::Result<void, StoreError> init_tables();
    mivo::Result<void, StoreError> add_grant(const Grant& grant);
    // The first matching grant that has not expired and, for scope Run, belongs to `run_id`.
    mivo::Result<std::optional<Grant>, StoreError> check_grant(std::string_view tool_name, std::string_view shape,
                                                                const std::optional<std::string>& run_id);

    // The connection, for tests that look at the stored rows.
    sqlite3* connection_for_test() const { return db_.get(); }

private:
    explicit GrantStore(detail::SqliteHandle db);
    detail::SqliteHandle db_;
    std::unique_ptr<detail::StatementCache> statements_;  // finalized before db_ closes
};

}  // namespace agent_policy

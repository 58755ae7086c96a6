#pragma once
// The schema: nine numbered migrations and the runner that applies the pending ones.
//
// `run_migrations` runs at start-up on the opening thread, before the store thread exists.
// Each pending migration gets a consistent, encrypted copy of the database first (same key,
// taken from the open connection, so it includes everything still in the write-ahead log),
// then runs in its own transaction together with its bookkeeping row in
// `schema_migrations`. A failure rolls that migration back and stops; the ones before stay.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_store/value.hpp"

struct sqlite3;

namespace agent_store {

struct Migration {
    std::int32_t version = 0;
    std::string_view name;
    std::string_view sql;
};

// The nine migrations, in version order.
std::span<const Migration> get_migrations();

// Applies every migration newer than the newest recorded one.
Result<void> run_migrations(sqlite3* db, const std::string& path);
// The same with another list (tests put a failing migration in).
Result<void> run_migrations(sqlite3* db, const std::string& path, std::span<const Migration> migrations);

// "x/mivo-agent.db" -> "x/mivo-agent.db.pre-5".
std::string backup_path(const std::string& path, std::int32_t version);

}  // namespace agent_store

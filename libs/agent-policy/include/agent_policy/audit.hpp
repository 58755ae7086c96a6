#pragma once
// AuditQueue: an append-only, hash-chained log of every policy decision of one run, in a
// private in-memory SQL database. Each event's hash covers its id, position, the previous
// event's hash, its type and its payload, so a changed or dropped event breaks the chain.
// Serialised by its owner like GrantStore.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_policy/store.hpp"

namespace agent_policy {

struct AuditEvent {
    std::string id;     // UUID v7
    std::int64_t seq = 0;        // from 1 once appended
    std::string prev_hash;       // "genesis" for the first event once appended
    std::string event_type;
    std::string severity = "info";
    std::string occurred_at;     // RFC 3339, UTC, "+00:00"
    std::string user_id = "system";
    std::string organization_id = "local";
    std::string device_id = "local";
    std::string run_id = "none";
    std::int64_t policy_version = 1;
    std::string app_version = "1.0.0";
    std::string workspace_hash = "mock";
    nlohmann::json payload;
    std::string hash;  // empty until appended

    static AuditEvent make(std::string event_type, nlohmann::json payload);
};

// "sha256:" + hex of id ‖ seq (8 bytes, little-endian) ‖ prev_hash ‖ event_type ‖ payload text.
std::string audit_hash(std::string_view id, std::int64_t seq, std::string_view prev_hash,
                       std::string_view event_type, std::string_view payload_text);

// UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

class AuditQueue {
public:
    static mivo::Result<AuditQueue, StoreError> new_in_memory();
    AuditQueue(AuditQueue&&) noexcept;
    AuditQueue& operator=(AuditQueue&&) noexcept;
    ~AuditQueue();

    mivo::Result<void, StoreError> init_tables();
    // Sets the event's seq, prev_hash and hash and stores it; on failure the log is unchanged.
    mivo::Result<void, StoreError> append_event(AuditEvent& event);

    sqlite3* connection_for_test() const { return db_.get(); }

private:
    explicit AuditQueue(detail::SqliteHandle db);
    detail::SqliteHandle db_;
    std::unique_ptr<detail::StatementCache> statements_;  // finalized before db_ closes
};

}  // namespace agent_policy

/*
 * Runs the grant store and the audit log on in-memory SQLite databases, and checks hash and
 * timestamp formats. Grant tests store a row and look it up under different run ids, shapes and
 * times. Audit tests append events, which append_event completes in place with seq, prev_hash and
 * hash, then compare them with each other or with the stored rows. Where the public calls cannot
 * write or show a row as needed, the tests use SQL on the store's own connection.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>

#include "agent_policy/audit.hpp"
#include "agent_policy/store.hpp"

namespace agent_policy {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Tool and shape are fixed, so a lookup has to ask for "run_command" and "sha256:x" to match.
Grant grant(std::string id, GrantScope scope, std::optional<std::string> run_id = std::nullopt,
            std::optional<system_clock::time_point> expires = std::nullopt) {
    return Grant{std::move(id), "Execute", "run_command", "sha256:x", scope, std::move(run_id), expires};
}

GrantStore fresh_store() { return std::move(GrantStore::new_in_memory()).value(); }

// A lookup has two layers: the call may fail, or succeed with no grant. Failure is reported as a
// test failure here, so an expected "not found" cannot hide a database error.
bool found(GrantStore& store, std::string_view shape, std::optional<std::string> run) {
    auto r = store.check_grant("run_command", shape, run);
    EXPECT_TRUE(r.has_value());
    return r.has_value() && r->has_value();
}

TEST(GrantStore, RunGrantsBelongToTheirRun) {
    GrantStore store = fresh_store();
    ASSERT_TRUE(store.add_grant(grant("g", GrantScope::Run, "R")).has_value());
    EXPECT_FALSE(store.add_grant(grant("g", GrantScope::Run, "R")).has_value());  // the id is taken
    EXPECT_TRUE(found(store, "sha256:x", "R"));
    EXPECT_FALSE(found(store, "sha256:x", "S"));
    // A missing run id is no wildcard: it must not match a run-scoped row.
    EXPECT_FALSE(found(store, "sha256:x", std::nullopt));
    EXPECT_FALSE(found(store, "sha256:y", "R"));
}

TEST(GrantStore, ExpiryIsInclusiveOfItsSecond) {
    struct Case {
        const char* name;
        GrantScope scope;
        std::optional<seconds> expires_in;  // from the moment the row is stored
        bool found;
    };
    // Expiry counts in whole seconds: a grant expiring at 10.2 s and looked up at 10.6 s is still
    // found, as both fall in second 10.
    const Case cases[] = {
        {"session grant, no run id", GrantScope::Session, std::nullopt, true},
        {"expired a second ago", GrantScope::Always, seconds(-1), false},
        {"expires this second", GrantScope::Always, seconds(0), true},
        {"expires later", GrantScope::Once, seconds(60), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrantStore store = fresh_store();
        // The clock is read per case, right before the row goes in: "this second" must still
        // be the current one when the grant is looked up (a busy machine may pass a second
        // boundary between reading the clock and looking it up; then the case is read again).
        for (int attempt = 0;; ++attempt) {
            const auto now = system_clock::now();
            std::optional<system_clock::time_point> expires;
            if (c.expires_in) expires = now + *c.expires_in;
            // Each attempt gets its own one-letter id, "a" for attempt 0 up to "f" for attempt 5.
            ASSERT_TRUE(store.add_grant(grant(std::string(1, static_cast<char>('a' + attempt)), c.scope, std::nullopt,
                                              expires))
                            .has_value());
            // Both lookups must give the same answer, also for the Once row, so check_grant itself
            // does not use a grant up.
            const bool with_run = found(store, "sha256:x", "R");
            const bool without_run = found(store, "sha256:x", std::nullopt);
            // Read after both lookups, so an unchanged second covers the two of them.
            const bool same_second = std::chrono::floor<seconds>(system_clock::now()) == std::chrono::floor<seconds>(now);
            if (!same_second && attempt < 5) {
                // A new store drops the earlier row, which could otherwise answer for the new one.
                // Attempt 5 is judged whatever the clock says, so the loop ends.
                store = fresh_store();
                continue;
            }
            EXPECT_EQ(with_run, c.found);
            EXPECT_EQ(without_run, c.found);
            break;
        }
    }
}

TEST(GrantStore, UnknownScopeTextReadsAsOnce) {
    GrantStore store = fresh_store();
    // GrantScope has no value for 'weird', so the row goes in by SQL. The values are positional: a
    // change to the table's columns has to be repeated here.
    ASSERT_EQ(sqlite3_exec(store.connection_for_test(),
                           "INSERT INTO grants VALUES ('g','Execute','run_command','*','weird',NULL,NULL,0)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    auto r = store.check_grant("run_command", "*", std::string("any"));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->scope, GrantScope::Once);
}

TEST(AuditQueue, ChainRecomputesFromStoredColumns) {
    AuditQueue log = std::move(AuditQueue::new_in_memory()).value();
    std::vector<AuditEvent> events;
    for (int i = 0; i < 3; ++i) {
        AuditEvent e = AuditEvent::make("policy_decision", {{"n", i}, {"b", "x"}, {"a", true}});
        ASSERT_TRUE(log.append_event(e).has_value());
        // Copied after the append, so the saved event carries its chain fields.
        events.push_back(e);
    }
    EXPECT_EQ(events[0].seq, 1);
    EXPECT_EQ(events[0].prev_hash, "genesis");
    EXPECT_EQ(events[1].seq, 2);
    EXPECT_EQ(events[1].prev_hash, events[0].hash);

    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(log.connection_for_test(),
                                 "SELECT id, seq, prev_hash, event_type, payload, hash, occurred_at FROM audit_events "
                                 "ORDER BY seq",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::string previous = "genesis";
    int rows = 0;
    // Copies the text at once, since SQLite may free it on the next step. The column must not be
    // NULL.
    auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col))); };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        EXPECT_EQ(text(2), previous);
        // Keys come back sorted although they were given as n, b, a; the first row reads
        // {"a":true,"b":"x","n":0}.
        EXPECT_EQ(text(4), R"({"a":true,"b":"x","n":)" + std::to_string(rows) + "}");
        EXPECT_EQ(audit_hash(text(0), sqlite3_column_int64(stmt, 1), text(2), text(3), text(4)), text(5));
        // "sha256:" is 7 characters, followed by 64 hex digits.
        EXPECT_EQ(text(5).size(), 7u + 64u);
        EXPECT_TRUE(text(6).ends_with("+00:00"));
        previous = text(5);
        ++rows;
    }
    sqlite3_finalize(stmt);
    // Without this count, an empty table or an early step error would skip the loop's checks and
    // still pass.
    EXPECT_EQ(rows, 3);
}

TEST(AuditQueue, FailedAppendLeavesTheLogUnchanged) {
    AuditQueue log = std::move(AuditQueue::new_in_memory()).value();
    AuditEvent first = AuditEvent::make("policy_decision", nlohmann::json::object());
    ASSERT_TRUE(log.append_event(first).has_value());
    // A copy, because first.hash is compared again below.
    AuditEvent same_id = first;  // the primary key refuses it
    EXPECT_FALSE(log.append_event(same_id).has_value());
    AuditEvent next = AuditEvent::make("policy_decision", nlohmann::json::object());
    ASSERT_TRUE(log.append_event(next).has_value());
    // The refused append must use up no number and leave the chain's end alone: 2, not 3.
    EXPECT_EQ(next.seq, 2);
    EXPECT_EQ(next.prev_hash, first.hash);
}

TEST(AuditQueue, HashTakesSeqAsEightLittleEndianBytes) {
    // Python: sha256(b"a" + (1).to_bytes(8, "little") + b"genesis" + b"t" + b"{}").
    EXPECT_EQ(audit_hash("a", 1, "genesis", "t", "{}"),
              "sha256:06086af22dd07431c56c1f6bd15904fadc113819bcea3e23e5dfb345e6dda3a2");
}

TEST(Rfc3339, FractionDigitsAsFewAsExact) {
    using namespace std::chrono;
    // Fractions come in groups of three digits: none for whole seconds, then 3, 6 or 9. The last
    // case needs a system_clock that counts nanoseconds; with a coarser one it would not compile.
    system_clock::time_point base{seconds(1700000000)};
    EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_utc(base + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
    EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00");
}

}  // namespace
}  // namespace agent_policy

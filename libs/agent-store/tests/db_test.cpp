/*
 * Checks how a database file is opened: encryption and connection settings, quarantine of files
 * that can't be used, handling of a wrong environment key, file modes and busy databases. Most
 * tests prepare a file in a temporary folder, often through a raw SQLite connection, open it
 * through Store and then look at both the result and the folder. Stores and actors live in inner
 * blocks where the files must be closed before they are inspected or reopened.
 */
#include "agent_store/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_store/actor.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "store_test_support.hpp"

namespace agent_store {
namespace {

using namespace std::chrono_literals;
using test::RawDb;

constexpr const char* kKey = "first key";

// Shortens the waits so that failing opens finish in milliseconds. Only durations change:
// attempt_pauses keeps its length, so the sequence of attempts stays as in the defaults.
OpenSettings quick() {
    OpenSettings settings;
    settings.lock_wait = 60ms;
    settings.lock_retry = 5ms;
    for (auto& pause : settings.attempt_pauses)
        pause = 1ms;
    settings.busy_timeout_open_ms = 1;
    return settings;
}

// Lists everything that was moved aside, logs and backups included. A name sorts before any longer
// name that begins with it, so after a single quarantine the first entry is the database itself,
// ahead of its "-wal" or ".pre-1".
std::vector<std::filesystem::path> quarantined(const mivo_testing::TempDir& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StoreOpen, CreatesAnEncryptedWalDatabaseAndReopensIt) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    {
        auto store = Store::open_or_create_with_key(path, kKey);
        ASSERT_TRUE(store.has_value()) << store.error().display();
        sqlite3* db = store->connection();
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('marker-text')", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        RawDb check(path, kKey);
        (void)check;
        struct Pragma {
            const char* sql;
            const char* want;
        };
        // Read through the store's own connection because foreign_keys, busy_timeout, synchronous
        // and cache_size belong to a connection, not to the file. In SQLite's numbering,
        // auto_vacuum 2 is incremental, synchronous 1 is NORMAL, and a negative cache_size counts
        // KiB.
        for (const Pragma& p : {Pragma{"PRAGMA journal_mode", "wal"}, Pragma{"PRAGMA foreign_keys", "1"},
                                Pragma{"PRAGMA auto_vacuum", "2"}, Pragma{"PRAGMA busy_timeout", "5000"},
                                Pragma{"PRAGMA synchronous", "1"}, Pragma{"PRAGMA cache_size", "-16000"}}) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, p.sql, -1, &stmt, nullptr);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), p.want) << p.sql;
            sqlite3_finalize(stmt);
        }
    }
    // The store is closed by now. A plain SQLite file begins with this header and would show the
    // inserted text as it is.
    std::string bytes = dir.read("mivo-agent.db");
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(bytes.find("marker-text"), std::string::npos);

    // The same key must open the file again with its row intact and nothing moved aside.
    auto again = Store::open_or_create_with_key(path, kKey);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(again->connection(), "SELECT x FROM t", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "marker-text");
    sqlite3_finalize(stmt);
    EXPECT_TRUE(quarantined(dir).empty());
}

// A database left with committed rows only in its write-ahead log, as after a crash.
void make_database_with_live_log(const std::string& path, const std::string& key) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The key has to be set before the first statement touches the file.
    sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    // Automatic checkpoints are turned off so that the rows inserted later stay in the log.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x)", nullptr, nullptr,
                 nullptr);
    // Moves the new table into the main file and empties the log, so that afterwards the log holds
    // the three rows and nothing else.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "INSERT INTO t VALUES (1), (2), (3)", nullptr, nullptr, nullptr);
    int off = 0;
    // Closing the last connection normally checkpoints the log and deletes it; this option leaves
    // it on disk.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
    sqlite3_close_v2(db);
}

TEST(StoreOpen, UnreadableDatabasesAreQuarantinedWithTheirLogAndReplaced) {
    // One way to spoil a database, with the reason the store must report for it. The damage
    // functions capture nothing, so they fit a plain function pointer.
    struct Case {
        const char* name;
        void (*damage)(const std::string& path);
        bool old_copy_readable;  // the quarantined copy still opens with the old key
        Quarantine::Reason reason;
    };
    const Case cases[] = {
        {"encrypted with another key", [](const std::string& path) { make_database_with_live_log(path, "old key"); },
         true, Quarantine::Reason::Unreadable},
        {"an integrity check that reports problems",
         [](const std::string& path) {
             // Opened with the right key, so the file is readable and only the integrity check can
             // object.
             RawDb db(path, kKey);
             // An index whose declared column no longer matches what it holds.
             db.exec("CREATE TABLE t(a, b); CREATE INDEX i ON t(a); WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL "
                     "SELECT k + 1 FROM n WHERE k < 200) INSERT INTO t SELECT k, -k FROM n");
             // The index holds the values of a, but its definition now names b. As b is -a, every
             // entry disagrees: row 5 is indexed under 5 where the check expects -5.
             db.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t(b)' "
                     "WHERE name = 'i'");
         },
         false, Quarantine::Reason::IntegrityCheckFailed},
        {"not a database at all", [](const std::string& path) { std::ofstream(path) << std::string(8192, 'x'); },
         false, Quarantine::Reason::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir;
        std::string path = (dir / "mivo-agent.db").string();
        c.damage(path);
        // Copied out of the store, which is closed at the end of the block, before the moved file
        // is opened.
        std::optional<Quarantine> report;
        {
            auto store = Store::open_or_create_with_key(path, kKey, quick());
            // The open succeeds in spite of the damage, because a fresh database takes the old
            // one's place.
            ASSERT_TRUE(store.has_value()) << store.error().display();
            report = store->quarantined();
            sqlite3_stmt* stmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(store->connection(), "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(stmt, 0), 0) << "the fresh database starts empty";
            sqlite3_finalize(stmt);
        }
        auto moved = quarantined(dir);
        ASSERT_FALSE(moved.empty());
        std::string copy = moved.front().string();
        EXPECT_NE(copy.find("mivo-agent.db.corrupt-"), std::string::npos);
        // The store says what happened, for start-up to tell the user.
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->reason, c.reason);
        // The reported path must name the database file itself, not its log.
        EXPECT_EQ(report->moved_to, copy);
        EXPECT_NE(report->display().find(copy), std::string::npos) << report->display();
        // SQLite looks for the log under the database's name plus "-wal", so these rows are found
        // only if the log was renamed to match.
        if (c.old_copy_readable) {
            RawDb old(copy, "old key");
            EXPECT_EQ(old.scalar("SELECT count(*) FROM t"), "3") << "rows only in the log survive the move";
        }
    }
}

// A damaged page anywhere in a migrated database: the start quarantines it (the integrity
// check reports rows and may then fail the step itself) and goes on with a fresh database.
TEST(StoreOpen, ADamagedPageAnywhereIsQuarantined) {
    mivo_testing::TempDir dir;
    const std::string original = (dir / "original.db").string();
    {
        auto actor = test::start_store(original, kKey);
        // 200 values of about 100 characters make the file large enough for the page loop below.
        for (int i = 0; i < 200; ++i) {
            test::run(actor.execute(fmt::format("INSERT INTO settings (key, value) VALUES ('k{}', '\"{}\"')", i,
                                                std::string(100, 'v')),
                                    {}))
                .ignore();
        }
        // Shut down first, because only the main file is read below, without any log.
        test::run(actor.shutdown());
    }
    std::ifstream in(original, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kPage = 4096;
    const std::size_t pages = bytes.size() / kPage;
    // Guards the test itself: with only a few pages the loop would prove little.
    ASSERT_GE(pages, 10u);
    std::vector<std::string> refused;
    std::size_t moved = 0;
    // Index 0, the first page, is left alone; index 1 is SQLite's page 2, hence the page + 1 in
    // the message.
    for (std::size_t page = 1; page < pages; ++page) {
        mivo_testing::TempDir each;
        const std::string path = (each / "mivo-agent.db").string();
        std::string damaged = bytes;
        // Overwrites the whole page with a pattern that also depends on the page number, so no two
        // neighbouring pages receive the same bytes.
        for (std::size_t i = 0; i < kPage; ++i) damaged[page * kPage + i] = static_cast<char>((i * 131 + page) & 0xff);
        std::ofstream(path, std::ios::binary) << damaged;
        auto store = Store::open_or_create_with_key(path, kKey, quick());
        if (!store.has_value()) {
            // Collected instead of asserted, so that one run reports every page whose damage made
            // the open fail.
            refused.push_back(fmt::format("page {}: {}", page + 1, store.error().display()));
            continue;
        }
        if (store->quarantined().has_value()) {
            ++moved;
            // Exactly one file, as this folder had neither a log nor backups.
            EXPECT_EQ(quarantined(each).size(), 1u);
        }
    }
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
    // Every damaged page must have been noticed: a file of 12 pages gives 11 quarantines.
    EXPECT_EQ(moved, pages - 1);
}

// A database with migration backups that the key no longer opens: its backups go aside with
// it, so the fresh database's own backups never overwrite them.
TEST(StoreOpen, QuarantineTakesTheBackupsAlongAndANewOneInTheSameSecondOverwritesNothing) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    {
        // Starting the full actor, not just the store, runs the migrations and so leaves the
        // backups this test is about.
        auto actor = test::start_store(path, "old key");
        test::run(actor.execute("INSERT INTO settings (key, value) VALUES ('k', '\"old\"')", {})).ignore();
        test::run(actor.shutdown());
    }
    std::vector<std::string> copies;
    // Each round opens with a key that doesn't fit: kKey against "old key", then "third key"
    // against the database that round 0 created with kKey.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto store = Store::open_or_create_with_key(path, round == 0 ? kKey : "third key", quick());
        ASSERT_TRUE(store.has_value()) << store.error().display();
        ASSERT_TRUE(store->quarantined().has_value());
        copies.push_back(store->quarantined()->moved_to);
        // Migrates the fresh database, whose backups take the names that the quarantine has just
        // vacated. The next round has to move these in turn.
        auto actor = StoreActor::from_store(std::move(*store), path);  // makes fresh backups
        ASSERT_TRUE(actor.has_value()) << actor.error().display();
    }
    // Both rounds may fall within the same second, so the time alone can't keep the names apart.
    ASSERT_NE(copies[0], copies[1]);
    for (int version = 1; version <= 9; ++version) {
        SCOPED_TRACE(version);
        // The first database's backups, under its quarantined name, with their rows.
        RawDb old_backup(fmt::format("{}.pre-{}", copies[0], version), "old key");
        // The backup with suffix N is made before migration N, so it records N - 1 migrations:
        // ".pre-3" holds 2 rows.
        EXPECT_EQ(old_backup.scalar("SELECT count(*) FROM schema_migrations"), std::to_string(version - 1));
        // The second copy was created in round 0, so its backups open with kKey and not with
        // "third key".
        RawDb second(fmt::format("{}.pre-{}", copies[1], version), kKey);
        EXPECT_EQ(second.scalar("SELECT count(*) FROM schema_migrations"), std::to_string(version - 1));
    }
    RawDb old_copy(copies[0], "old key");
    EXPECT_EQ(old_copy.scalar("SELECT value FROM settings WHERE key = 'k'"), "\"old\"");
}

// A key typed into MIVO_AGENT_DB_KEY that does not open the database moves nothing and fails
// the open, naming the variable; the stored key then still opens it.
TEST(StoreOpen, AnEnvironmentKeyThatDoesNotOpenTheDatabaseMovesNothing) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    {
        auto store = Store::open_or_create(path, KeyConfig{}, quick());  // key file
        ASSERT_TRUE(store.has_value()) << store.error().display();
        ASSERT_EQ(sqlite3_exec(store->connection(), "CREATE TABLE t(x); INSERT INTO t VALUES (42)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
    }
    // With open_or_create_with_key, a key that doesn't fit quarantines the file, as the tests
    // above show. A key from the environment must only fail the open.
    auto refused = Store::open_or_create(path, KeyConfig{std::string("mistyped"), std::nullopt, nullptr}, quick());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::Kind::Database);
    EXPECT_NE(refused.error().display().find("MIVO_AGENT_DB_KEY"), std::string::npos) << refused.error().display();
    EXPECT_NE(refused.error().display().find(path), std::string::npos) << refused.error().display();
    EXPECT_TRUE(quarantined(dir).empty());

    // The same configuration as the first open: the row 42 shows that both the database and its
    // stored key came through the refused attempt unchanged.
    auto reopened = Store::open_or_create(path, KeyConfig{}, quick());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    EXPECT_FALSE(reopened->quarantined().has_value());
    EXPECT_EQ(test::scalar(reopened->connection(), "SELECT x FROM t"), "42");
}

// Every file of the store is 0600 under a loose umask, in a folder the store may not tighten
// (a sticky shared one), old files made loose by an earlier build included.
TEST(StoreOpen, EveryStoreFileIsPrivateWhateverTheUmask) {
    mivo_testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    std::string path = (dir / "mivo-agent.db").string();
    // The umask belongs to the whole process, so the old one is put back at the end. With 022, a
    // file created without an explicit mode would become 0644.
    const mode_t old_umask = ::umask(022);
    {
        // The other key forces a quarantine, so the moved copy of an already loose file is checked
        // too.
        RawDb loose(path, "old key");  // a database the old build made 0644
        loose.exec("CREATE TABLE t(x)");
    }
    std::vector<std::string> names;
    {
        auto store = Store::open_or_create(path, KeyConfig{}, quick());
        ASSERT_TRUE(store.has_value()) << store.error().display();
        ASSERT_TRUE(store->quarantined().has_value());
        const std::string copy = store->quarantined()->moved_to;
        auto actor = StoreActor::from_store(std::move(*store), path);
        ASSERT_TRUE(actor.has_value()) << actor.error().display();
        auto handle = spawn(std::move(*actor));
        // A write through the running actor, so that the log and the shared-memory file exist when
        // the folder is listed.
        ASSERT_TRUE(test::run(handle.execute("INSERT INTO settings (key, value) VALUES ('k', '1')", {})).has_value());
        // Listed while the store is open, since SQLite normally removes those two files when the
        // last connection closes.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // Makes sure that the mode check below really meets each kind of file; one that was
        // missing would otherwise go unnoticed.
        for (const std::string& name : {std::string("mivo-agent.db"), std::string("mivo-agent.db-wal"),
                                        std::string("mivo-agent.db-shm"), std::string("mivo-agent.db.lock"),
                                        std::string("mivo-agent.db.key"), std::string("mivo-agent.db.pre-1"),
                                        std::string("mivo-agent.db.pre-8"),
                                        std::filesystem::path(copy).filename().string()})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        for (const std::string& name : names)
            EXPECT_EQ(test::mode_of((dir / name).string()), 0600u) << name;
        test::run(handle.shutdown());
    }
    ::umask(old_umask);
    // The mask keeps the sticky bit in the comparison as well as the permission bits.
    EXPECT_EQ(test::mode_of(dir.path().string()) & 07777, 01777u) << "not ours to change";
}

TEST(StoreOpen, BusyDatabaseIsRetriedThenReportedAsLocked) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    // Exclusive locking and an open write transaction hold the database for the whole test. The
    // key is the right one, so only the lock stands in the way.
    RawDb holder(path, kKey);
    ASSERT_TRUE(holder.exec("PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; CREATE TABLE t(x); "
                            "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
    auto store = Store::open_or_create_with_key(path, kKey, quick());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().display(),
              "store is locked: the database " + path + " stayed busy for 5 attempts");
    // Being busy is no sign of damage: the file is in use and must stay where it is.
    EXPECT_TRUE(quarantined(dir).empty());
}

// Each factory sets its own kind, and display picks the prefix from that.
TEST(StoreError, DisplaysWithTheVariantPrefix) {
    EXPECT_EQ(StoreError::database("disk I/O error").display(), "Database error: disk I/O error");
    EXPECT_EQ(StoreError::credential("no bus").display(), "Keyring error: no bus");
    EXPECT_EQ(StoreError::migration("Actor closed").display(), "Migration error: Actor closed");
    EXPECT_EQ(StoreError::locked("x").display(), "store is locked: x");
}

}  // namespace
}  // namespace agent_store

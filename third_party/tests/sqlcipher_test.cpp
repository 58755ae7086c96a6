// Smoke test of the compiled SQLCipher: an encrypted WAL database with an FTS5 table that a
// wrong key cannot open and whose files hold no plaintext.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mivo_testing/temp_dir.hpp"

namespace {

// Stored as row text, then searched for in the raw bytes of the database files.
constexpr const char* kMarker = "plaintext-marker-7f3a";

// The key must be set before the first access to the database. sqlite3_key does not check it
// against the file, so a wrong key passes both expectations here and shows only when a page is
// read.
sqlite3* open_with_key(const std::string& path, const std::string& key) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    return db;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SqlCipher, EncryptedWalDatabaseWithFts5) {
    mivo_testing::TempDir dir;
    const std::string path = (dir / "t.db").string();
    sqlite3* db = open_with_key(path, "right key");
    exec(db, "PRAGMA cipher_log_level = NONE");
    ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE VIRTUAL TABLE notes USING fts5(body)"), SQLITE_OK);
    const std::string insert = std::string("INSERT INTO notes(body) VALUES('") + kMarker + " hello world')";
    ASSERT_EQ(exec(db, insert.c_str()), SQLITE_OK);

    // A match on one word of the row shows that the FTS5 index works, not just that the table
    // exists.
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM notes WHERE notes MATCH 'hello'", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    // sqlite3_close refuses with SQLITE_BUSY while a statement is still open.
    sqlite3_finalize(stmt);

    // Both the main file and the log are encrypted while the connection is open.
    EXPECT_EQ(slurp(path).find(kMarker), std::string::npos);
    // Read before the close, because closing the last connection normally checkpoints the log and
    // deletes it.
    EXPECT_EQ(slurp(path + "-wal").find(kMarker), std::string::npos);
    // An unencrypted database starts with this text; rfind with position 0 matches only at the
    // start of the file.
    EXPECT_EQ(slurp(path).rfind("SQLite format 3", 0), std::string::npos);
    sqlite3_close(db);

    sqlite3* wrong = open_with_key(path, "wrong key");
    // Reading the schema forces the first page to be decrypted, which is where the wrong key
    // fails.
    EXPECT_EQ(exec(wrong, "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
    sqlite3_close(wrong);

    sqlite3* again = open_with_key(path, "right key");
    // Checks that the file still opens after the failed attempt; exec drops the rows, so only the
    // status is compared.
    EXPECT_EQ(exec(again, "SELECT count(*) FROM notes"), SQLITE_OK);
    sqlite3_close(again);
}

}  // namespace

#pragma once
// The database file: key, data-folder lock, open, integrity check and quarantine.
//
// `Store::open_or_create` turns the database path into an open, verified SQLCipher
// connection plus the held data-folder lock. It runs once, at start-up, on the calling
// thread (it blocks: the lock wait, the pauses between attempts and the key derivation);
// the `Store` then moves to the store thread and no other thread touches it. Releasing a
// `Store` closes the connection first and then the lock file, which releases the lock.
//
// Files beside the database DB: DB.key (the key), DB.lock (the advisory lock),
// DB.corrupt-<secs> (a quarantined database, with its -wal and -shm moved beside it as
// DB.corrupt-<secs>-wal/-shm and its migration backups DB.pre-N as DB.corrupt-<secs>.pre-N, so
// the fresh database's own backups never overwrite them; a second quarantine within the same
// second gets DB.corrupt-<secs>.1 and so on). Every one of them is 0600 whatever the umask,
// and the data folder is kept private (0700) where it is ours.
//
// A database that cannot be used is quarantined and replaced by an empty one, and the Store
// says so (quarantined()), for start-up to tell the user. The exception is a key given
// explicitly in MIVO_AGENT_DB_KEY: a database that key does not open is left where it is and
// the open fails, naming the variable (one mistyped launch must not move the real database).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_store/value.hpp"
#include "platform/fs/unique_fd.hpp"

struct sqlite3;

namespace platform::keyring {
class Keyring;
}

namespace agent_store {

// The credential-store entry that holds the key when the OS keychain is selected.
inline constexpr std::string_view kKeyringService = "com.mivo.agent";
inline constexpr std::string_view kKeyringEntry = "db-key";
// Environment variables of the key choice. Read once, at start-up, before any thread
// starts (KeyConfig::from_environment); the process layer leaves kDbKeyVariable out of
// every child's environment.
inline constexpr const char* kDbKeyVariable = "MIVO_AGENT_DB_KEY";
inline constexpr const char* kUseKeychainVariable = "MIVO_AGENT_USE_OS_KEYCHAIN";

// Where the key comes from. Filled by the caller at start-up; the store never reads the
// environment itself.
struct KeyConfig {
    std::optional<std::string> db_key;        // the value of MIVO_AGENT_DB_KEY, when set
    std::optional<std::string> use_keychain;  // the value of MIVO_AGENT_USE_OS_KEYCHAIN, when set
    // The credential store to use when the keychain is selected; null reads as unreachable.
    platform::keyring::Keyring* keyring = nullptr;

    // Copies both variables out of the environment. Call before any thread starts.
    static KeyConfig from_environment(platform::keyring::Keyring* keyring);
};

// Time limits of the open; tests shorten them.
struct OpenSettings {
    std::chrono::milliseconds lock_wait{250};
    std::chrono::milliseconds lock_retry{25};
    // Pauses before the 2nd, 3rd, ... attempt; one more entry than pauses gives the attempts.
    std::chrono::milliseconds attempt_pauses[4] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                   std::chrono::milliseconds(400), std::chrono::milliseconds(800)};
    int busy_timeout_open_ms = 500;
    int busy_timeout_ms = 5000;
};

inline constexpr int kOpenAttempts = 5;

// What the open did with a database it could not use.
struct Quarantine {
    enum class Reason {
        Unreadable,            // not readable with the key (or not a database at all)
        Damaged,               // SQLite found it corrupt
        IntegrityCheckFailed,  // the integrity check reported problems
    };
    Reason reason = Reason::Unreadable;
    std::string moved_to;  // the quarantined file's path
    std::string error;     // the failure that led to it, as displayed

    // "The database could not be read with its key ... it was moved to {moved_to}; a new,
    // empty database was created."
    std::string display() const;
};

// What to do with a database the key does not open.
enum class OnUnreadable { Quarantine, Refuse };

// An owned SQLCipher connection; closing it is the destructor's job.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    void close();

private:
    sqlite3* db_ = nullptr;
};

class Store {
public:
    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    ~Store();

    // Chooses the key (environment, credential store or key file) and opens.
    static Result<Store> open_or_create(const std::string& path, const KeyConfig& keys,
                                        const OpenSettings& settings = {});
    // Takes the data-folder lock, then opens with retries and quarantine. With
    // OnUnreadable::Refuse a database the key does not open fails the open and stays put.
    static Result<Store> open_or_create_with_key(const std::string& path, const std::string& key,
                                                 const OpenSettings& settings = {},
                                                 OnUnreadable on_unreadable = OnUnreadable::Quarantine);
    // One attempt to open and verify.
    static Result<Connection> open_and_verify(const std::string& path, const std::string& key,
                                              const OpenSettings& settings = {});
    // The trimmed key text of an existing DB.key file, or nothing.
    static std::optional<std::string> key_from_sidecar_file(const std::string& path);

    sqlite3* connection() const { return connection_.get(); }
    const std::string& path() const { return path_; }
    // Set when the database found was moved aside and this one is new and empty.
    const std::optional<Quarantine>& quarantined() const { return quarantined_; }

private:
    Store(Connection connection, platform::fs::UniqueFd lock, std::string path,
          std::optional<Quarantine> quarantined = std::nullopt)
        : connection_(std::move(connection)),
          lock_(std::move(lock)),
          path_(std::move(path)),
          quarantined_(std::move(quarantined)) {}
    void release();

    // Declared in release order (a move-assignment follows it): the connection closes
    // before the lock file.
    Connection connection_;
    platform::fs::UniqueFd lock_;
    std::string path_;
    std::optional<Quarantine> quarantined_;
};

}  // namespace agent_store

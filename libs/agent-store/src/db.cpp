#include "agent_store/db.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string.h>  // explicit_bzero
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent_store/migrations.hpp"
#include "key_file.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "platform/keyring/keyring.hpp"
#include "sqlite_util.hpp"

namespace agent_store {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// The data folder holds the key file: create it private, and close it to others when it is
// ours and open to them.
void keep_folder_private(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty())
        return;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
        return;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        (st.st_mode & S_ISVTX) == 0)
        ::chmod(folder.c_str(), st.st_mode & 0700);
}

Result<std::string> key_from_keyring(platform::keyring::Keyring* keyring) {
    if (keyring == nullptr)
        return mivo::fail(StoreError::credential("no credential store is available"));
    auto found = keyring->get(kKeyringService, kKeyringEntry);
    if (!found.has_value())
        return mivo::fail(StoreError::credential(found.error().message));
    if (found->has_value())
        return std::move(**found);
    MIVO_TRY(std::string key, detail::new_key());
    auto stored = keyring->set(kKeyringService, kKeyringEntry, key);
    if (stored.has_value())
        return key;
    // Another process may have stored one meanwhile.
    auto again = keyring->get(kKeyringService, kKeyringEntry);
    if (again.has_value() && again->has_value())
        return std::move(**again);
    return mivo::fail(StoreError::credential(stored.error().message));
}

}  // namespace

bool detail::environment_key(const KeyConfig& keys) {
    return keys.db_key.has_value() && !keys.db_key->empty() && platform::text::is_valid_utf8(*keys.db_key);
}

Result<std::string> detail::choose_key(const std::string& path, const KeyConfig& keys) {
    if (environment_key(keys))
        return *keys.db_key;
    if (keys.use_keychain.has_value() && (*keys.use_keychain == "true" || *keys.use_keychain == "1"))
        return key_from_keyring(keys.keyring);
    return detail::key_from_file_or_create(path + ".key");
}

namespace {

Result<platform::fs::UniqueFd> lock_data_folder(const std::string& path, const OpenSettings& settings) {
    std::string lock_path = path + ".lock";
    platform::fs::UniqueFd fd = detail::open_private(lock_path, O_RDWR);
    if (!fd)
        return mivo::fail(StoreError::migration(
            fmt::format("failed to open lock file {}: {}", lock_path, errno_text(errno))));
    const Clock::time_point deadline = Clock::now() + settings.lock_wait;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return fd;
        int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK)
            return mivo::fail(StoreError::migration(fmt::format("failed to lock {}: {}", lock_path, errno_text(error))));
        if (Clock::now() >= deadline)
            return mivo::fail(
                StoreError::locked(fmt::format("another Mivo process is using this data folder ({})", path)));
        std::this_thread::sleep_for(settings.lock_retry);
    }
}

constexpr std::string_view kIntegrityFailed = "Database integrity check failed";

enum class Verdict { Transient, Quarantine, Fatal };

Verdict judge(const StoreError& error) {
    if (error.kind == StoreError::Kind::Database && error.sqlite_code != 0) {
        switch (error.primary_code()) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
            case SQLITE_IOERR:
            case SQLITE_CANTOPEN: return Verdict::Transient;
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB: return Verdict::Quarantine;
            default: return Verdict::Fatal;
        }
    }
    if (error.kind == StoreError::Kind::Migration && error.message == kIntegrityFailed)
        return Verdict::Quarantine;
    return Verdict::Fatal;
}

// Failures that say nothing about the file itself.
bool not_about_the_file(int primary_code) {
    return primary_code == SQLITE_BUSY || primary_code == SQLITE_LOCKED || primary_code == SQLITE_IOERR ||
           primary_code == SQLITE_CANTOPEN || primary_code == SQLITE_NOMEM;
}

// Judged on its rows: a single "ok" passes. On a damaged page SQLite may report problems in
// rows and then fail the step itself (often as a plain SQLITE_ERROR); a check that cannot
// finish has failed, unless its failure says nothing about the file.
Result<void> integrity_check(sqlite3* raw) {
    MIVO_TRY(detail::Statement stmt, detail::prepare(raw, "PRAGMA integrity_check"));
    std::vector<std::string> rows;
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            rows.emplace_back(text != nullptr ? text : "");
            continue;
        }
        StoreError error = detail::sqlite_error(raw, rc);
        if (not_about_the_file(error.primary_code()))
            return mivo::fail(std::move(error));
        return mivo::fail(StoreError::migration(std::string(kIntegrityFailed)));
    }
    if (rows.size() != 1 || rows.front() != "ok")
        return mivo::fail(StoreError::migration(std::string(kIntegrityFailed)));
    return {};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A name for the quarantined copy that nothing holds yet, nor any file named after it.
std::string quarantine_target(const std::string& path) {
    const std::string base = fmt::format("{}.corrupt-{}", path, static_cast<long long>(std::time(nullptr)));
    std::string target = base;
    for (int n = 1; exists(target) || exists(target + "-wal") || exists(target + ".pre-1"); ++n)
        target = fmt::format("{}.{}", base, n);
    return target;
}

// The migration backups of `path` ("mivo-agent.db.pre-5"), by version text.
std::vector<std::pair<std::string, std::string>> backups_of(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::filesystem::path first = backup_path(path, 0);
    std::string prefix = first.filename().string();
    prefix.pop_back();  // "...pre-"
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(first.parent_path().empty() ? "." : first.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        const std::string version = name.substr(prefix.size());
        if (version.find_first_not_of("0123456789") == std::string::npos)
            found.emplace_back(entry.path().string(), version);
    }
    return found;
}

// Renames without replacing anything; a missing source is no error when `optional`.
Result<void> move_aside(const std::string& from, const std::string& to, bool optional) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (optional && errno == ENOENT)
            return {};
        return mivo::fail(StoreError::migration(fmt::format("Failed to quarantine DB: {}", errno_text(errno))));
    }
    detail::tighten(to);
    return {};
}

// Moves the database aside, with its log and shared-memory files named after the moved
// copy (a stale log is never replayed into the fresh database, and the copy stays readable
// with its own log) and its migration backups, which the fresh database's migrations would
// otherwise overwrite. The backups go first: should the database itself then fail to move,
// the next start quarantines it again and nothing has been lost. The failed connection is
// closed by then. Answers the moved copy's path, or nothing when there was no file.
Result<std::optional<std::string>> quarantine(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::optional<std::string>();
    const std::string target = quarantine_target(path);
    for (const auto& [backup, version] : backups_of(path)) {
        MIVO_TRY_OK(move_aside(backup, fmt::format("{}.pre-{}", target, version), false));
    }
    MIVO_TRY_OK(move_aside(path, target, false));
    for (const char* suffix : {"-wal", "-shm"}) {
        MIVO_TRY_OK(move_aside(path + suffix, target + suffix, true));
    }
    detail::sync_folder_of(path);
    return std::optional<std::string>(target);
}

Quarantine::Reason reason_of(const StoreError& error) {
    if (error.kind == StoreError::Kind::Migration)
        return Quarantine::Reason::IntegrityCheckFailed;
    return error.primary_code() == SQLITE_CORRUPT ? Quarantine::Reason::Damaged : Quarantine::Reason::Unreadable;
}

void silence_cipher_log() {
    // SQLCipher reports a wrong key on stderr by default; the open reports it itself.
    static const bool once = [] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK)
            detail::exec(db, "PRAGMA cipher_log_level = NONE").ignore();
        sqlite3_close_v2(db);
        return true;
    }();
    (void)once;
}

}  // namespace

KeyConfig KeyConfig::from_environment(platform::keyring::Keyring* keyring) {
    KeyConfig config;
    if (const char* key = std::getenv(kDbKeyVariable))
        config.db_key = key;
    if (const char* use = std::getenv(kUseKeychainVariable))
        config.use_keychain = use;
    config.keyring = keyring;
    return config;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Connection::close() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

Store::Store(Store&& other) noexcept = default;
Store& Store::operator=(Store&& other) noexcept = default;

Store::~Store() { release(); }

void Store::release() {
    connection_.close();
    lock_.reset();
}

std::optional<std::string> Store::key_from_sidecar_file(const std::string& path) {
    return detail::read_key_file(path + ".key");
}

Result<Store> Store::open_or_create(const std::string& path, const KeyConfig& keys, const OpenSettings& settings) {
    keep_folder_private(path);
    MIVO_TRY(std::string key, detail::choose_key(path, keys));
    // A key typed into the environment may be mistyped; a stored one is what made the file.
    const OnUnreadable on_unreadable =
        detail::environment_key(keys) ? OnUnreadable::Refuse : OnUnreadable::Quarantine;
    auto store = open_or_create_with_key(path, key, settings, on_unreadable);
    ::explicit_bzero(key.data(), key.size());
    return store;
}

std::string Quarantine::display() const {
    std::string why;
    switch (reason) {
        case Reason::Unreadable: why = "could not be read with its key"; break;
        case Reason::Damaged: why = "is damaged"; break;
        case Reason::IntegrityCheckFailed: why = "failed its integrity check"; break;
    }
    return fmt::format("The database {} ({}); it was moved to {} and a new, empty database was created.", why,
                       error, moved_to);
}

Result<Store> Store::open_or_create_with_key(const std::string& path, const std::string& key,
                                             const OpenSettings& settings, OnUnreadable on_unreadable) {
    MIVO_TRY(platform::fs::UniqueFd lock, lock_data_folder(path, settings));

    for (int attempt = 1;; ++attempt) {
        auto opened = open_and_verify(path, key, settings);
        if (opened.has_value())
            return Store(std::move(*opened), std::move(lock), path);
        StoreError error = std::move(opened).error();
        switch (judge(error)) {
            case Verdict::Fatal: return mivo::fail(std::move(error));
            case Verdict::Transient:
                if (attempt < kOpenAttempts) {
                    std::this_thread::sleep_for(settings.attempt_pauses[attempt - 1]);
                    continue;
                }
                if (error.primary_code() == SQLITE_BUSY || error.primary_code() == SQLITE_LOCKED)
                    return mivo::fail(StoreError::locked(
                        fmt::format("the database {} stayed busy for {} attempts", path, kOpenAttempts)));
                return mivo::fail(std::move(error));
            case Verdict::Quarantine: {
                const Quarantine::Reason reason = reason_of(error);
                if (reason == Quarantine::Reason::Unreadable && on_unreadable == OnUnreadable::Refuse)
                    return mivo::fail(StoreError::database(
                        fmt::format("the key in {} does not open the database {} ({}); nothing was moved",
                                    kDbKeyVariable, path, error.message),
                        error.sqlite_code));
                auto moved = quarantine(path);
                if (!moved.has_value())
                    return mivo::fail(std::move(moved).error());
                auto last = open_and_verify(path, key, settings);
                if (!last.has_value())
                    return mivo::fail(std::move(last).error());
                std::optional<Quarantine> report;
                if (*moved)
                    report = Quarantine{reason, std::move(**moved), error.display()};
                return Store(std::move(*last), std::move(lock), path, std::move(report));
            }
        }
    }
}

Result<Connection> Store::open_and_verify(const std::string& path, const std::string& key,
                                          const OpenSettings& settings) {
    if (path.find('\0') != std::string::npos)
        return mivo::fail(StoreError::database("the database path contains a NUL character"));
    silence_cipher_log();
    // SQLite makes a new database 0644 less the umask, and its log and shared-memory files
    // take the database's own mode: a file made 0600 first keeps all three private.
    if (!path.starts_with("file:")) {
        platform::fs::UniqueFd made = detail::open_private(path, O_RDWR);
        for (const char* suffix : {"-wal", "-shm"})
            detail::tighten(path + suffix);
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK)
        return mivo::fail(detail::sqlite_error(raw, rc));
    // The passphrase goes in through the key call, never pasted into SQL text.
    rc = sqlite3_key(raw, key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK)
        return mivo::fail(detail::sqlite_error(raw, rc));

    // auto_vacuum comes before the switch to WAL: on a new database it only takes effect
    // while the file has no header yet, and journal_mode writes one.
    const std::string pragmas[] = {
        fmt::format("PRAGMA busy_timeout = {}", settings.busy_timeout_open_ms),
        "PRAGMA auto_vacuum = 'INCREMENTAL'",
        "PRAGMA journal_mode = 'WAL'",
        "PRAGMA synchronous = 'NORMAL'",
        "PRAGMA foreign_keys = 'ON'",
        "PRAGMA temp_store = 'MEMORY'",
        "PRAGMA mmap_size = 268435456",
        "PRAGMA cache_size = -16000",
        "PRAGMA wal_autocheckpoint = 1000",
    };
    for (const std::string& pragma : pragmas) {
        MIVO_TRY_OK(detail::query(raw, pragma, {}));
    }

    MIVO_TRY_OK(integrity_check(raw));
    MIVO_TRY_OK(detail::query(raw, fmt::format("PRAGMA busy_timeout = {}", settings.busy_timeout_ms), {}));
    return connection;
}

}  // namespace agent_store

#pragma once
// Shared pieces of the store tests: a fake credential store, running awaitables to the end
// on a private run time, and raw SQLCipher access to look at files behind the store's back.

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_store/actor.hpp"
#include "agent_store/db.hpp"
#include "platform/keyring/keyring.hpp"

namespace agent_store::test {

// Keeps entries in memory; each operation can be made to fail.
class FakeKeyring final : public platform::keyring::Keyring {
public:
    std::map<std::string, std::string> entries;
    bool fail_get = false;
    bool fail_set = false;
    // Stored by "another process" when a set fails, so the re-read finds it.
    std::optional<std::string> appears_on_failed_set;
    int sets = 0;

    platform::keyring::Result<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
        if (fail_get)
            return mivo::fail(platform::keyring::KeyringError{platform::keyring::KeyringError::Kind::Failed, "get refused"});
        auto it = entries.find(std::string(service) + "/" + std::string(entry));
        if (it == entries.end())
            return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    platform::keyring::Result<void> set(std::string_view service, std::string_view entry, std::string_view secret) override {
        ++sets;
        if (fail_set) {
            if (appears_on_failed_set)
                entries[std::string(service) + "/" + std::string(entry)] = *appears_on_failed_set;
            return mivo::fail(platform::keyring::KeyringError{platform::keyring::KeyringError::Kind::Failed, "set refused"});
        }
        entries[std::string(service) + "/" + std::string(entry)] = std::string(secret);
        return {};
    }
    platform::keyring::Result<platform::keyring::Cleared> clear(std::string_view service,
                                                                std::string_view entry) override {
        return entries.erase(std::string(service) + "/" + std::string(entry)) > 0
                   ? platform::keyring::Cleared::Removed
                   : platform::keyring::Cleared::NotFound;
    }
};

// Runs one awaitable to completion on a fresh single-thread run time.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (error)
            std::rethrow_exception(error);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
        if (error)
            std::rethrow_exception(error);
    });
    io.run();
}

// Opens, migrates and starts the store thread.
inline StoreActorHandle start_store(const std::string& path, const std::string& key) {
    auto store = Store::open_or_create_with_key(path, key);
    EXPECT_TRUE(store.has_value()) << store.error().display();
    auto actor = StoreActor::from_store(std::move(*store), path);
    EXPECT_TRUE(actor.has_value()) << actor.error().display();
    return spawn(std::move(*actor));
}

// A raw keyed connection, for looking at a file the store wrote.
// The first column of the first row as text ("" when none), or "error: ...".
inline std::string scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string("error: ") + sqlite3_errmsg(db);
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        out = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return out;
}

struct RawDb {
    sqlite3* db = nullptr;
    RawDb(const std::string& path, const std::string& key) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    }
    ~RawDb() { sqlite3_close_v2(db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    std::string scalar(const std::string& sql) const { return test::scalar(db, sql); }
    bool exec(const std::string& sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
};

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace agent_store::test

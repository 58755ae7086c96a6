/*
 * Tests which source supplies the database key: the environment value, a keyring, or a ".key" file
 * beside the database. Most cases hand a KeyConfig to detail::choose_key and compare the returned
 * key with what the chosen source holds afterwards. Each test works in its own temporary folder,
 * so a key file found there was made during that test. FakeKeyring drives the keyring failures,
 * while the last two tests use SecretServiceKeyring and restart themselves when they are not yet
 * in a private session.
 */
#include "key_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/keyring/testing/private_session.hpp"
#include "store_test_support.hpp"

namespace agent_store {
namespace {

using test::FakeKeyring;

// regex_match has to cover the whole string, so a trailing newline, an upper-case digit or a 65th
// character makes this false.
bool is_new_key(const std::string& key) { return std::regex_match(key, std::regex("[0-9a-f]{64}")); }

TEST(KeyChoice, FirstApplicableSourceWins) {
    struct Case {
        const char* name;
        // nullopt means the setting is absent, while "" means it is set but empty; the table has
        // rows for both.
        std::optional<std::string> db_key;
        std::optional<std::string> use_keychain;
        const char* want;  // "env", "keychain" or "file"
    };
    const Case cases[] = {
        {"environment key, used untrimmed", " env key ", "true", "env"},
        {"empty environment key is ignored", "", std::nullopt, "file"},
        {"invalid UTF-8 environment key is ignored", std::string("\xff\xfe"), std::nullopt, "file"},
        {"keychain selected by true", std::nullopt, "true", "keychain"},
        {"keychain selected by 1", std::nullopt, "1", "keychain"},
        {"TRUE does not select the keychain", std::nullopt, "TRUE", "file"},
        {"yes does not select the keychain", std::nullopt, "yes", "file"},
        {"empty environment key falls to the keychain", "", "1", "keychain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir;
        std::string path = (dir / "mivo-agent.db").string();
        FakeKeyring keyring;
        // The keyring holds a usable key in every case, so a "file" result also proves that the
        // keyring was passed over and not merely found empty.
        keyring.entries["com.mivo.agent/db-key"] = "keychain key";
        KeyConfig config{c.db_key, c.use_keychain, &keyring};
        auto key = detail::choose_key(path, config);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        std::string want = c.want;
        if (want == "env") {
            // The comparison is exact, so " env key " must come back with both spaces. That row
            // also sets the keychain to "true", which shows that the environment value ranks
            // first.
            EXPECT_EQ(*key, *c.db_key);
        }
        if (want == "keychain") {
            EXPECT_EQ(*key, "keychain key");
        }
        if (want == "file") {
            EXPECT_TRUE(is_new_key(*key));
            // Reading the file back proves the new key was saved as well as returned. A failed
            // read turns into "", which cannot equal a 64-digit key.
            EXPECT_EQ(Store::key_from_sidecar_file(path).value_or(""), *key);
        } else {
            // The environment and keychain sources must not leave a key file behind as a side
            // effect.
            EXPECT_FALSE(std::filesystem::exists(path + ".key"));
        }
    }
}

TEST(KeyChoice, KeychainCreatesRereadsAndFailsWithoutFallingBackToAFile) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    // Path and settings stay the same for all calls below, so the outcome depends on the keyring
    // alone.
    auto keychain = [&](platform::keyring::Keyring* keyring) {
        return detail::choose_key(path, KeyConfig{std::nullopt, "1", keyring});
    };

    FakeKeyring empty;
    auto made = keychain(&empty);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(is_new_key(*made));
    EXPECT_EQ(empty.entries["com.mivo.agent/db-key"], *made);
    EXPECT_EQ(keychain(&empty).value_or(""), *made) << "a stored key is used as found";

    FakeKeyring raced;
    // The keyring starts empty and refuses the write, so the expected text can only come from a
    // second read after the failed set. That lets two processes that start together end up with
    // one key.
    raced.fail_set = true;
    raced.appears_on_failed_set = "stored by the other process";
    EXPECT_EQ(keychain(&raced).value_or(""), "stored by the other process");

    FakeKeyring refused;
    // Here nothing appears after the refused write, so the call must fail. Returning the unsaved
    // key would encrypt a database that no later run could open.
    refused.fail_set = true;
    auto write_failed = keychain(&refused);
    ASSERT_FALSE(write_failed.has_value());
    EXPECT_EQ(write_failed.error().display(), "Keyring error: set refused");

    FakeKeyring unreadable;
    unreadable.fail_get = true;
    auto read_failed = keychain(&unreadable);
    ASSERT_FALSE(read_failed.has_value());
    EXPECT_EQ(read_failed.error().kind, StoreError::Kind::Credential);
    // A failed read does not mean the entry is absent. Storing a new key at that point could
    // replace the one an existing database needs, so no set may be tried.
    EXPECT_EQ(unreadable.sets, 0);

    // With the keychain selected, a null keyring gives a Credential error and no other source is
    // tried.
    auto unreachable = keychain(nullptr);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().kind, StoreError::Kind::Credential);
    // All the calls above share one path, so this single check covers every failure among them.
    EXPECT_FALSE(std::filesystem::exists(path + ".key"));
}

TEST(KeyFile, ExistingFilesAreTrimmedOrRefusedAndNeverRewritten) {
    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::string> want_key;  // nullopt: "dev key file exists but is unreadable"
    };
    const Case cases[] = {
        {"plain", "abc", "abc"},
        {"spaces and a line end", "  abc \n", "abc"},
        {"Unicode white space", "\u3000\u00a0abc def\u2009\u2028", "abc def"},
        {"only white space", " \n\t ", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "\xff\xfe", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir;
        std::string path = (dir / "mivo-agent.db").string();
        dir.write("mivo-agent.db.key", c.contents);
        auto key = detail::key_from_file_or_create(path + ".key");
        if (c.want_key) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, *c.want_key);
        } else {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error().display(), "Migration error: dev key file exists but is unreadable");
        }
        // The file must keep its exact bytes even when the key is trimmed or refused: "  abc \n"
        // yields "abc" but stays seven bytes long. Replacing a blank file with a fresh key would
        // shut out a database made with the earlier one.
        EXPECT_EQ(dir.read("mivo-agent.db.key"), c.contents);
    }
}

TEST(KeyFile, NewKeyIsPrivateCompleteAndSharedByRacingCreators) {
    mivo_testing::TempDir dir;
    std::string path = (dir / "data" / "mivo-agent.db").string();
    // The folder is made in advance and opened up to 0755, so the 0700 seen at the end must come
    // from opening the store.
    std::filesystem::create_directories(dir / "data");
    ::chmod((dir / "data").c_str(), 0755);
    ::umask(022);

    // Creators racing in one folder: exactly one key is linked in, everyone uses it.
    std::vector<std::string> keys(8);
    // Each thread writes only its own element of the presized vector, so no lock is needed; the
    // results are read after all joins.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = detail::choose_key(path, KeyConfig{}).value_or("failed"); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& key : keys)
        EXPECT_EQ(key, keys[0]);
    // Equality alone would also hold if all eight calls returned "failed"; this rules that out.
    EXPECT_TRUE(is_new_key(keys[0]));
    EXPECT_EQ(dir.read("data/mivo-agent.db.key"), keys[0]) << "no line end, nothing else";
    // With umask 022 a file created with default permissions would be 0644, so 0600 has to be
    // asked for explicitly.
    EXPECT_EQ(test::mode_of(path + ".key"), 0600u);

    // Opening through the store keeps the data folder private.
    auto store = Store::open_or_create(path, KeyConfig{});
    ASSERT_TRUE(store.has_value()) << store.error().display();
    EXPECT_EQ(test::mode_of((dir / "data").string()), 0700u);
    // Nothing but the database, its key and lock (and the log files) is left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
        // rfind with position 0 is a prefix test. The "tmp" check catches files left over by
        // creators that lost the race.
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("mivo-agent.db", 0) == 0 && name.find("tmp") == std::string::npos) << name;
    }
}

// The real Secret Service, in a private D-Bus session.
TEST(KeyChoice, SecretServiceHoldsTheKeyWhenSelected) {
    namespace kt = platform::keyring::testing;
    // The body below runs only inside a private session, so the test key does not end up in the
    // keyring of whoever runs the tests.
    if (!kt::in_private_session()) {
        kt::rerun_in_private_session();
        return;
    }
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    platform::keyring::SecretServiceKeyring keyring;
    KeyConfig config{std::nullopt, "true", &keyring};
    auto first = detail::choose_key(path, config);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(is_new_key(*first));
    EXPECT_EQ(detail::choose_key(path, config).value_or(""), *first);
    // Asks the service directly, without choose_key, to show that the key is stored under these
    // two names.
    EXPECT_EQ(keyring.get(kKeyringService, kKeyringEntry)->value_or(""), *first);
    EXPECT_FALSE(std::filesystem::exists(path + ".key"));
}

TEST(KeyChoice, UnreachableSecretServiceFailsTheOpenWithoutAKeyFile) {
    namespace kt = platform::keyring::testing;
    if (!kt::in_private_session()) {
        kt::rerun_without_bus();
        return;
    }
    mivo_testing::TempDir dir;
    std::string path = (dir / "mivo-agent.db").string();
    platform::keyring::SecretServiceKeyring keyring;
    // Goes through the full open instead of choose_key, to show that the key error reaches the
    // caller of the store.
    auto store = Store::open_or_create(path, KeyConfig{std::nullopt, "1", &keyring});
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, StoreError::Kind::Credential);
    // Only the prefix is compared, because the rest of the message comes from the failed
    // connection.
    EXPECT_EQ(store.error().display().rfind("Keyring error: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(path + ".key"));
    // The key is needed before the database is created, so a failed lookup must not leave a
    // database file either.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace agent_store

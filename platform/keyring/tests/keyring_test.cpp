/*
 * Checks SecretServiceKeyring against a real Secret Service and against a bus that cannot be
 * reached. Each test runs twice: the first pass only starts a child process limited to the same
 * test and takes over its verdict, and the child, recognised by its environment marker, runs the
 * body.
 */
#include "platform/keyring/keyring.hpp"

#include <gtest/gtest.h>

#include "platform/keyring/testing/private_session.hpp"

namespace platform::keyring {
namespace {

namespace kt = platform::keyring::testing;

TEST(SecretServiceKeyring, StoresReadsReplacesAndClearsEntries) {
    if (!kt::in_private_session()) {
        kt::rerun_in_private_session();
        return;
    }
    SecretServiceKeyring keyring;

    // The child starts with a fresh home folder, so nothing is stored yet. The outer has_value()
    // means the call worked, the inner one that an entry exists.
    auto missing = keyring.get("com.mivo.test", "db-key");
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_FALSE(missing->has_value());

    // The check mark takes three bytes in UTF-8, so non-ASCII text is covered too.
    ASSERT_TRUE(keyring.set("com.mivo.test", "db-key", "first secret ✓").has_value());
    // This entry must survive the replacement and removal of db-key below.
    ASSERT_TRUE(keyring.set("com.mivo.test", "other", "second").has_value());
    auto found = keyring.get("com.mivo.test", "db-key");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->value_or(""), "first secret ✓");

    // Same attributes replace the secret instead of adding a second item.
    ASSERT_TRUE(keyring.set("com.mivo.test", "db-key", "replaced").has_value());
    EXPECT_EQ(keyring.get("com.mivo.test", "db-key")->value_or(""), "replaced");
    // Entries are told apart by both service and entry name.
    EXPECT_FALSE(keyring.get("com.mivo.elsewhere", "db-key")->has_value());
    EXPECT_EQ(keyring.get("com.mivo.test", "other")->value_or(""), "second");

    auto cleared = keyring.clear("com.mivo.test", "db-key");
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(*cleared, Cleared::Removed);
    auto again = keyring.clear("com.mivo.test", "db-key");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Cleared::NotFound);
    EXPECT_FALSE(keyring.get("com.mivo.test", "db-key")->has_value());
    EXPECT_EQ(keyring.get("com.mivo.test", "other")->value_or(""), "second");
}

TEST(SecretServiceKeyring, UnreachableServiceIsAnErrorNotAMissingEntry) {
    if (!kt::in_private_session()) {
        // Here the child's bus address points into its fresh folder, where no socket exists, so
        // getting the proxy fails.
        kt::rerun_without_bus();
        return;
    }
    SecretServiceKeyring keyring;
    auto got = keyring.get("com.mivo.test", "db-key");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, KeyringError::Kind::Unavailable);
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_FALSE(keyring.set("com.mivo.test", "db-key", "x").has_value());
    EXPECT_FALSE(keyring.clear("com.mivo.test", "db-key").has_value());
}

}  // namespace
}  // namespace platform::keyring

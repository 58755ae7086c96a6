/*
 * Checks that trust is stored and looked up by canonical path, so links, a trailing slash and
 * "/./" all lead to the same entry. Trust covers exactly that folder, neither its parent nor its
 * subfolders. A folder that does not exist yet is keyed by the text of its path.
 */
#include "agent_sandbox/trust_store.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace fs = std::filesystem;

TEST(TrustStore, MatchesTheExactCanonicalRoot) {
    mivo_testing::TempDir dir;
    fs::create_directories(dir / "app/src");
    fs::create_directory_symlink(dir / "app", dir / "link1");
    fs::create_directory_symlink(dir / "app", dir / "link2");
    TrustStore store;
    store.set_trust(dir / "link1", true);
    // Trusting twice must leave a single entry: the one removal below, made through link2, is
    // enough to end the trust.
    store.set_trust(dir / "link1", true);

    struct Case {
        fs::path path;
        WorkspaceTrust want;
    } cases[] = {
        {dir / "app", WorkspaceTrust::Trusted},
        {dir.path().string() + "/app/", WorkspaceTrust::Trusted},
        {dir.path().string() + "/./app", WorkspaceTrust::Trusted},
        {dir / "link2", WorkspaceTrust::Trusted},
        {dir / "app/src", WorkspaceTrust::Untrusted},
        {dir.path(), WorkspaceTrust::Untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(store.trust_state(c.path), c.want);
    }

    store.set_trust(dir / "elsewhere", false);  // absent: no change
    EXPECT_EQ(store.trust_state(dir / "app"), WorkspaceTrust::Trusted);
    store.set_trust(dir / "link2", false);
    EXPECT_EQ(store.trust_state(dir / "app"), WorkspaceTrust::Untrusted);
}

TEST(TrustStore, AMissingFolderIsKeyedByItsText) {
    mivo_testing::TempDir dir;
    TrustStore store;
    fs::path later = dir / "later";
    store.set_trust(later, true);
    EXPECT_EQ(store.trust_state(later), WorkspaceTrust::Trusted);
    // Once it exists through a link it canonicalises elsewhere and no longer matches.
    fs::create_directory(dir / "real");
    // The lookup now resolves to dir/real, while the stored key is still the text dir/later, so
    // trust given to a missing path does not pass to whatever a link there points at.
    fs::create_directory_symlink(dir / "real", later);
    EXPECT_EQ(store.trust_state(later), WorkspaceTrust::Untrusted);
}

}  // namespace
}  // namespace agent_sandbox

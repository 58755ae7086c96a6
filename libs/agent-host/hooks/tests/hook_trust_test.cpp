/*
 * Runs StoreHookTrust against a real temporary store, covering a good row, a malformed row, a
 * missing row and a store that has been shut down. The last three must look alike to the caller:
 * no approval.
 */
#include "agent_host/hooks/hook_trust.hpp"

#include <gtest/gtest.h>

#include "mivo_testing/temp_store.hpp"

namespace agent_host::hooks {
namespace {

TEST(StoreHookTrust, ApprovedFingerprints) {
    mivo_testing::TempStore store;
    // ASSERT_TRUE needs a function returning void and leaves only this lambda, so a failed insert
    // is reported but the test goes on.
    auto run = [&](std::string sql, std::vector<agent_store::SqlValue> params) {
        auto done = mivo_testing::run_to_end(store.handle().execute(std::move(sql), std::move(params)));
        ASSERT_TRUE(done.has_value());
    };
    run("INSERT INTO hook_trust (file, source, fingerprint, approved_at) VALUES (?1, 'project', 'abc', 5)", {"/p/.mivo/hooks.json"});
    run("INSERT INTO hook_trust (file, source, fingerprint, approved_at) VALUES (?1, 'plugin', 'def', 'soon')", {"/p/odd.json"});
    StoreHookTrust trust(store.handle());
    EXPECT_EQ(mivo_testing::run_to_end(trust.approved("/p/.mivo/hooks.json")), "abc");
    EXPECT_EQ(mivo_testing::run_to_end(trust.approved("/p/odd.json")), std::nullopt);  // approved_at not an integer
    EXPECT_EQ(mivo_testing::run_to_end(trust.approved("/p/none.json")), std::nullopt);
    // Must stay after the other lookups, since the row that was found above can no longer be read.
    store.shutdown();
    EXPECT_EQ(mivo_testing::run_to_end(trust.approved("/p/.mivo/hooks.json")), std::nullopt);  // a failing store
    // Works with the store shut down because building the manager runs no query.
    EXPECT_NE(build_manager(store.handle())->trust, nullptr);
}

}  // namespace
}  // namespace agent_host::hooks

/*
 * Answers the hooks manager's question about a file's approval with one query on the hook_trust
 * table, and builds the manager that asks it. Nothing is cached, so a changed row counts from the
 * next call on.
 */
#include "agent_host/hooks/hook_trust.hpp"

#include "agent_instructions/files.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::hooks {

boost::asio::awaitable<std::optional<std::string>> StoreHookTrust::approved(std::filesystem::path file) {
    // Named values: braced lists inside co_await trip g++ 12.
    std::string sql = "SELECT file, source, fingerprint, approved_at FROM hook_trust WHERE file = ?1";
    std::vector<agent_store::SqlValue> params;
    // Rows are found by exact text, so this must be the same conversion that plan_trust compares
    // file names with.
    params.emplace_back(platform::text::lossy_utf8(file.native()));
    auto rows = co_await store_.query(std::move(sql), std::move(params));
    if (!rows.has_value() || rows->empty()) co_return std::nullopt;
    const auto& row = rows->front();
    // All four columns are checked though only the fingerprint is returned: a row with 'soon' in
    // approved_at counts as no approval.
    if (row.size() != 4 || !row[0].is_text() || !row[1].is_text() || !row[2].is_text() || !row[3].is_integer())
        co_return std::nullopt;
    co_return row[2].text();
}

std::shared_ptr<const agent_core::hooks::HooksManager> build_manager(agent_store::StoreActorHandle store,
                                                                     boost::asio::thread_pool* blocking) {
    auto manager = std::make_shared<agent_core::hooks::HooksManager>();
    // Held as a plain pointer and not owned; null is the default.
    manager->blocking = blocking;
    manager->user_dir = agent_instructions::rules::user_dir_from_env();
    manager->trust = std::make_shared<StoreHookTrust>(std::move(store));
    return manager;
}

}  // namespace agent_host::hooks

// The host's MCP listing and change link against a real store and real project files.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agent_host/state/host_state.hpp"
#include "agent_mcp/project_config.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_host {
namespace {

// Keeps every event and lets a test wait for one.
class Events final : public EventSink {
public:
    void emit(std::string_view name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
    }
    // The nth "mcp://changed" payload for the id (null when it did not come).
    nlohmann::json wait_for(const std::string& id, std::size_t nth = 1) {
        std::unique_lock lock(mutex_);
        nlohmann::json found;
        // A hang guard only.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t seen = 0;
            for (const auto& [name, payload] : events_)
                if (name == "mcp://changed" && payload.value("id", "") == id && ++seen == nth) {
                    found = payload;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool seen(const std::string& id) const {
        std::lock_guard lock(mutex_);
        for (const auto& [name, payload] : events_)
            if (payload.value("id", "") == id) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

struct Host {
    mivo_testing::TempDir dir{"host-mcp"};
    platform::runtime::Runtime runtime;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<HostState> host;
    std::filesystem::path project = dir / "p";

    Host() {
        HostParts parts;
        parts.keys.db_key = "host-mcp-test-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        HostSinks sinks{events, nullptr, {}};
        auto built = HostState::create(runtime, dir / "data", HostConfig{}, std::move(sinks), std::move(parts));
        if (!built.has_value()) ADD_FAILURE() << built.error().message;
        host = std::move(built).value();
        dir.write("p/.mcp.json", R"({"mcpServers":{"docs":{"command":"docs-server","env":{"API_KEY":"sk-9","MODE":"x"}}}})");
    }
    ~Host() { runtime.block_on(host->shut_down()); }

    void sql(std::string text, std::vector<agent_store::SqlValue> params) {
        auto done = runtime.block_on(host->store().execute(std::move(text), std::move(params)));
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }
    void stored(std::string id, std::int64_t created_at) {
        sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
            "VALUES (?1, ?1, 'stdio', 'run', '[]', NULL, '{}', '{}', 'user', ?2, ?2)",
            agent_store::sql_values(id, created_at));
    }
    std::vector<std::string> listed(std::optional<std::string> root) {
        std::vector<std::string> out;
        for (const auto& view : runtime.block_on(host->mcp_servers_list(std::move(root)))) out.push_back(view.id);
        return out;
    }
};

TEST(HostMcp, ListingFollowsTheProjectAndItsTrust) {
    Host h;
    h.stored("b", 2);
    h.stored("a", 2);
    const auto docs = agent_mcp::config::project_server_id(h.project, "docs");

    // No project at all, then an untrusted one given by root: stored servers only.
    EXPECT_EQ(h.listed(std::nullopt), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(h.listed(h.project.string()), (std::vector<std::string>{"a", "b"}));

    // Trusted and given by root; then the open workspace stands in for a blank root.
    h.host->trust()->set_trust(h.project, true);
    EXPECT_EQ(h.listed(h.project.string()), (std::vector<std::string>{"a", "b", docs}));
    EXPECT_EQ(h.listed("  "), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(h.host->workspace().open(h.project).has_value());
    EXPECT_EQ(h.listed("  "), (std::vector<std::string>{"a", "b", docs}));

    // The project file's plain key is shown masked; other values as they are.
    auto views = h.runtime.block_on(h.host->mcp_servers_list(std::nullopt));
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[2].env_values, (std::map<std::string, std::string>{{"API_KEY", std::string(mcp::kMaskedValue)},
                                                                       {"MODE", "x"}}));
    EXPECT_EQ(views[2].status, "disconnected");
    EXPECT_EQ(views[2].scope, "project");

    auto missing = h.runtime.block_on(h.host->mcp_view_by_id("nope", std::nullopt));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), HostError::not_found("That MCP server no longer exists."));
}

TEST(HostMcp, ChangesReachTheUserInterface) {
    Host h;
    h.host->forward_mcp_changes(h.runtime.executor());
    h.stored("s", 1);
    h.host->trust()->set_trust(h.project, true);
    ASSERT_TRUE(h.host->workspace().open(h.project).has_value());
    const auto docs = agent_mcp::config::project_server_id(h.project, "docs");

    agent_mcp::ServerStatus connected{{{"search", "Finds"}}, std::nullopt, agent_mcp::ServerState::Connected};
    h.host->mcp_manager()->set_status("s", connected);
    auto view = h.events->wait_for("s");
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["status"], "connected");
    EXPECT_EQ(view["tools"][0]["name"], "search");

    // A project server is found through the open workspace; its secret-looking value is masked.
    h.host->mcp_manager()->forget(docs);
    view = h.events->wait_for(docs);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["envValues"]["API_KEY"], std::string(mcp::kMaskedValue));
    EXPECT_EQ(view.dump().find("sk-9"), std::string::npos);

    // A server that is gone sends nothing (looked at once a later change has arrived).
    h.host->mcp_manager()->forget("removed");
    h.host->mcp_manager()->forget("s");
    view = h.events->wait_for("s", 2);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["status"], "disconnected");
    EXPECT_FALSE(h.events->seen("removed"));
}

}  // namespace
}  // namespace agent_host

// The engines' view of the MCP manager: which runs get servers, and where the notices go.
#include "agent_host/mcp/engine_mcp.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "agent_host/mcp/build.hpp"
#include "mivo_testing/temp_store.hpp"

namespace agent_host::mcp {
namespace {

TEST(EngineMcp, ToolRunsGetServersAndNotices) {
    mivo_testing::TempStore store;
    mivo_testing::TempDir dir("engine-mcp");
    boost::asio::thread_pool pool(1);
    auto parts = build_manager(store.handle(), pool);
    EngineMcp engine(parts.manager);
    // ASSERT_TRUE returns only from this lambda, so a failed statement marks the test as failed
    // but does not stop it.
    const auto sql = [&](std::string text, std::vector<agent_store::SqlValue> params) {
        auto done = mivo_testing::run_to_end(store.handle().execute(std::move(text), std::move(params)));
        ASSERT_TRUE(done.has_value()) << done.error().display();
    };
    // A path inside the fresh temp folder where nothing was created, so starting the server fails
    // and no real process is needed.
    const auto missing = (dir / "no-such-server").string();
    sql("INSERT INTO mcp_servers (id, name, transport, command, args, url, env, headers, scope, created_at, updated_at) "
        "VALUES ('s', 'Gone', 'stdio', ?1, '[]', NULL, '{}', '{}', 'user', 1, 1)",
        agent_store::sql_values(missing));
    // The configuration is read back through the source so that the trust row below carries the
    // fingerprint the source computes for this stored row. With a different fingerprint the
    // decision would not count and the server would not be started in the last two cases.
    auto config = mivo_testing::run_to_end(parts.source->find("s", std::nullopt));
    ASSERT_TRUE(config.has_value());
    sql("INSERT INTO mcp_trust (server_id, fingerprint, scope, decision, tool_overrides, trusted_at) "
        "VALUES ('s', ?1, 'user', 'allow_tools', '{}', 1)",
        agent_store::sql_values(config->fingerprint()));

    struct Case {
        const char* name;
        agent_types::RunMode mode;
        std::optional<agent_sandbox::WorkspaceTrust> workspace;
        bool prepared;     // a run set came back
        bool tried;        // the server was started (and failed)
    };
    using agent_sandbox::WorkspaceTrust;
    // Chat and plan runs get no set at all, even in a trusted project. An agent run in an
    // untrusted project does get a set, but the server is not started for it. A run with no
    // project is treated like one in a trusted project: the user's own server is tried.
    const Case cases[] = {
        {"chat", agent_types::RunMode::Chat, std::nullopt, false, false},
        {"plan", agent_types::RunMode::Plan, WorkspaceTrust::Trusted, false, false},
        {"agent, untrusted project", agent_types::RunMode::Agent, WorkspaceTrust::Untrusted, true, false},
        {"agent, no project", agent_types::RunMode::Agent, std::nullopt, true, true},
        {"build, trusted project", agent_types::RunMode::Build, WorkspaceTrust::Trusted, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_types::RunRequest request;
        request.mode = c.mode;
        std::optional<agent_policy::WorkspaceContext> workspace;
        // Without a trust value `workspace` stays empty and prepare_run receives a null pointer,
        // which stands for a run with no project.
        if (c.workspace) workspace = agent_policy::WorkspaceContext{dir.path().string(), {}, *c.workspace};
        agent_core::engine::EventSender events(16);
        auto set = mivo_testing::run_to_end(engine.prepare_run(request, workspace ? &*workspace : nullptr, events));
        // Closing comes before the drain: the loop below ends when receive() has no value, and on
        // a sender still open it would wait for another event.
        events.close();
        std::vector<std::string> notices;
        while (true) {
            auto event = mivo_testing::run_to_end(events.receive());
            if (!event.has_value()) break;
            const auto* notice = event->get_if<agent_types::events::RunNotice>();
            // Preparing a run may send notices only; another event type fails here before the
            // pointer is used.
            ASSERT_NE(notice, nullptr);
            EXPECT_EQ(notice->kind, "mcp");
            notices.push_back(notice->text);
        }
        EXPECT_EQ(set != nullptr, c.prepared);
        if (set) {
            // The one server is either not tried or fails to start, so even a prepared set is
            // empty.
            EXPECT_FALSE(set->has_tools());
        }
        // Must be an ASSERT, since notices[0] is read next when the server was tried.
        ASSERT_EQ(notices.size(), c.tried ? 1u : 0u);
        if (c.tried) {
            EXPECT_TRUE(notices[0].starts_with("MCP server Gone could not be reached: ")) << notices[0];
            EXPECT_EQ(parts.manager->status_of("s").state, agent_mcp::ServerState::Error);
        }
        // Both tried cases expect their own start attempt and notice, so the failure recorded for
        // "s" must not carry over into the next case.
        parts.manager->forget("s");
    }
    pool.join();
}

}  // namespace
}  // namespace agent_host::mcp

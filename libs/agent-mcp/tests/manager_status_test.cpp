/*
 * Checks how a manager records server states and tells its listeners about them. The tests build a
 * manager over a source with no servers and drive the status calls by hand, so no server process
 * is started and everything read back through status_of, the listeners or the run's notices comes
 * from those calls alone.
 */
#include <gtest/gtest.h>

#include "agent_mcp/manager.hpp"

namespace agent_mcp {
namespace {

class NoSource final : public McpConfigSource {
public:
    boost::asio::awaitable<std::vector<ServerRecord>> servers(std::optional<agent_sandbox::PathGuard>) override {
        co_return std::vector<ServerRecord>{};
    }
    boost::asio::awaitable<TrustDecision> decision_now(std::string, std::string) override {
        co_return TrustDecision::Undecided;
    }
};

TEST(ManagerStatus, ListenersHearEverySetAndForget) {
    auto manager = McpManager::with_options(std::make_shared<NoSource>(), McpOptions{});
    std::vector<std::string> heard;
    // A listener may read statuses and subscribe from inside the call (no lock is held).
    auto first = std::make_shared<const McpListener>([&](const std::string& id) {
        // The state is read back inside the call, so the "connecting" and "disconnected" entries
        // expected below also prove that a status is stored before listeners are told.
        heard.push_back("1:" + id + ":" + std::string(to_string(manager->status_of(id).state)));
    });
    manager->subscribe(first);
    auto second = std::make_shared<const McpListener>([&](const std::string& id) { heard.push_back("2:" + id); });
    manager->subscribe(second);

    EXPECT_EQ(manager->status_of("a"), ServerStatus{});
    manager->set_status("a", ServerStatus{{}, std::nullopt, ServerState::Connecting});
    manager->set_status("a", ServerStatus{{ToolBrief{"t", "d"}}, std::nullopt, ServerState::Connected});
    EXPECT_EQ(manager->status_of("a").tools, std::vector<ToolBrief>{(ToolBrief{"t", "d"})});
    manager->forget("a");
    // Forgetting an id that was never set still reaches both listeners, which then read the
    // default status, disconnected.
    manager->forget("never-set");
    EXPECT_EQ(manager->status_of("a"), ServerStatus{});
    const std::vector<std::string> expected = {"1:a:connecting", "2:a", "1:a:connected", "2:a",
                                               "1:a:disconnected", "2:a", "1:never-set:disconnected", "2:never-set"};
    EXPECT_EQ(heard, expected);
}

TEST(ManagerStatus, FailureIsRedactedIntoStatusAndNotice) {
    auto manager = McpManager::with_options(std::make_shared<NoSource>(), McpOptions{});
    McpServerConfig c;
    c.id = "srv";
    // 70 characters exceed what a notice keeps: the expected text has 64 of them and then an
    // ellipsis (bytes E2 80 A6).
    c.name = std::string(70, 'N');
    c.command = "x";
    // The config only marks TOKEN as secret. Its value comes from the row below, and that value is
    // what must turn into *** in both texts.
    c.env.emplace("TOKEN", ConfigValue::secret());
    const SecretRow rows[] = {{"env", "TOKEN", "hunter22"}};
    ServerRecord record{TrustState{}, ResolvedServer(c, rows)};
    McpRunSet run;
    manager->fail(record, McpError::protocol("bad hunter22 reply"), run);
    EXPECT_EQ(manager->status_of("srv"), (ServerStatus{{}, "protocol error: bad *** reply", ServerState::Error}));
    ASSERT_EQ(run.notices.size(), 1u);
    EXPECT_EQ(run.notices[0], "MCP server " + std::string(64, 'N') + "\xE2\x80\xA6 could not be reached: protocol error: bad *** reply");
}

}  // namespace
}  // namespace agent_mcp

/*
 * Checks when a run gets the shared default registry and when it gets one assembled for it.
 * Comparing the shared pointers tells the two apart, and contains shows which tool was added. A
 * single fixture is changed step by step, so each check depends on the settings left by the ones
 * before it. The browser host comes last, because from then on no run gets the shared registry.
 */
#include <gtest/gtest.h>

#include "agent_core/run_permissions/registry_assembly.hpp"
#include "agent_mcp/tool.hpp"
#include "agent_tools/browser.hpp"

namespace agent_core::policy_glue {
namespace {

using agent_types::RunMode;

// Only has to exist, since its presence alone decides the assembly. A call finishes at once with
// an empty object, and there is never a page address.
class NullBrowser final : public agent_tools::BrowserHost {
public:
    boost::asio::awaitable<agent_tools::BrowserResult> call(std::string, nlohmann::json) override {
        co_return agent_tools::BrowserResult(nlohmann::json::object());
    }
    std::optional<std::string> page_url(std::optional<std::string>) override { return std::nullopt; }
};

// One MCP tool of a server that is never connected (making a tool connects nothing).
std::unique_ptr<McpRunSet> one_mcp_tool() {
    agent_mcp::McpServerConfig config;
    config.id = "srv";
    config.name = "Server";
    config.command = "/bin/true";
    auto handle = agent_mcp::ServerHandle::create(agent_mcp::ResolvedServer(config, {}), std::nullopt, {}, nullptr);
    agent_tools::ExternalOrigin origin{"srv", "Server", "search", "stdio", "user", false, std::nullopt};
    auto set = std::make_unique<McpRunSet>();
    // The registry knows the tool by this full name, which the test looks up later; "search" is
    // its name on the server.
    set->tools.push_back(std::make_shared<const agent_mcp::McpTool>("mcp__server__search",
                                                                    agent_mcp::ToolInfo{"search", "", nullptr},
                                                                    origin, handle));
    return set;
}

// Members are initialized in the order they are declared: services points at hosts, and shared is
// built from services, so these three must keep their order.
struct Fixture {
    agent_tools::BrowserHosts hosts;
    agent_tools::registry_factory::Services services{nullptr, &hosts};
    std::shared_ptr<const agent_tools::ToolRegistry> shared =
        std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry(services));
    engine::ProcessHostSlot slot;
    agent_types::RunRequest request;
    agent_policy::WorkspaceContext trusted{"/w", {}, agent_sandbox::WorkspaceTrust::Trusted};
    agent_policy::WorkspaceContext untrusted{"/w", {}, agent_sandbox::WorkspaceTrust::Untrusted};

    Fixture() { request.run_id = platform::crypto::Uuid::v4(); }
    std::shared_ptr<const agent_tools::ToolRegistry> build(const agent_policy::WorkspaceContext* ws,
                                                           std::unique_ptr<McpRunSet> mcp = nullptr) {
        // The image backend is null and the process slot is left empty, so neither can be the
        // reason for a new registry.
        return run_registry_with_image(shared, request, slot, ws, std::move(mcp), nullptr, services);
    }
};

TEST(RunRegistry, SharedDefaultUnlessTheRunNeedsToolsOfItsOwn) {
    Fixture f;
    f.request.mode = RunMode::Chat;
    EXPECT_EQ(f.build(&f.trusted), f.shared);

    f.request.mode = RunMode::Agent;
    EXPECT_EQ(f.build(&f.untrusted), f.shared);  // no remember tool in an untrusted project
    auto agent = f.build(&f.trusted);
    EXPECT_NE(agent, f.shared);
    EXPECT_TRUE(agent->contains("remember"));
    EXPECT_FALSE(agent->contains("ask_user"));

    f.request.mode = RunMode::Ask;
    f.request.allow_user_questions = true;
    EXPECT_EQ(f.build(&f.trusted), f.shared);  // ask mode never asks the user
    f.request.mode = RunMode::Plan;
    // The permission to ask questions is still set from the step before, and Plan mode makes use
    // of it. Without a workspace there is no trust and so no remember tool.
    auto plan = f.build(nullptr);
    EXPECT_TRUE(plan->contains("ask_user"));
    EXPECT_FALSE(plan->contains("remember"));

    f.request.mode = RunMode::Chat;
    // Chat mode and no questions take away the other reasons, so the MCP tool alone must cause the
    // new registry.
    f.request.allow_user_questions = false;
    auto with_mcp = f.build(nullptr, one_mcp_tool());
    EXPECT_NE(with_mcp, f.shared);
    EXPECT_TRUE(with_mcp->contains("mcp__server__search"));
    EXPECT_EQ(with_mcp->size(), f.shared->size() + 1);  // the default tools, then the MCP tool
    EXPECT_EQ(f.build(nullptr, std::make_unique<McpRunSet>()), f.shared);  // an empty set changes nothing

    // Once a program-wide browser host exists, every run is assembled.
    ASSERT_TRUE(f.hosts.install(std::make_shared<NullBrowser>()));
    auto browsing = f.build(nullptr);
    EXPECT_NE(browsing, f.shared);
    EXPECT_TRUE(browsing->contains("browser_open"));
}

}  // namespace
}  // namespace agent_core::policy_glue

/*
 * Checks which tools the registry factory assembles from the services it is given, and which of
 * them each run mode offers. Tests compare sets of names, so registration order plays no part.
 * Browser tools depend on a host being installed in BrowserHosts before the registry is built, and
 * their routed form on a host bound to the run. The skill and remember tools are added by separate
 * factory calls, checked in the second test.
 */
#include "agent_tools/registry_factory.hpp"

#include <set>

#include <gtest/gtest.h>

#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using agent_types::RunMode;
using nlohmann::json;

// A stub whose presence is what counts: installing or binding it changes which browser tools get
// registered, and no test here calls one of them.
class NoBrowser final : public BrowserHost {
public:
    boost::asio::awaitable<BrowserResult> call(std::string, json) override { co_return json::object(); }
    std::optional<std::string> page_url(std::optional<std::string>) override { return std::nullopt; }
};

std::set<std::string> names(const ToolRegistry& registry) {
    std::set<std::string> out;
    for (const auto& [name, tool] : registry.tools())
        out.insert(name);
    return out;
}

// Takes the names from the definitions for one mode, so a registered tool that the mode does not
// offer is left out.
std::set<std::string> offered(const ToolRegistry& registry, RunMode mode) {
    std::set<std::string> out;
    for (const auto& definition : registry.get_definitions_for_mode(mode))
        out.insert(definition.name);
    return out;
}

// Without a browser host the registry has 12 tools; with one it has 17, so five are browser tools.
// Plan mode offers four of those five.
TEST(RegistryFactory, TheDefaultRegistryAndItsModes) {
    BrowserHosts hosts;
    registry_factory::Services services;
    services.browser_hosts = &hosts;
    const ToolRegistry plain = registry_factory::default_registry(services);
    EXPECT_EQ(names(plain), (std::set<std::string>{"read_file", "list_dir", "glob", "grep", "repo_map", "symbol_search",
                                                   "write_file", "edit_file", "run_command", "update_plan",
                                                   "progress_note", "run_tests"}));
    EXPECT_EQ(offered(plain, RunMode::Chat), (std::set<std::string>{"list_dir", "glob", "grep"}));

    // The services hold a pointer to hosts, so the next registry built from them sees this host.
    // The plain registry above was built earlier with no host.
    hosts.install(std::make_shared<NoBrowser>());
    const ToolRegistry with_browser = registry_factory::default_registry(services);
    EXPECT_EQ(with_browser.size(), 17u);
    EXPECT_EQ(offered(with_browser, RunMode::Plan),
              (std::set<std::string>{"read_file", "list_dir", "glob", "grep", "repo_map", "symbol_search", "run_command",
                                     "progress_note", "browser_open", "browser_read", "browser_diagnose",
                                     "browser_screenshot"}));

    // An unbound run keeps the plain browser tools; a bound one gets routed copies.
    ToolRegistry unbound = registry_factory::with_browser_tools(registry_factory::default_registry(services), "run-a", hosts);
    // A null cast means the tool is not a RoutedTool, so asking for browser tools on an unbound
    // run left the plain one in place.
    EXPECT_EQ(dynamic_cast<const RoutedTool*>(unbound.find("browser_open").get()), nullptr);
    hosts.bind_run("run-a", std::make_shared<NoBrowser>());
    ToolRegistry bound = registry_factory::with_browser_tools(registry_factory::default_registry(services), "run-a", hosts);
    // The size stays at 17 because the routed tools take over the names of the plain ones instead
    // of adding to them.
    EXPECT_EQ(bound.size(), 17u);
    EXPECT_NE(dynamic_cast<const RoutedTool*>(bound.find("browser_open").get()), nullptr);
}

TEST(RegistryFactory, OptionalToolsJoinOnlyWithWhatTheyNeed) {
    BrowserHosts hosts;
    registry_factory::Services services;
    services.browser_hosts = &hosts;
    // A catalog with no skills gives exactly the default names, so use_skill is not offered when
    // there is nothing to use.
    const auto empty = std::make_shared<agent_instructions::SkillCatalog>();
    EXPECT_EQ(names(registry_factory::registry_with_skills(empty, services)),
              names(registry_factory::default_registry(services)));
    const auto one = std::make_shared<agent_instructions::SkillCatalog>(
        std::vector<agent_types::SkillMeta>{{"deploy", "Ship it", agent_types::SkillScope::User, "/nowhere", {}}});
    EXPECT_TRUE(registry_factory::registry_with_skills(one, services).contains("use_skill"));

    // Each remember tool has a proposal list of its own.
    testing::TestRuntime rt;
    ToolRegistry a = registry_factory::with_remember_tool(ToolRegistry{}, {});
    ToolRegistry b = registry_factory::with_remember_tool(ToolRegistry{}, {});
    // Three proposals are accepted and the fourth is refused. The second tool then takes the very
    // text the first refused, so the refusal came from the first tool's full list and not from the
    // wording.
    for (const char* text : {"Keep commits small.", "Document every flag.", "Quote shell variables."})
        ASSERT_TRUE(rt.call(*a.find("remember"), {{"text", text}}).has_value());
    EXPECT_FALSE(rt.call(*a.find("remember"), {{"text", "Prefer tabs."}}).has_value());
    EXPECT_TRUE(rt.call(*b.find("remember"), {{"text", "Prefer tabs."}}).has_value());
}

}  // namespace
}  // namespace agent_tools

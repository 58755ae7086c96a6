/*
 * Chooses the tool registry for one run. It first works out which extras the run calls for, and if
 * there are none it hands back the shared default. Otherwise it builds a new registry from the
 * same services and passes it through one step after another, each adding tools for its own
 * condition. The result is const again, so tools can be added only during this assembly.
 */
#include "agent_core/run_permissions/registry_assembly.hpp"

#include "agent_core/run_permissions/policy_glue.hpp"
#include "agent_instructions/skills.hpp"
#include "agent_tools/ask_user.hpp"
#include "agent_tools/process_tools.hpp"

namespace agent_core::policy_glue {

std::shared_ptr<const agent_tools::ToolRegistry> run_registry_with_image(
    std::shared_ptr<const agent_tools::ToolRegistry> shared_default, const agent_types::RunRequest& request,
    const engine::ProcessHostSlot& process_hosts, const agent_policy::WorkspaceContext* workspace,
    std::unique_ptr<McpRunSet> mcp_tools, std::shared_ptr<agent_tools::ImageBackend> image,
    const agent_tools::registry_factory::Services& services) {
    namespace factory = agent_tools::registry_factory;
    using agent_types::RunMode;
    std::vector<agent_types::SkillMeta> skills;
    if (request.instructions) skills = request.instructions->skills;
    std::shared_ptr<agent_tools::ProcessHost> host = process_hosts.get();
    bool remember = (request.mode == RunMode::Agent || request.mode == RunMode::Build) && workspace && workspace->trusted();
    bool ask = (request.mode == RunMode::Plan || request.mode == RunMode::Agent || request.mode == RunMode::Build) &&
               request.allow_user_questions;
    bool mcp = mcp_tools && mcp_tools->has_tools();
    std::string run_id = request.run_id.to_string();
    // services.browser_hosts is dereferenced without a test, so callers must supply it.
    const agent_tools::BrowserHosts& hosts = *services.browser_hosts;
    // Each reason for a registry of its own has to appear in this test. A condition used only
    // further down would be lost here, and the run would get the shared registry without its tool.
    if (skills.empty() && !host && !remember && !ask && !image && !mcp && !hosts.host() && !hosts.run_host(run_id))
        return shared_default;

    agent_tools::ToolRegistry registry =
        skills.empty() ? factory::default_registry(services)
                       : factory::registry_with_skills(std::make_shared<agent_instructions::SkillCatalog>(skills), services);
    registry = factory::with_browser_tools(std::move(registry), run_id, hosts);
    if (host) agent_tools::process::register_process_tools(registry, host, run_id);
    if (remember) registry = factory::with_remember_tool(std::move(registry), loaded_rule_texts(request));
    if (ask) registry.register_tool(std::make_shared<agent_tools::AskUserTool>());
    if (image) registry = factory::with_image_tool(std::move(registry), std::move(image));
    if (mcp) mcp_tools->register_all(registry);
    return std::make_shared<const agent_tools::ToolRegistry>(std::move(registry));
}

}  // namespace agent_core::policy_glue

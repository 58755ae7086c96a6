#include "agent_tools/registry_factory.hpp"

#include "agent_tools/fs/grep.hpp"
#include "agent_tools/fs/list.hpp"
#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "agent_tools/index_tools.hpp"
#include "agent_tools/notes.hpp"
#include "agent_tools/remember.hpp"
#include "agent_tools/shell.hpp"
#include "agent_tools/skills.hpp"

namespace agent_tools::registry_factory {

namespace {

std::filesystem::path cache_dir(const Services& services) {
    return services.code_index ? services.code_index->default_cache_dir() : std::filesystem::path();
}

}  // namespace

ToolRegistry default_registry(const Services& services) {
    ToolRegistry registry;
    registry.register_tool(std::make_shared<fs::ReadFileTool>());
    registry.register_tool(std::make_shared<fs::ListDirTool>());
    registry.register_tool(std::make_shared<fs::GlobTool>());
    registry.register_tool(std::make_shared<fs::GrepTool>());
    registry.register_tool(std::make_shared<RepoMapTool>(services.code_index, cache_dir(services)));
    registry.register_tool(std::make_shared<SymbolSearchTool>(services.code_index, cache_dir(services)));
    registry.register_tool(std::make_shared<fs::WriteFileTool>());
    registry.register_tool(std::make_shared<fs::EditFileTool>());
    registry.register_tool(std::make_shared<RunCommandTool>());
    registry.register_tool(std::make_shared<UpdatePlanTool>());
    registry.register_tool(std::make_shared<ProgressNoteTool>());
    registry.register_tool(std::make_shared<RunTestsTool>());
    browser::register_tools(registry, *services.browser_hosts);
    return registry;
}

ToolRegistry registry_with_skills(std::shared_ptr<const agent_instructions::SkillCatalog> catalog,
                                  const Services& services) {
    ToolRegistry registry = default_registry(services);
    if (catalog && !catalog->skills().empty())
        registry.register_tool(std::make_shared<UseSkillTool>(std::move(catalog)));
    return registry;
}

ToolRegistry with_image_tool(ToolRegistry registry, std::shared_ptr<ImageBackend> backend) {
    registry.register_tool(std::make_shared<GenerateImageTool>(std::move(backend)));
    return registry;
}

ToolRegistry with_remember_tool(ToolRegistry registry, std::vector<std::string> rules) {
    registry.register_tool(std::make_shared<RememberTool>(std::move(rules), std::make_shared<remember::ProposalList>()));
    return registry;
}

ToolRegistry with_browser_tools(ToolRegistry registry, std::string_view run_id, const BrowserHosts& hosts) {
    browser::register_tools(registry, hosts, hosts.run_host(run_id));
    return registry;
}

}  // namespace agent_tools::registry_factory

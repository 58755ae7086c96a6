#pragma once
// The functions that fill a run's tool registry, each adding a group of tools to the
// registry it is given and handing it on; the order a caller applies them in decides which
// object wins a name (registering a name again replaces the tool).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_instructions/skills.hpp"
#include "agent_tools/browser.hpp"
#include "agent_tools/code_index.hpp"
#include "agent_tools/image.hpp"
#include "agent_tools/index_provider.hpp"
#include "agent_tools/registry.hpp"

namespace agent_tools::registry_factory {

// What the default tools are built with.
struct Services {
    // The code index behind repo_map and symbol_search (the process's own by default); while
    // it is missing the two tools answer that the index is not available.
    std::shared_ptr<code_index::CodeIndexProvider> code_index = index_provider();
    const BrowserHosts* browser_hosts = &BrowserHosts::program();
};

// read_file, list_dir, glob, grep, repo_map, symbol_search, write_file, edit_file,
// run_command, update_plan, progress_note, run_tests, then the five plain browser tools when
// a program-wide browser host is installed.
ToolRegistry default_registry(const Services& services = {});
// The default registry, plus use_skill when the catalogue lists a skill.
ToolRegistry registry_with_skills(std::shared_ptr<const agent_instructions::SkillCatalog> catalog,
                                  const Services& services = {});
ToolRegistry with_image_tool(ToolRegistry registry, std::shared_ptr<ImageBackend> backend);
// remember with the project's loaded rule texts and a proposal list of its own.
ToolRegistry with_remember_tool(ToolRegistry registry, std::vector<std::string> rules);
// The browser tools re-registered to route to the run's bound host, if it has one.
ToolRegistry with_browser_tools(ToolRegistry registry, std::string_view run_id,
                                const BrowserHosts& hosts = BrowserHosts::program());

}  // namespace agent_tools::registry_factory

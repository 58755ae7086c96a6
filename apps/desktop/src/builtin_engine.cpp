#include "desktop/app.hpp"

#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/fs/grep.hpp"
#include "agent_tools/fs/list.hpp"
#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"
#include "agent_tools/registry.hpp"

namespace desktop {

agent_host::BuiltinEngine builtin_engine(const agent_host::EngineDeps& deps) {
    auto tools = std::make_shared<agent_tools::ToolRegistry>();
    tools->register_tool(std::make_shared<agent_tools::fs::ReadFileTool>());
    tools->register_tool(std::make_shared<agent_tools::fs::WriteFileTool>());
    tools->register_tool(std::make_shared<agent_tools::fs::EditFileTool>());
    tools->register_tool(std::make_shared<agent_tools::fs::ListDirTool>());
    tools->register_tool(std::make_shared<agent_tools::fs::GlobTool>());
    tools->register_tool(std::make_shared<agent_tools::fs::GrepTool>());
    auto engine = std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(tools, deps.approvals, deps.trust, deps.session);
    return agent_host::BuiltinEngine{engine, {}};
}

}  // namespace desktop

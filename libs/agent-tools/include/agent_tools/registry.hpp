#pragma once
// ToolRegistry: the tools of one run (or engine), by name. Filled by one task, then shared
// read-only (behind a shared pointer) by the run, so it takes no lock. Registering a name
// again replaces the tool in place. The listing order is that of a hash map with a
// per-process random seed: not defined, and it differs between processes, so callers that
// need an order sort.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_sandbox/trust_store.hpp"
#include "agent_tools/tool.hpp"

namespace agent_tools {

struct SeededNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept;
};

class ToolRegistry {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<const Tool>, SeededNameHash, std::equal_to<>>;

    // Keyed by tool->name(); a tool already registered under that name is released.
    void register_tool(std::shared_ptr<const Tool> tool);

    // Null when no tool has that name (callers report it as ToolError::not_found).
    std::shared_ptr<const Tool> find(std::string_view name) const;
    bool contains(std::string_view name) const { return tools_.find(name) != tools_.end(); }
    bool empty() const { return tools_.empty(); }
    std::size_t size() const { return tools_.size(); }
    const Map& tools() const { return tools_; }

    // The definitions of the tools offered in `mode`, in map order.
    std::vector<agent_types::ToolDefinition> get_definitions_for_mode(agent_types::RunMode mode) const;

private:
    Map tools_;
};

namespace process {

// Whether the terminal tools are on offer to a run: not for an untrusted workspace (when one
// is given), not from an empty registry, otherwise exactly when "process_start" is registered
// and offered in `mode`.
bool offered_for_run(const ToolRegistry& registry, agent_types::RunMode mode,
                     std::optional<agent_sandbox::WorkspaceTrust> workspace_trust);

}  // namespace process

}  // namespace agent_tools

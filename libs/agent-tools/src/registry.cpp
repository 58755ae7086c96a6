#include "agent_tools/registry.hpp"

#include <random>

namespace agent_tools {
namespace {

std::size_t process_seed() {
    static const std::size_t seed = [] {
        std::random_device device;
        return (static_cast<std::size_t>(device()) << 32) ^ device();
    }();
    return seed;
}

}  // namespace

std::size_t SeededNameHash::operator()(std::string_view name) const noexcept {
    // Mixing the seed in after std::hash moves every name to a different bucket per process.
    std::size_t h = std::hash<std::string_view>{}(name) ^ process_seed();
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
    std::string name(tool->name());
    tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const {
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : it->second;
}

std::vector<agent_types::ToolDefinition> ToolRegistry::get_definitions_for_mode(agent_types::RunMode mode) const {
    std::vector<agent_types::ToolDefinition> out;
    for (const auto& [name, tool] : tools_)
        if (offered_in_mode(tool->modes(), mode)) out.push_back(tool->to_definition());
    return out;
}

namespace process {

bool offered_for_run(const ToolRegistry& registry, agent_types::RunMode mode,
                     std::optional<agent_sandbox::WorkspaceTrust> workspace_trust) {
    if (workspace_trust == agent_sandbox::WorkspaceTrust::Untrusted) return false;
    auto start = registry.find("process_start");
    return start != nullptr && offered_in_mode(start->modes(), mode);
}

}  // namespace process

}  // namespace agent_tools

#pragma once
// Hands each path-scoped rule to the model once per run, with the result of the first
// successful read_file, edit_file or write_file call on a file the rule matches (as the
// result's "path_rules" text). One per run; attach() may be called from concurrent tool calls.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_policy/engine.hpp"
#include "agent_types/instructions.hpp"

namespace agent_core::path_rules {

class PathRuleDelivery {
public:
    // Null for a run without a workspace: such a run gets no path rules.
    static std::shared_ptr<PathRuleDelivery> for_request(const std::optional<agent_types::ResolvedInstructions>& instructions,
                                                         const agent_policy::WorkspaceContext* workspace);

    void attach(std::string_view tool_name, const nlohmann::json& input, nlohmann::json& output);

    PathRuleDelivery(std::optional<agent_types::ResolvedInstructions> instructions, std::string root, bool trusted)
        : instructions_(std::move(instructions)), root_(std::move(root)), trusted_(trusted) {}

private:
    std::optional<agent_types::ResolvedInstructions> instructions_;
    std::string root_;
    bool trusted_ = false;
    std::mutex mutex_;
    std::set<std::string, std::less<>> delivered_;
};

}  // namespace agent_core::path_rules

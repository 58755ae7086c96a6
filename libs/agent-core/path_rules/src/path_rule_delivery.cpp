/*
 * Matches rules against the path of a file call, filters out those whose id the run has already
 * delivered and writes the rest into the result; root and trust are fixed at construction, so the
 * mutex guards only the delivered ids.
 */
#include "agent_core/path_rules/path_rule_delivery.hpp"

#include "agent_instructions/path_rules.hpp"
#include "agent_types/tool_args.hpp"

namespace agent_core::path_rules {

std::shared_ptr<PathRuleDelivery> PathRuleDelivery::for_request(
    const std::optional<agent_types::ResolvedInstructions>& instructions, const agent_policy::WorkspaceContext* workspace) {
    if (!workspace) return nullptr;
    return std::make_shared<PathRuleDelivery>(instructions, workspace->root, workspace->trusted());
}

void PathRuleDelivery::attach(std::string_view tool_name, const nlohmann::json& input, nlohmann::json& output) {
    if (tool_name != "read_file" && tool_name != "edit_file" && tool_name != "write_file") return;
    // Returning before any id is recorded leaves the rules available for a later call that
    // succeeds.
    if (!output.is_object() || output.contains("error")) return;
    auto path = agent_types::path_args::path_arg(input);
    if (!path) return;
    namespace rules = agent_instructions::path_rules;
    std::vector<rules::PathRule> matching =
        rules::rules_for_path(instructions_ ? &*instructions_ : nullptr, root_,
                              trusted_ ? rules::Nested::Include : rules::Nested::Skip, *path);
    std::vector<rules::PathRule> fresh;
    {
        // Test and insert share one lock, so two concurrent calls cannot both deliver the same
        // rule.
        std::lock_guard lock(mutex_);
        for (rules::PathRule& rule : matching)
            if (delivered_.insert(rule.id).second) fresh.push_back(std::move(rule));
    }
    if (!fresh.empty()) output["path_rules"] = rules::format_path_rules(*path, fresh);
}

}  // namespace agent_core::path_rules

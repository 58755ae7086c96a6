#pragma once
// use_skill: loads one of the skills listed to the model (its instructions and the names of
// its files, or one of those files) through the run's skill catalogue, which does all
// reading, lookup and path checking.

#include <memory>

#include "agent_instructions/skills.hpp"
#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools {

class UseSkillTool final : public BuiltinTool {
public:
    explicit UseSkillTool(std::shared_ptr<const agent_instructions::SkillCatalog> catalog)
        : BuiltinTool("use_skill"), catalog_(std::move(catalog)) {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    std::shared_ptr<const agent_instructions::SkillCatalog> catalog_;
};

}  // namespace agent_tools

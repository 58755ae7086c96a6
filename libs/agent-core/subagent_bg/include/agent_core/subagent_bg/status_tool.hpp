#pragma once
// What a run of the built-in engine sees of the background agents: the manager behind the
// BgAgents interface (its notice book, and the agents one run started), and the run's
// read-only tool "bg_agent_status" over it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/subagent_bg/notices.hpp"
#include "quarle_tools/tool.hpp"

namespace agent_core::subagent_bg {

// One agent as the status tool shows it.
struct AgentStatus {
    Uuid id;
    std::string title;
    std::string state;  // the state's name
    std::uint64_t cost_usd_micros = 0;
    std::uint32_t steps = 0;
    std::optional<std::string> last_note;
    std::optional<std::string> limit_kind;
    std::optional<std::string> error;
};

class BgAgents {
public:
    virtual ~BgAgents() = default;
    // The book the manager's notices go to; a run that may start agents opens its list here.
    virtual std::shared_ptr<NoticeBook> notices() const = 0;
    // The agents the run started, oldest first (ties by id).
    virtual std::vector<AgentStatus> agents_of_run(const Uuid& run_id) const = 0;
};

class BgStatusTool final : public quarle_tools::Tool {
public:
    BgStatusTool(std::shared_ptr<BgAgents> manager, Uuid run_id) : manager_(std::move(manager)), run_id_(run_id) {}

    std::string name() const override { return "bg_agent_status"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    quarle_tools::PermissionLevel permission_level() const override { return 0; }
    std::string category() const override { return "6"; }
    boost::asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input,
                                                             const quarle_tools::ToolContext& context) override;

    // The answer, without the wait (the tool does nothing asynchronous).
    quarle_tools::ToolResult answer(const nlohmann::json& input) const;

private:
    std::shared_ptr<BgAgents> manager_;
    Uuid run_id_;
};

}  // namespace agent_core::subagent_bg

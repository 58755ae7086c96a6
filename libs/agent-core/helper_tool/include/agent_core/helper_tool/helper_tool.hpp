#pragma once
// The agent tool ("agent", and the older "delegate" over the same state): the model of a
// built-in-engine run hands work to helper sub-agents with a fresh context. Explore and plan
// helpers run in the foreground: inside the call, up to `parallel` at a time, read-only, and
// their short answers are the call's result. With run_in_background (and a run that has the
// background-agent manager) the call starts a background agent and returns at once.
//
// A call's helpers are a task group: abandoning the call cancels and awaits them, and every
// helper, stopped or not, sends exactly one end event. Each helper's token is a child of the
// run's and is registered in the host's cancel registry, so the user can stop one helper.
// A helper's model use reaches the parent's events as it happens ("cost_update" per reply)
// and each of its tool calls as a running step, so the parent's limits see helper work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/bg_agent/manager.hpp"
#include "agent_core/helper_tool/cancels.hpp"
#include "agent_core/helper_tool/relay.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "platform/runtime/semaphore.hpp"
#include "quarle_tools/tool.hpp"

namespace agent_core::helper_tool {

enum class HelperKind : std::uint8_t { Explore, Plan, General };
std::string_view kind_text(HelperKind kind);

struct HelperCaps {
    std::uint32_t parallel = 3;
    std::uint32_t per_run = 6;
    std::uint32_t max_turns = 20;
    std::uint32_t max_depth = 1;
};

struct Task {
    std::string goal;
    std::optional<std::string> context;
    std::optional<std::string> description;
    HelperKind kind = HelperKind::Explore;
};

struct Finished {
    std::string title;
    std::string text;
    Uuid id;
    std::optional<std::string> reason;
    std::uint64_t tokens = 0;
    std::uint32_t turns = 0;
    std::uint32_t steps_total = 0;
    std::optional<Uuid> agent_id;
    bool ok = false;
};

struct BgAccess {
    std::shared_ptr<bg_agent::BgAgentManager> manager;
    std::shared_ptr<const agent_types::RunRequest> request;
};

using ProviderFactory = std::function<std::shared_ptr<quarle_types::Provider>()>;
using ToolsFactory = std::function<std::vector<std::unique_ptr<quarle_tools::Tool>>()>;
using CallIdOf = std::function<std::optional<std::string>(const nlohmann::json&)>;

// One per parent run, shared by both tool names and every helper of the run.
struct Inner {
    Inner(std::string model, HelperCaps caps) : model(std::move(model)), slots(caps.parallel), caps(caps) {}

    std::string model;
    platform::runtime::Semaphore slots;
    ProviderFactory make_provider;
    ToolsFactory make_tools;
    std::optional<engine::EventSender> events;
    platform::runtime::CancellationToken cancel;
    CallIdOf call_id_of;
    HelperCaps caps;
    Uuid run_id;
    std::shared_ptr<result_budget::ResultBudget> budget;
    std::optional<BgAccess> background;
    std::shared_ptr<HelperCancels> cancels;
    std::uint32_t depth = 0;
    std::atomic<std::uint32_t> started{0};

    // One foreground helper, start to end; never fails. Its token is a child of `parent` (the
    // call's helper group, itself a child of the run's token).
    static boost::asio::awaitable<Finished> run_one(std::shared_ptr<Inner> inner, Task task, std::string working_dir,
                                                    Uuid id, platform::runtime::CancellationToken parent);
    // Sends one "cost_update" for what of `usage` was not already sent.
    boost::asio::awaitable<void> report_cost(const quarle_types::Usage& usage, const quarle_adapter::UsageTotals& sent);
    boost::asio::awaitable<Finished> announce_end(Finished finished);
    std::string bound(const Uuid& id, std::string_view text);
    boost::asio::awaitable<void> send(agent_types::AgentEvent event);
    void append_notices(std::string& text) const;
};

std::string wrap_up_prompt(std::string_view question, const Steps& steps, std::string_view instruction);
std::string fallback_summary(const Steps& steps, bool ran_out);

class HelperTool final : public quarle_tools::Tool {
public:
    // The "agent" tool over a new state.
    static HelperTool make(ProviderFactory make_provider, ToolsFactory make_tools, std::string model, HelperCaps caps,
                           Uuid run_id, std::optional<engine::EventSender> events,
                           platform::runtime::CancellationToken cancel,
                           std::shared_ptr<result_budget::ResultBudget> budget, CallIdOf call_id_of,
                           std::shared_ptr<HelperCancels> cancels);
    // Attaches background access while the state is not yet shared; otherwise unchanged.
    HelperTool with_background(BgAccess access) &&;
    // The same state under another name ("delegate").
    HelperTool named(const char* name) const { return HelperTool(inner_, name); }

    std::string name() const override { return name_; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    quarle_tools::PermissionLevel permission_level() const override { return 0; }
    std::string category() const override { return "6"; }
    boost::asio::awaitable<quarle_tools::ToolResult> execute(nlohmann::json input,
                                                             const quarle_tools::ToolContext& context) override;

    const std::shared_ptr<Inner>& inner() const { return inner_; }

private:
    HelperTool(std::shared_ptr<Inner> inner, const char* name) : inner_(std::move(inner)), name_(name) {}
    bool is_delegate() const { return std::string_view(name_) == "delegate"; }
    boost::asio::awaitable<quarle_tools::ToolResult> run_foreground(std::vector<Task> tasks,
                                                                    std::optional<std::string> call_id,
                                                                    std::string working_dir);
    boost::asio::awaitable<quarle_tools::ToolResult> start_in_background(std::string prompt,
                                                                         std::optional<std::string> description,
                                                                         std::optional<std::string> context,
                                                                         HelperKind kind,
                                                                         std::optional<std::string> call_id);

    std::shared_ptr<Inner> inner_;
    const char* name_;
};

// The run's helper tools from the adapter's parts: "delegate", then "agent".
std::vector<std::shared_ptr<quarle_tools::Tool>> make_helper_tools(quarle_adapter::HelperParts parts,
                                                                   std::shared_ptr<HelperCancels> cancels);

}  // namespace agent_core::helper_tool

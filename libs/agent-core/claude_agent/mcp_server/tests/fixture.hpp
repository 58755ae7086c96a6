/*
 * Lets a test play the engine and the user around a real tool server. `config` joins the fixture's
 * run id, event queue, cancellation, approvals and registry into a server configuration,
 * `add_tool` puts scripted tools into that registry, and `hooks_for` makes a runner the test can
 * add to the configuration. The test then reads the run's events with `drain` or `next_event`.
 * Tools and settings must be ready before the server starts, because its State works out the
 * offered names once.
 */
#pragma once
// What the tool server's tests share: a run time, a run's event queue, approvals and policy, a
// temporary project folder, the default tools plus scripted ones, and a blocking HTTP client.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/hooks/hook_runner.hpp"
#include "agent_core/mcp_server/mcp_server.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_tools/registry_factory.hpp"
#include "agent_tools/tool.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::mcp_server::testing {

using agent_types::AgentEvent;
using nlohmann::json;

using Body = std::function<boost::asio::awaitable<agent_tools::ToolOutput>(json)>;

// A tool whose class, modes, origin and body the test chooses.
class ScriptedTool final : public agent_tools::Tool {
public:
    ScriptedTool(std::string name, agent_policy::ToolClass c, Body body)
        : name_(std::move(name)), class_(c), body_(std::move(body)) {}
    std::string_view name() const override { return name_; }
    std::uint32_t version() const override { return 1; }
    std::string_view title() const override { return name_; }
    std::string_view description() const override { return "scripted"; }
    json input_schema() const override { return {{"type", "object"}}; }
    agent_policy::ToolClass tool_class() const override { return class_; }
    agent_policy::RiskClassification risk() const override { return agent_policy::RiskClassification::Low; }
    // Empty unless the test fills `modes_`, and the gateway reads an empty list as every mode. The
    // span points into the vector, so do not change it while a call may be using it.
    std::span<const agent_types::RunMode> modes() const override { return modes_; }
    bool idempotent() const override { return false; }
    bool mutates() const override { return false; }
    bool checkpointed() const override { return false; }
    // Ten minutes, so this limit does not cut short a body that waits for the test.
    std::uint32_t timeout_ms() const override { return 600'000; }
    std::uint32_t result_cap_tokens() const override { return 0; }
    // Once `origin_` is set, `call_tool` decides by the external server's rules and no longer by
    // the run's permissions.
    const agent_tools::ExternalOrigin* external() const override { return origin_ ? &*origin_ : nullptr; }
    boost::asio::awaitable<agent_tools::ToolOutput> execute(json input, std::optional<agent_sandbox::PathGuard>,
                                                            agent_tools::ToolCallContext) const override {
        // The body's captures live in `body_`, so the tool must stay alive until the call ends;
        // the gateway's shared pointer sees to that.
        co_return co_await body_(std::move(input));
    }

    // Public so that a test can set them through the pointer `add_tool` returns, before the server
    // starts.
    std::vector<agent_types::RunMode> modes_;
    std::optional<agent_tools::ExternalOrigin> origin_;

private:
    std::string name_;
    agent_policy::ToolClass class_;
    Body body_;
};

// Echoes its input as {"input": ...}.
inline Body echo() {
    // Input {"a":1} gives {"input":{"a":1}}, which shows a test the arguments as they were after
    // any hook rewrote them.
    return [](json input) -> boost::asio::awaitable<agent_tools::ToolOutput> { co_return json{{"input", input}}; };
}

class HookTrustAll final : public hooks::HookTrust {
public:
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path) override { co_return std::nullopt; }
};

class ServerFixture : public ::testing::Test {
protected:
    // Without the SIGPIPE call, a write to a connection the other side has closed could kill the
    // whole test process.
    ServerFixture() {
        platform::process::ignore_sigpipe();
        project_.write("a.txt", "forty-two\n");
        std::filesystem::create_directories(hooks_.path() / "user");
    }

    // Hooks, budget, request limits, path rules and call ids stay null, so the gateway skips those
    // steps unless the test sets them. Each call makes a new workspace id, even though the folder
    // is the same.
    McpServerConfig config(agent_types::RunMode mode = agent_types::RunMode::Agent, bool trusted = true) {
        McpServerConfig c(run_id_, events_, cancel_);
        c.workspace = agent_policy::WorkspaceContext{
            project_.path().string(), platform::crypto::Uuid::v4(),
            trusted ? agent_sandbox::WorkspaceTrust::Trusted : agent_sandbox::WorkspaceTrust::Untrusted};
        c.permissions = agent_types::PermissionSnapshot{};
        c.registry = registry_;
        // Built from the snapshot set just above, so that line must come first. A test that
        // changes `permissions` afterwards has to build the policy again.
        c.policy = run_permissions::policy_for_run(&*c.permissions).value();
        c.approvals = approvals_;
        c.mode = mode;
        return c;
    }

    // The run's hook runner for a hooks file of the user's.
    std::shared_ptr<hooks::HookRunner> hooks_for(const json& file) {
        // The file has to be on disk before the runner is made from its folder.
        hooks_.write("user/hooks.json", file.dump());
        hooks::HooksSlot slot;
        slot.set(std::make_shared<hooks::HooksManager>(
            hooks::HooksManager{hooks_.path() / "user", std::make_shared<HookTrustAll>()}));
        auto runner = rt_.block_on(slot.runner(run_id_, std::nullopt, events_, cancel_));
        // EXPECT does not stop the test, so a null runner is still returned.
        EXPECT_NE(runner, nullptr);
        return runner;
    }

    // The registry is the one `config` hands out, so the order of `add_tool` and `config` does not
    // matter, only that both come before the server starts.
    std::shared_ptr<ScriptedTool> add_tool(std::string name, agent_policy::ToolClass c, Body body) {
        auto tool = std::make_shared<ScriptedTool>(std::move(name), c, std::move(body));
        registry_->register_tool(tool);
        return tool;
    }

    // Takes what is queued now and does not wait, so call it once the tool call has been answered;
    // later events stay for the next call.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        for (;;) {
            auto event = events_.try_receive();
            if (!event.has_value()) {
                event.ignore();
                return out;
            }
            out.push_back(std::move(*event));
        }
    }
    // The next event, waiting for it.
    AgentEvent next_event() {
        // Blocks the test's thread while the run time's threads go on serving, for example to
        // catch an approval request and answer it.
        auto event = events_.blocking_receive();
        EXPECT_TRUE(event.has_value());
        return std::move(event).value();
    }
    static std::vector<std::string> types_of(const std::vector<AgentEvent>& events) {
        std::vector<std::string> out;
        for (const AgentEvent& e : events) out.emplace_back(e.type());
        return out;
    }

    // Declared first and so destroyed last: the members below go while the run time still exists.
    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    platform::crypto::Uuid run_id_ = platform::crypto::Uuid::v4();
    // Sending waits when the queue is full, so a test with fewer than 1000 events can read them
    // after the call.
    engine::EventSender events_{1000};
    platform::runtime::CancellationToken cancel_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_ = std::make_shared<approval::ApprovalWaiter>();
    // Not const here, unlike in the configuration, so that tools can be added. Each test gets a
    // fresh registry, since googletest builds a new fixture for each.
    std::shared_ptr<agent_tools::ToolRegistry> registry_ =
        std::make_shared<agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
    mivo_testing::TempDir project_{"mivo-tool-server"};
    mivo_testing::TempDir hooks_{"mivo-tool-server-hooks"};
};

}  // namespace agent_core::mcp_server::testing

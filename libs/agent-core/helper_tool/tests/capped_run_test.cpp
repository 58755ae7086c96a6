// A run with limits whose helpers keep working: the run's step limit counts their tool calls,
// so the run stops at the first crossing with at most the requests already in flight.
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/helper_tool/helper_tool.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_tools/registry_factory.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::helper_tool {
namespace {

using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;

class FixedSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, agent_types::AgentError>> access_token() override {
        co_return std::string("tok");
    }
};

ScriptedReply tool_call_reply(const std::string& id, const std::string& name, const std::string& arguments) {
    nlohmann::json call = {{"index", 0}, {"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}};
    nlohmann::json delta = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
    return ScriptedReply::stream(
        {sse_data(delta.dump()),
         sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":6}})"),
         sse_data("[DONE]")});
}

TEST(CappedRun, HelpersStopAtTheRunsStepLimit) {
    platform::runtime::Runtime runtime{{.threads = 4, .blocking_threads = 2}};
    mivo_testing::TempDir workspace{"mivo-capped"};
    workspace.write("a.txt", "x marks the spot\n");
    mivo_testing::FakeModelServer server;
    // The parent asks three helpers at once; each helper's first turn is a grep call, which
    // takes the run past its limit of two steps; anything asked later gets a plain answer.
    server.push(tool_call_reply("call_a", "agent",
                                R"({"tasks":[{"goal":"find x"},{"goal":"find y"},{"goal":"find z"}]})"));
    for (int i = 0; i < 3; ++i) server.push(tool_call_reply("g" + std::to_string(i), "grep", R"({"pattern":"x"})"));
    for (int i = 0; i < 10; ++i)
        server.push(ScriptedReply::stream(
            {sse_data(R"({"choices":[{"index":0,"delta":{"content":"Done."}}]})"),
             sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})"),
             sse_data("[DONE]")}));

    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    trust->set_trust(workspace.path(), true);
    auto cancels = std::make_shared<HelperCancels>();
    quarle_adapter::AdapterSettings settings;
    settings.helper_tool = [cancels](quarle_adapter::HelperParts parts) { return make_helper_tools(std::move(parts), cancels); };
    auto adapter = std::make_shared<quarle_adapter::QuarleAdapter>(
        std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry()),
        std::make_shared<approval::ApprovalWaiter>(), trust, std::make_shared<FixedSession>(), settings);
    run_manager::RunManagerSettings limits;
    limits.stop_grace = std::chrono::seconds(60);
    auto runs = std::make_shared<run_manager::RunManager>(runtime.executor(), adapter, limits);

    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "look around";
    request.workspace_root = workspace.path();
    request.model.provider = "openai";
    request.model.model = "gpt-4o";
    request.proxy_base_url = server.base_url() + "/agent/v1/proxy";
    request.enable_subagents = true;
    request.limits = agent_types::RunLimits{std::nullopt, 2, std::nullopt};

    engine::EventSender events(engine::kRunEventQueueCapacity);
    std::vector<agent_types::AgentEvent> seen;
    std::thread reader([&] {
        for (;;) {
            auto e = events.blocking_receive();
            if (!e) {
                e.ignore();
                return;
            }
            seen.push_back(std::move(*e));
        }
    });
    auto result = runtime.block_on(runs->start_run(request, events));
    events.close();
    reader.join();
    ASSERT_TRUE(result.has_value()) << result.error().display();

    std::optional<std::string> limit;
    int helper_steps = 0;
    for (const auto& e : seen) {
        if (auto* l = e.get_if<agent_types::events::LimitReached>()) limit = l->kind;
        if (auto* s = e.get_if<agent_types::events::SubagentStep>(); s && s->status == "running") ++helper_steps;
    }
    EXPECT_EQ(limit, "steps");
    // At most each helper's first call (the third may be stopped before it): none after.
    EXPECT_GE(helper_steps, 2);
    EXPECT_LE(helper_steps, 3);
    // The parent's call, each helper's first reply and the one it had in flight at the
    // crossing, and the wrap-up: never the helpers' twenty turns each.
    EXPECT_LE(server.requests().size(), 1u + 3u * 2u + 1u) << server.requests().size() << " requests";
    // The engine's loop may still be ending the helpers it was told to stop: let them end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cancels->size() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cancels->size(), 0u);
    runtime.block_on(runs->close());
}

}  // namespace
}  // namespace agent_core::helper_tool

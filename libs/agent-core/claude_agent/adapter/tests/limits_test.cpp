// Claude Agent under a run's step limit, driven by the run manager as the foreground and
// background runs are. The stand-in program asks the model and calls a tool again and again,
// whatever it is told: the model relay lets one request through after the tool call that
// crossed the limit (the wrap-up's) and refuses the rest.

#include <fstream>

#include <gtest/gtest.h>

#include "agent_core/claude_agent/adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::claude_agent {
namespace {

using agent_types::AgentError;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;

class FakeSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok-1"); }
};

TEST(ClaudeLimits, PastAStepLimitTheRelayLetsOnlyTheWrapUpAskOnce) {
    platform::process::ignore_sigpipe();
    static const mivo_testing::TempDir spill("mivo-claude-limits-spill");
    result_budget::set_spill_root(spill.path());
    platform::runtime::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir project{"mivo-claude-limits"};
    mivo_testing::TempDir runs{"mivo-claude-limits-runs"};
    project.write("a.txt", "forty-two\n");
    const char* bin = std::getenv("MIVO_BIN_DIR");
    mivo_testing::ProgramCopy program{std::filesystem::path(bin ? bin : "bin") / "mivo-fake-claude"};
    {
        // Each start: a model request and a tool call, over and over.
        std::ofstream script(program.path().string() + ".script");
        script << "@init\n";
        for (int i = 0; i < 12; ++i) script << R"(@model /v1/messages {"model":"$MODEL"})" "\n" R"(@call read_file {"path":"a.txt"})" "\n";
        script << R"({"type":"result","is_error":false,"result":"ok"})" "\n";
    }
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    trust->set_trust(project.path(), true);
    FakeModelServer gateway;
    for (int n = 0; n < 40; ++n) gateway.push(ScriptedReply::stream({"data: model-reply\n\n"}));
    auto adapter = std::make_shared<ClaudeAgentAdapter>(AdapterConfig{program.path(), runs.path()},
                                                        std::make_shared<approval::ApprovalWaiter>(), trust,
                                                        std::make_shared<FakeSession>());
    auto manager = std::make_shared<run_manager::RunManager>(runtime.executor(), adapter);

    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.engine = agent_types::EngineId::ClaudeCode;
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "look around";
    request.workspace_root = project.path();
    request.model.provider = "anthropic";
    request.model.model = "claude-test";
    request.proxy_base_url = gateway.base_url();
    request.permissions = agent_types::PermissionSnapshot{};
    request.limits = agent_types::RunLimits{std::nullopt, 2, std::nullopt};
    run_manager::EventSender events(4096);
    auto result = runtime.block_on(manager->start_run(request, events));
    runtime.block_on(manager->close());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->ending, agent_types::RunEnding::LimitReached);
    // The third call crossed the limit after the third request; the wrap-up asked once more.
    EXPECT_EQ(gateway.requests().size(), 4u);
    std::size_t reached = 0;
    for (auto e = events.try_receive(); e.has_value(); e = events.try_receive())
        if (const auto* limit = e->get_if<agent_types::events::LimitReached>()) {
            ++reached;
            EXPECT_EQ(limit->kind, "steps");
        }
    EXPECT_EQ(reached, 1u);
}

}  // namespace
}  // namespace agent_core::claude_agent

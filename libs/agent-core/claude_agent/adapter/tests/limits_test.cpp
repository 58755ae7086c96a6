// Claude Agent under a run's step or cost limit, driven by the run manager as the foreground
// and background runs are. The stand-in program asks the model and calls a tool again and
// again, whatever it is told: the model relay lets one request through after the tool call or
// the priced reply that crossed the limit (the wrap-up's) and refuses the rest.

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_core/claude_agent/adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/limited_run.hpp"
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

// One Messages reply of the gateway: the prompt's tokens in its opening, the output's in its
// closing delta, no cost. At the run's model's list price ($3 and $15 a million) it costs $0.45.
ScriptedReply priced_reply() {
    const std::string start =
        R"({"type":"message_start","message":{"id":"msg_1","model":"claude-sonnet-4-6","usage":{"input_tokens":100000,"output_tokens":1}}})";
    return ScriptedReply::stream({mivo_testing::sse_event("message_start", start),
                                  mivo_testing::sse_event("message_delta", R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":10000}})"),
                                  mivo_testing::sse_event("message_stop", R"({"type":"message_stop"})")});
}
constexpr std::uint64_t kReplyMicros = 450'000;

// A run of Claude Agent under `limits` in a project holding a.txt: the test writes the fake
// program's script and the gateway's replies first.
struct LimitedRun {
    LimitedRun() {
        platform::process::ignore_sigpipe();
        static const mivo_testing::TempDir spill("mivo-claude-limits-spill");
        result_budget::set_spill_root(spill.path());
        project.write("a.txt", "forty-two\n");
        trust->set_trust(project.path(), true);
    }
    std::ofstream script() const { return std::ofstream(program.path().string() + ".script"); }
    auto run(agent_types::RunLimits limits, run_manager::EventSender& events) {
        auto adapter = std::make_shared<ClaudeAgentAdapter>(AdapterConfig{program.path(), runs.path()},
                                                            std::make_shared<approval::ApprovalWaiter>(), trust,
                                                            std::make_shared<FakeSession>());
        auto manager = std::make_shared<run_manager::RunManager>(runtime.executor(), adapter);
        auto request = mivo_testing::limited_run(project.path(), "anthropic", "claude-sonnet-4-6", gateway.base_url(), limits);
        request.engine = agent_types::EngineId::ClaudeCode;
        request.permissions = agent_types::PermissionSnapshot{};
        auto result = runtime.block_on(manager->start_run(request, events));
        runtime.block_on(manager->close());
        return result;
    }

    static std::filesystem::path fake_program() {
        const char* bin = std::getenv("MIVO_BIN_DIR");
        return std::filesystem::path(bin ? bin : "bin") / "mivo-fake-claude";
    }
    platform::runtime::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir project{"mivo-claude-limits"};
    mivo_testing::TempDir runs{"mivo-claude-limits-runs"};
    mivo_testing::ProgramCopy program{fake_program()};
    std::shared_ptr<agent_sandbox::TrustStore> trust = std::make_shared<agent_sandbox::TrustStore>();
    FakeModelServer gateway;
};

// Crossed after the third request either way: the third tool call passes two steps, the third
// reply passes $1.00 ($1.35). The wrap-up asks once more, without tools, and nothing after it
// reaches the gateway. Two calls run: the third, and the one the wrap-up makes, are refused.
TEST(ClaudeLimits, PastALimitTheRelayLetsOnlyTheWrapUpAskOnce) {
    struct Case {
        agent_types::RunLimits limits;
        std::string kind;
    };
    const Case cases[] = {
        {{std::nullopt, 2, std::nullopt}, "steps"},
        {{1'000'000, std::nullopt, std::nullopt}, "cost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        LimitedRun r;
        {
            // Each start: a model request and a tool call, over and over.
            std::ofstream script = r.script();
            script << "@init\n";
            for (int i = 0; i < 12; ++i)
                script << R"(@model /v1/messages {"model":"$MODEL","stream":true,"tools":[{"name":"mcp__mivo__read_file","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto"}})" "\n"
                       << R"(@call read_file {"path":"a.txt"})" "\n";
            script << R"({"type":"result","is_error":false,"result":"ok"})" "\n";
        }
        for (int n = 0; n < 40; ++n) r.gateway.push(priced_reply());
        run_manager::EventSender events(4096);
        auto result = r.run(c.limits, events);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->ending, agent_types::RunEnding::LimitReached);
        const auto sent = r.gateway.requests();
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_NE(sent.front().body.find("\"tools\""), std::string::npos);
        EXPECT_EQ(sent.back().body.find("\"tools\""), std::string::npos) << sent.back().body;
        EXPECT_EQ(sent.back().body.find("tool_choice"), std::string::npos) << sent.back().body;
        // Every reply that came back was counted, the wrap-up's too.
        EXPECT_EQ(result->cost_usd_micros, sent.size() * kReplyMicros);
        EXPECT_EQ(result->tool_calls, 2u);
        EXPECT_EQ(mivo_testing::expect_one_limit_reached(events, c.kind, "forty-two"), 2u);
    }
}

// The wrap-up's one request fails (the gateway answers 500): the program is told so in a way it
// does not retry, and the run, ended at its limit, says the summary could not be written and
// why. No retry is said, and nothing more reaches the gateway.
TEST(ClaudeLimits, AFailedWrapUpIsSaidAndNotRetried) {
    LimitedRun r;
    {
        // As the program: a failed request is retried, and one that failed at last ends the turn.
        std::ofstream script = r.script();
        script << "@init\n@retries 10\n";
        for (int i = 0; i < 6; ++i)
            script << R"(@model /v1/messages {"model":"$MODEL","stream":true})" "\n"
                   << R"(@call read_file {"path":"a.txt"})" "\n";
        script << R"({"type":"result","is_error":true,"result":"API Error: 400"})" "\n";
    }
    for (int n = 0; n < 3; ++n) r.gateway.push(priced_reply());
    r.gateway.push(ScriptedReply::text(500, R"({"type":"error","error":{"type":"api_error","message":"overloaded"}})"));
    for (int n = 0; n < 10; ++n) r.gateway.push(priced_reply());
    run_manager::EventSender events(4096);
    auto result = r.run({std::nullopt, 2, std::nullopt}, events);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->ending, agent_types::RunEnding::LimitReached);
    EXPECT_EQ(r.gateway.requests().size(), 4u);
    std::vector<std::string> notices;
    for (auto e = events.try_receive(); e.has_value(); e = events.try_receive())
        if (const auto* notice = e->get_if<agent_types::events::RunNotice>()) notices.push_back(notice->kind + ": " + notice->text);
    ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_TRUE(notices[0].starts_with("wrap_up_failed: The summary of the work so far could not be written: ")) << notices[0];
    EXPECT_NE(notices[0].find("HTTP 500"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("overloaded"), std::string::npos) << notices[0];
}

}  // namespace
}  // namespace agent_core::claude_agent

// Codex under a run's cost and step limits, driven by the run manager as the foreground and
// background runs are. The stand-in program asks its model provider again and again, whatever
// it is told: the model shim lets one request through after the one whose reply crossed the
// limit (the wrap-up's) and refuses the rest, which ends the turn. What the shim served is priced
// whether or not Codex reported it before it was stopped.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/codex/adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/limited_run.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::codex {
namespace {

using agent_types::AgentError;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;

class FakeSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok-1"); }
};

std::filesystem::path fake_codex() {
    const char* bin = std::getenv("MIVO_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / "mivo-fake-codex";
}

std::string notice(std::string_view method, const std::string& params) {
    return "> {\"method\":\"" + std::string(method) + "\",\"params\":{\"threadId\":\"th-1\",\"turnId\":\"tu-1\"," + params + "}}\n";
}

// Each start of the program: a thread and a turn, then model requests until one is refused;
// after each answered one `per_reply` (the request's number as $K), then a request of its own
// that the engine answers at once, so the engine has read what came before. A refused request
// ends the turn once the engine interrupts it.
std::string script(const std::string& per_reply) {
    std::string s =
        "< initialize\n"
        R"(> {"id":$ID,"result":{"userAgent":"fake","codexHome":"/run/codex","platformFamily":"unix","platformOs":"linux"}})" "\n"
        "< initialized\n< thread/start\n"
        R"(> {"id":$ID,"result":{"thread":{"id":"th-1"}}})" "\n"
        "< turn/start\n"
        R"(> {"id":$ID,"result":{"turn":{"id":"tu-1","items":[],"status":"inProgress","error":null}}})" "\n"
        "@responses 30\n";
    s += per_reply;
    s += R"(> {"id":"sync-$K","method":"mivo/sync","params":{}})" "\n< reply\n@done\n";
    s += "< turn/interrupt\n" R"(> {"id":$ID,"result":{}})" "\n";
    s += notice("turn/completed", R"("turn":{"id":"tu-1","items":[],"status":"interrupted","error":null})");
    return s;
}

// Three commands in one reply, as Codex asks about them: all three approvals first, then their
// items, each printing "ran-" when Codex runs it (a declined one shows nothing more); then the
// reply's usage, which Codex reports only after it asked.
std::string three_commands(const std::string& cwd) {
    std::string s;
    for (const char* n : {"1", "2", "3"})
        s += std::string(R"(> {"id":"ap-$K-)") + n + R"(","method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"c$K-)" +
             n + R"(","command":"echo $K-)" + n + R"(","cwd":")" + cwd + R"("}})" "\n";
    s += "< reply\n< reply\n< reply\n";
    for (const char* n : {"1", "2", "3"}) {
        const std::string item = std::string(R"("type":"commandExecution","id":"c$K-)") + n + R"(","command":"echo $K-)" + n +
                                 R"(","commandActions":[],"cwd":")" + cwd + R"(")";
        s += notice("item/started", R"("item":{)" + item + R"(,"status":"inProgress"})");
        s += notice("item/completed", R"("item":{)" + item + R"(,"status":"completed","exitCode":0,"aggregatedOutput":"ran-$K-)" + n + R"("})");
    }
    s += notice("thread/tokenUsage/updated", R"("tokenUsage":{"total":{"inputTokens":$K000,"outputTokens":0}})");
    return s;
}

ScriptedReply chat_reply() {
    return ScriptedReply::stream({sse_data(R"({"choices":[{"index":0,"delta":{"content":"more"}}]})"),
                                  sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1000,"completion_tokens":0}})"),
                                  sse_data("[DONE]")});
}

TEST(CodexLimits, PastACostOrStepLimitTheShimLetsOnlyTheWrapUpAskOnce) {
    platform::process::ignore_sigpipe();
    static const mivo_testing::TempDir spill("mivo-codex-limits-spill");
    result_budget::set_spill_root(spill.path());
    struct Case {
        agent_types::RunLimits limits;
        std::string per_reply;  // "$THREE": three_commands in the project
        std::size_t crossing;  // the request whose reply crossed the limit
        std::string kind;
        std::uint32_t ran;  // the calls counted as run: the one that crossed the limit is refused
        std::size_t shown_ran;  // the calls whose output the run shows
    };
    // 1,000 more prompt tokens a reply: 2,500 micro-dollars at gpt-4o's price; or a command a reply.
    // With three commands a reply, none of the reply that crossed a cost limit runs (its cost is
    // known before Codex asks about them), and at a step limit of 5 the two that fit run.
    const Case cases[] = {
        {{10000, std::nullopt, std::nullopt}, notice("thread/tokenUsage/updated", R"("tokenUsage":{"total":{"inputTokens":$K000,"outputTokens":0}})"), 4, "cost", 0, 0},
        {{std::nullopt, 2, std::nullopt},
         notice("item/started", R"("item":{"type":"commandExecution","id":"c$K","command":"ls","commandActions":[],"cwd":"/w","status":"inProgress"})"),
         3, "steps", 2, 0},
        {{10000, std::nullopt, std::nullopt}, "$THREE", 4, "cost", 9, 9},
        {{std::nullopt, 5, std::nullopt}, "$THREE", 2, "steps", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        platform::runtime::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
        mivo_testing::TempDir project{"mivo-codex-limits"};
        mivo_testing::TempDir runs{"mivo-codex-limits-runs"};
        mivo_testing::ProgramCopy program{fake_codex()};
        std::ofstream(program.path().string() + ".script")
            << script(c.per_reply == "$THREE" ? three_commands(project.path().string()) : c.per_reply);
        auto trust = std::make_shared<agent_sandbox::TrustStore>();
        trust->set_trust(project.path(), true);
        FakeModelServer gateway;
        for (int n = 0; n < 40; ++n) gateway.push(chat_reply());
        auto adapter = std::make_shared<CodexAdapter>(CodexConfig{program.path(), runs.path(), false},
                                                      std::make_shared<approval::ApprovalWaiter>(), trust,
                                                      std::make_shared<FakeSession>());
        auto manager = std::make_shared<run_manager::RunManager>(runtime.executor(), adapter);

        auto request = mivo_testing::limited_run(project.path(), "openai", "gpt-4o", gateway.base_url(), c.limits);
        request.engine = agent_types::EngineId::Codex;
        request.permissions = agent_types::PermissionSnapshot{};
        request.permissions->approval_level = agent_types::ApprovalLevel::Auto;
        run_manager::EventSender events(4096);
        auto result = runtime.block_on(manager->start_run(request, events));
        runtime.block_on(manager->close());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->ending, agent_types::RunEnding::LimitReached);
        EXPECT_EQ(gateway.requests().size(), c.crossing + 1);
        // Every reply the gateway served is priced, also those Codex was stopped before reporting
        // (the steps case reports none): the one that crossed the limit and the wrap-up's.
        EXPECT_EQ(result->cost_usd_micros, gateway.requests().size() * 2500);
        EXPECT_EQ(result->tool_calls, c.ran);
        EXPECT_EQ(mivo_testing::expect_one_limit_reached(events, c.kind, "ran-"), c.shown_ran);
    }
}

}  // namespace
}  // namespace agent_core::codex

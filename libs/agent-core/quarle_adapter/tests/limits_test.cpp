// The built-in engine under a run's cost and step limits, driven by the run manager as the
// foreground and background runs are: a model whose every reply is another tool call is held to
// one request after the reply that crossed the limit, the wrap-up's, which offers no tools.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_tools/registry_factory.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/limited_run.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::quarle_adapter {
namespace {

using agent_types::AgentError;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using nlohmann::json;

class FixedSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok"); }
};

// A read_file call of 1,000 prompt tokens and none more: 2,500 micro-dollars at gpt-4o's price.
ScriptedReply read_call(int n) {
    const json call = {{"index", 0}, {"id", "call_" + std::to_string(n)},
                       {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}};
    const json end = {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}},
                      {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 0}}}};
    return ScriptedReply::stream({sse_data(json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump()),
                                  sse_data(end.dump()), sse_data("[DONE]")});
}

// A trusted workspace holding a.txt, and a gateway that answers `replies` requests with read_call.
struct LimitsSetup {
    explicit LimitsSetup(int replies) {
        workspace.write("a.txt", "forty-two\n");
        trust->set_trust(workspace.path(), true);
        for (int n = 1; n <= replies; ++n) gateway.push(read_call(n));
    }
    platform::runtime::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir workspace{"mivo-limits"};
    std::shared_ptr<agent_sandbox::TrustStore> trust = std::make_shared<agent_sandbox::TrustStore>();
    FakeModelServer gateway;
    std::shared_ptr<const agent_tools::ToolRegistry> registry =
        std::make_shared<const agent_tools::ToolRegistry>(agent_tools::registry_factory::default_registry());
};

TEST(BuiltinLimits, PastACostOrStepLimitOnlyTheToolFreeWrapUpAsksTheModelOnce) {
    struct Case {
        agent_types::RunLimits limits;
        std::size_t crossing;  // the request whose reply crossed the limit
        std::string kind;
        std::uint32_t ran;  // the calls that may run: the crossing reply's call does not
    };
    for (const Case& c : {Case{{10000, std::nullopt, std::nullopt}, 4, "cost", 3}, Case{{std::nullopt, 2, std::nullopt}, 3, "steps", 2}}) {
        SCOPED_TRACE(c.kind);
        LimitsSetup setup(40);
        auto& [runtime, workspace, trust, gateway, registry] = setup;
        auto adapter = std::make_shared<QuarleAdapter>(registry, std::make_shared<approval::ApprovalWaiter>(), trust,
                                                       std::make_shared<FixedSession>());
        // Only the wrap-up's time limit would end a wrap-up that nothing else ends.
        auto manager = std::make_shared<run_manager::RunManager>(
            runtime.executor(), adapter, run_manager::RunManagerSettings{std::chrono::seconds(15), std::chrono::seconds(20)});

        auto request = mivo_testing::limited_run(workspace.path(), "openai", "gpt-4o", gateway.base_url() + "/agent/v1/proxy", c.limits);
        run_manager::EventSender events(4096);
        auto result = runtime.block_on(manager->start_run(request, events));
        runtime.block_on(manager->close());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->ending, agent_types::RunEnding::LimitReached);

        const auto sent = gateway.requests();
        ASSERT_EQ(sent.size(), c.crossing + 1);
        // The wrap-up offers no tools and asks for the account of the work.
        const json wrap_up = json::parse(sent.back().body);
        EXPECT_TRUE(!wrap_up.contains("tools") || wrap_up["tools"].empty()) << wrap_up.dump().substr(0, 400);
        EXPECT_NE(sent.back().body.find("allowance for this task is used up"), std::string::npos);
        // Every reply the gateway served is priced, the one that crossed the limit and the wrap-up's.
        EXPECT_EQ(result->cost_usd_micros, sent.size() * 2500);
        EXPECT_EQ(result->tool_calls, c.ran);
        const auto ran = mivo_testing::expect_one_limit_reached(events, c.kind, "forty-two");
        EXPECT_EQ(ran, c.ran);
    }
}

// A request past the window before the run's first request: a compaction that can cut nothing
// (the request alone is the last exchange) frees nothing, and with compaction off none is
// tried; either way the run ends with the context limit before asking the model, and says why
// in words, advising a compaction by hand only where there is an earlier exchange to summarise.
TEST(BuiltinLimits, AConversationThatNoLongerFitsEndsWithTheContextLimit) {
    const std::string past(20000 * 4, 'x');
    struct Case {
        const char* name;
        bool auto_compact;
        std::vector<agent_types::HistoryMessage> history;
        std::size_t compactions;
        std::string_view why;
        bool advises_compacting;
    };
    const Case cases[] = {
        {"compaction on", true, {}, 1, "compacting it freed nothing more", false},
        {"compaction off, one exchange", false, {}, 0, "automatic compaction is off", false},
        {"compaction off, earlier exchanges", false, {{"user", "a"}, {"assistant", "b"}, {"user", "c"}, {"assistant", "d"}},
         0, "automatic compaction is off", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitsSetup setup(10);
        auto& [runtime, workspace, trust, gateway, registry] = setup;
        QuarleAdapter adapter(registry, std::make_shared<approval::ApprovalWaiter>(), trust, std::make_shared<FixedSession>());

        auto request = mivo_testing::limited_run(workspace.path(), "openai", "gpt-4o", gateway.base_url() + "/agent/v1/proxy", {});
        request.context_window = 20000;
        request.auto_compact = c.auto_compact;
        request.history = c.history;
        request.prompt = past;
        engine::EventSender events(4096);
        auto result = runtime.block_on(adapter.run_stream(request, events, platform::runtime::CancellationToken()));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), AgentError::context_limit_exceeded());
        std::size_t compactions = 0;
        std::optional<std::string> said;
        for (auto e = events.try_receive(); e.has_value(); e = events.try_receive()) {
            if (e->get_if<agent_types::events::CompactEnd>()) ++compactions;
            if (const auto* notice = e->get_if<agent_types::events::RunNotice>(); notice && notice->kind == "context")
                said = notice->text;
        }
        EXPECT_EQ(compactions, c.compactions);
        ASSERT_TRUE(said);
        EXPECT_NE(said->find("no longer fits the model's context window"), std::string::npos) << *said;
        EXPECT_NE(said->find(c.why), std::string::npos) << *said;
        EXPECT_EQ(said->find("Compact the conversation") != std::string::npos, c.advises_compacting) << *said;
        EXPECT_TRUE(gateway.requests().empty());
    }
}

// Without a window set, a run is metered and held to its model's own window: gpt-4o's 128,000
// tokens, which a prompt of 140,000 passes (as it would not a window of 200,000).
TEST(BuiltinLimits, TheModelsOwnWindowIsMeteredAndKept) {
    LimitsSetup setup(10);
    auto& [runtime, workspace, trust, gateway, registry] = setup;
    QuarleAdapter adapter(registry, std::make_shared<approval::ApprovalWaiter>(), trust, std::make_shared<FixedSession>());
    auto request = mivo_testing::limited_run(workspace.path(), "openai", "gpt-4o", gateway.base_url() + "/agent/v1/proxy", {});
    request.auto_compact = false;
    request.prompt = std::string(140000 * 4, 'x');
    engine::EventSender events(4096);
    auto result = runtime.block_on(adapter.run_stream(request, events, platform::runtime::CancellationToken()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AgentError::context_limit_exceeded());
    std::optional<std::uint32_t> metered;
    for (auto e = events.try_receive(); e.has_value(); e = events.try_receive())
        if (const auto* usage = e->get_if<agent_types::events::ContextUsage>(); usage && !metered) metered = usage->window;
    EXPECT_EQ(metered, 128000u);
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace agent_core::quarle_adapter

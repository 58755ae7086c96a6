/*
 * Checks the background path of the helper tool from execute down to the manager, with a scripted
 * engine in place of a real one. The first test follows one start through its answer, the derived
 * request, the closing notice and the parent's events; the second covers the refusals. The agent
 * runs on after the call has returned, so the tests poll with `eventually` for whatever depends on
 * its progress.
 */
#include <gtest/gtest.h>

#include "../../bg_agent/tests/bg_fixture.hpp"
#include "agent_core/helper_tool/helper_tool.hpp"

namespace agent_core::helper_tool {
namespace {

namespace events = agent_types::events;
using nlohmann::json;
using agent_types::RunRequest;

// The event queue is both handed to the tool and read by the test, so what the tool sends to its
// parent can be counted afterwards.
struct Background : bg_agent::testing::BgFixture {
    engine::EventSender parent_events{100};
    Uuid parent_run = Uuid::v4();

    // The provider and tools factories can be null because the background path does not call them.
    // The handle fresh from make is the sole owner of its state, which with_background requires.
    HelperTool tool(const RunRequest& parent) {
        auto t = HelperTool::make(nullptr, nullptr, "m", HelperCaps{}, parent_run, parent_events, {}, nullptr, nullptr,
                                  nullptr);
        return std::move(t).with_background(BgAccess{manager, std::make_shared<const RunRequest>(parent)});
    }
    quarle_tools::ToolResult call(HelperTool& t, json input) {
        // The lambda is kept in a named variable because a coroutine lambda reads its captures
        // from the closure object, which therefore has to outlive the coroutine; block_on returns
        // before it goes.
        auto task = [&t, input = std::move(input)]() -> boost::asio::awaitable<quarle_tools::ToolResult> {
            quarle_tools::ToolContext context;
            co_return co_await t.execute(input, context);
        };
        return runtime.block_on(task());
    }
};

TEST_F(Background, AStartAnswersAtOnceWithTheAgentsIdAndTheDerivedRequest) {
    auto parent = request();
    // History, the sub agent flag and the Build mode are set on the parent so that the checks
    // below can show they do not reach the derived request.
    parent.history.push_back({});
    parent.enable_subagents = true;
    parent.mode = agent_types::RunMode::Build;
    // Shared ownership lets the script keep the list alive for as long as it may still run, and
    // the mutex covers a script that runs while the test reads.
    auto seen = std::make_shared<std::vector<RunRequest>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    engine->script = [seen, seen_mutex](RunRequest r, engine::EventSender, platform::runtime::CancellationToken)
        -> engine::RunTask {
        {
            std::lock_guard lock(*seen_mutex);
            seen->push_back(r);
        }
        co_return agent_types::RunOutcome{};
    };
    auto t = tool(parent);
    auto guard = notices->open(parent_run);
    // One input covers three things: the outer whitespace is trimmed, the title stops at the first
    // line, and `background` is accepted as the short key for run_in_background.
    auto r = call(t, {{"prompt", "  first line\nsecond line  "}, {"subagent_type", "general"}, {"background", true}});
    ASSERT_FALSE(r.is_error) << r.content;
    const auto agents = manager->list();
    ASSERT_EQ(agents.size(), 1u);
    const auto& agent = agents[0];
    EXPECT_EQ(agent.title, "first line");
    EXPECT_EQ(agent.kind, "general");
    EXPECT_EQ(agent.parent_run_id, parent_run);
    EXPECT_TRUE(r.content.starts_with("Started background general agent \"first line\" (agent_id " + agent.id.to_string() +
                                      ")."))
        << r.content;
    EXPECT_EQ(r.metadata, (json{{"agent_id", agent.id.to_string()}, {"background", true}, {"kind", "general"},
                                {"status", "queued"}}));
    // The call returns without waiting for the agent, so the script may not have run yet at this
    // point.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(*seen_mutex);
        return seen->size() == 1;
    }));
    {
        std::lock_guard lock(*seen_mutex);
        ASSERT_EQ(seen->size(), 1u);
        const auto& derived = seen->front();
        EXPECT_EQ(derived.mode, agent_types::RunMode::Agent);
        EXPECT_TRUE(derived.history.empty());
        EXPECT_FALSE(derived.enable_subagents);
        EXPECT_TRUE(derived.allow_user_questions);
        EXPECT_NE(derived.conversation_id, parent.conversation_id);
        EXPECT_EQ(derived.workspace_root, parent.workspace_root);
        EXPECT_EQ(derived.limits, bg_agent::kDefaultLimits);
    }
    // Its end reaches this run as a notice on the next result (the start's own answer, when
    // the agent was that quick).
    ASSERT_TRUE(eventually([&] { return state_of(agent.id) == bg_agent::BgAgentState::Done; }));
    // Starts from the answer itself, since the notice may already be in it; otherwise each poll
    // tries to append it until it shows up.
    std::string text = r.content;
    ASSERT_TRUE(eventually([&] {
        manager->notices()->append(parent_run, text);
        return text.find("Background agent update:") != std::string::npos;
    }));
    EXPECT_NE(text.find("is done, $0.00, 0 step(s)."), std::string::npos);
    EXPECT_EQ(t.inner()->started.load(), 0u);  // background starts do not count as helpers

    int spawned = 0, completes = 0;
    // Empties the queue until nothing is left, so the counts below also catch a second spawned or
    // complete event.
    while (true) {
        auto e = parent_events.try_receive();
        if (!e) {
            e.ignore();
            break;
        }
        if (auto* s = e->get_if<events::SubagentSpawned>()) {
            ++spawned;
            EXPECT_TRUE(s->background);
            EXPECT_EQ(s->agent_id, agent.id);
        }
        if (auto* c = e->get_if<events::SubagentComplete>()) {
            ++completes;
            EXPECT_EQ(c->reason, "background");
        }
    }
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(completes, 1);
}

TEST_F(Background, TheFifthStartOfARunAndAnUntrustedFolderAreRefused) {
    auto t = tool(request());
    // The four starts share one tool and thus one parent run id, which is what the limit is
    // counted against; they must succeed for the fifth to be refused for the right reason.
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(call(t, {{"prompt", "job"}, {"run_in_background", true}}).is_error);
    auto fifth = call(t, {{"prompt", "job"}, {"run_in_background", true}});
    EXPECT_TRUE(fifth.is_error);
    EXPECT_EQ(fifth.content,
              "The background agent was not started: This run has already started 4 background agents, which is the most "
              "it may.");
    // The limit is already used up here, yet the message is about the prompt: execute refuses a
    // blank prompt before it asks the manager.
    EXPECT_EQ(call(t, {{"run_in_background", true}, {"prompt", " "}}).content,
              "a background agent needs a non-empty `prompt`.");
    // The same run is still at its limit, so the expected text also shows that trust is checked
    // ahead of the count.
    trust->set_trust(project, false);
    EXPECT_TRUE(call(t, {{"prompt", "job"}, {"run_in_background", true}}).content.starts_with(
        "The background agent was not started: Trust this project first"));
}

}  // namespace
}  // namespace agent_core::helper_tool

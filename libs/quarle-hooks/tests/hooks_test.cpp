/*
 * Tests run_hooks with scripted hooks that give a fixed answer and record the contexts they
 * receive, which shows both the winning action and which hooks were asked.
 */
#include "quarle_hooks/hooks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quarle_hooks {
namespace {

// Stands in for a real hook. Its seen list grows over the life of the object, so counts carry over
// from one run() to the next within a test.
class ScriptedHook final : public Hook {
public:
    ScriptedHook(std::vector<HookEvent> events, HookAction answer) : events_(std::move(events)), answer_(std::move(answer)) {}
    std::vector<HookEvent> events() const override { return events_; }
    boost::asio::awaitable<HookAction> on_event(HookContext context) override {
        seen.push_back(context);
        co_return answer_;
    }
    std::vector<HookContext> seen;

private:
    std::vector<HookEvent> events_;
    HookAction answer_;
};

// Bridges the coroutine to a plain call: io.run() returns once the spawned work and its handler
// are done, so the handler may capture got by reference.
HookAction run(const std::vector<std::shared_ptr<Hook>>& hooks, HookEvent event) {
    boost::asio::io_context io;
    HookAction got;
    HookContext context;
    context.event = event;
    context.turn = 3;
    boost::asio::co_spawn(io, run_hooks(hooks, context), [&](std::exception_ptr, HookAction a) { got = std::move(a); });
    io.run();
    return got;
}

TEST(RunHooks, FirstAnswerThatIsNotContinueWins) {
    auto go_on = std::make_shared<ScriptedHook>(std::vector{HookEvent::BeforeToolCall}, action::Continue{});
    auto block = std::make_shared<ScriptedHook>(std::vector{HookEvent::BeforeToolCall}, action::Block{"no"});
    auto later = std::make_shared<ScriptedHook>(std::vector{HookEvent::BeforeToolCall}, action::Block{"later"});

    HookAction got = run({go_on, block, later}, HookEvent::BeforeToolCall);
    ASSERT_TRUE(std::holds_alternative<action::Block>(got));
    EXPECT_EQ(std::get<action::Block>(got).reason, "no");
    EXPECT_EQ(go_on->seen.size(), 1u);
    EXPECT_EQ(go_on->seen[0].turn, 3u);
    // An empty list proves that the hook after the block was never called, not just that its
    // answer lost.
    EXPECT_TRUE(later->seen.empty());

    got = run({block, go_on}, HookEvent::BeforeToolCall);
    EXPECT_TRUE(std::holds_alternative<action::Block>(got));
    // The single entry is from the first run.
    EXPECT_EQ(go_on->seen.size(), 1u);  // not asked after the block
}

TEST(RunHooks, UnsubscribedHooksAreSkipped) {
    auto interval = std::make_shared<ScriptedHook>(std::vector{HookEvent::TurnInterval}, action::Block{"x"});
    // The event asked for is not the one subscribed to, so the hook's Block must not surface.
    EXPECT_TRUE(std::holds_alternative<action::Continue>(run({interval}, HookEvent::AfterModelReply)));
    EXPECT_TRUE(interval->seen.empty());
    // An empty list gives the same answer as a list where no hook is subscribed.
    EXPECT_TRUE(std::holds_alternative<action::Continue>(run({}, HookEvent::AfterModelReply)));
}

}  // namespace
}  // namespace quarle_hooks

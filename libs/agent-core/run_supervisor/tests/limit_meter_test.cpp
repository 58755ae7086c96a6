/*
 * Checks LimitMeter and has_limits() on hand-built events, without an engine, a thread or a clock.
 * The tests feed events through observe() in order and then compare the signal, the counts, the
 * answers of admit() or the generated text. Several literals mirror constants defined with the
 * class: text is trimmed above 12000 bytes to 6000, 40 tool names are kept, and the wrap-up prompt
 * is 265 bytes long. Changing one of those constants means changing the numbers here.
 */
#include "agent_core/run_supervisor/limit_meter.hpp"

#include <gtest/gtest.h>

namespace agent_core::run_supervisor {
namespace {

namespace ev = agent_types::events;
using agent_types::AgentEvent;
using agent_types::RunLimits;

// A call known by its name.
AgentEvent tool_start(std::string name) { return ev::ToolStart{name, name, nlohmann::json::object()}; }
// Only the status varies, because observe() counts a helper's step when it is "running" and
// ignores it otherwise.
AgentEvent helper_step(std::string status) {
    return ev::SubagentStep{agent_types::Uuid::v4(), agent_types::Uuid::v4(), "s", "grep", "x", std::move(status),
                            std::nullopt, std::nullopt, std::nullopt};
}
// The token counts are fixed fillers; the cost alone can reach a limit.
AgentEvent cost(std::uint64_t micros) { return ev::CostUpdate{1, 2, 0, 0, micros, std::nullopt}; }

// Runs each case on a fresh meter. In the helper case the first running step and "a" make two, the
// "ok" adds nothing, and the running step at index 3 crosses. In the saturating case UINT64_MAX -
// 1 plus 7 would wrap to 5 and miss the limit; held at the maximum, it meets it exactly.
TEST(LimitMeter, FiresOnceAtTheFirstCrossing) {
    const struct {
        const char* name;
        RunLimits limits;
        std::vector<AgentEvent> events;
        // Zero-based index of the event that must signal; no value means that none may.
        std::optional<std::size_t> fires_at;
        std::optional<LimitKind> kind;
    } cases[] = {
        {"third start fires at max 2", {std::nullopt, 2, std::nullopt},
         {tool_start("a"), tool_start("b"), tool_start("c"), tool_start("d")}, 2, LimitKind::Steps},
        {"cost fires at the limit", {1000, std::nullopt, std::nullopt}, {cost(600), cost(400), cost(5)}, 1,
         LimitKind::Cost},
        {"no second signal for cost after steps", {100, 1, std::nullopt},
         {tool_start("a"), tool_start("b"), cost(500)}, 1, LimitKind::Steps},
        {"a helper's running steps count, their ends do not", {std::nullopt, 2, std::nullopt},
         {helper_step("running"), helper_step("ok"), tool_start("a"), helper_step("running")}, 3, LimitKind::Steps},
        {"zero limits are off", {0, 0, 60}, {tool_start("a"), tool_start("b"), cost(1u << 30)}, std::nullopt,
         std::nullopt},
        {"saturating cost", {UINT64_MAX, std::nullopt, std::nullopt}, {cost(UINT64_MAX - 1), cost(7)}, 1,
         LimitKind::Cost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LimitMeter meter(c.limits);
        std::optional<std::size_t> fired_at;
        std::optional<LimitKind> kind;
        // Goes on after the crossing, so that a second signal would be caught.
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            if (auto k = meter.observe(c.events[i])) {
                EXPECT_FALSE(fired_at.has_value()) << "second signal";
                fired_at = i;
                kind = k;
            }
        }
        EXPECT_EQ(fired_at, c.fires_at);
        EXPECT_EQ(kind, c.kind);
        // The lasting state must agree with the one-time signal.
        EXPECT_EQ(meter.fired(), c.kind.has_value());
    }
}

// A limit of N lets N calls run; the call that crosses it and every later one are refused and
// counted apart. Past a cost or time limit even a call that started before it is refused.
TEST(LimitMeter, CallsPastALimitAreRefusedAndCountedApart) {
    // With a limit of 2, "a" and "b" are counted, "c" crosses and "d" comes after it.
    LimitMeter steps({std::nullopt, 2, std::nullopt});
    for (const char* name : {"a", "b"}) EXPECT_FALSE(steps.observe(tool_start(name)));
    EXPECT_EQ(steps.observe(tool_start("c")), LimitKind::Steps);
    (void)steps.observe(tool_start("d"));
    // "b" started within the limit and runs, though its engine asks only once "c" crossed it.
    EXPECT_TRUE(steps.admit("b"));
    // Asked after "b" although it started first: admission goes by id, not by order.
    EXPECT_TRUE(steps.admit("a"));
    EXPECT_FALSE(steps.admit("c"));
    EXPECT_FALSE(steps.admit("d"));
    // An id that was never observed is refused past the limit, but not counted, so refused() below
    // covers only "c" and "d".
    EXPECT_FALSE(steps.admit("never-seen"));
    EXPECT_EQ(steps.steps(), 2u);
    // observe() already counted both refusals; admit() finds their ids among the refused and does
    // not count them again.
    EXPECT_EQ(steps.refused(), 2u);
    EXPECT_EQ(steps.progress_text(), "(Work so far: 2 tool calls, starting with a, b; 2 more refused at the limit.)");

    LimitMeter cost({1000, std::nullopt, std::nullopt});
    (void)cost.observe(tool_start("a"));
    // Asked before the cost arrives, so "a" stays counted as a step.
    EXPECT_TRUE(cost.admit("a"));
    (void)cost.observe(tool_start("b"));
    EXPECT_EQ(cost.observe(ev::CostUpdate{1, 2, 0, 0, 1000, std::nullopt}), LimitKind::Cost);
    (void)cost.observe(tool_start("c"));
    EXPECT_FALSE(cost.admit("b"));
    EXPECT_FALSE(cost.admit("c"));
    // "b" had raised the steps to 2; refusing it takes them back to 1 and adds it to the refusals,
    // next to "c".
    EXPECT_EQ(cost.steps(), 1u);
    EXPECT_EQ(cost.refused(), 2u);

    // The time limit crosses with no event: the stop closes the meter to every later call.
    LimitMeter time({std::nullopt, 10, 60});
    (void)time.observe(tool_start("a"));
    time.stop_at(LimitKind::Time);
    EXPECT_EQ(time.fired_kind(), LimitKind::Time);
    EXPECT_FALSE(time.admit("a"));
    // No kind is returned, since stop_at() had already set it; the call is only refused and
    // counted.
    EXPECT_FALSE(time.observe(tool_start("b")));
    EXPECT_FALSE(time.admit("b"));
    // "a" was counted at its start and taken back when admit() refused it.
    EXPECT_EQ(time.steps(), 0u);
    EXPECT_EQ(time.refused(), 2u);
    // A later kind does not replace the first.
    time.stop_at(LimitKind::Cost);
    EXPECT_EQ(time.fired_kind(), LimitKind::Time);
}

TEST(LimitMeter, TailKeepsTheEndOnACharacterBoundary) {
    LimitMeter whole({});
    (void)whole.observe(ev::TextDelta{std::string(12000, 'a')});
    // Exactly 12000 bytes is still untouched; only a larger tail is trimmed.
    EXPECT_EQ(whole.text_tail().size(), 12000u);
    (void)whole.observe(ev::TextDelta{"b"});
    // 12001 bytes are cut to the last 6000, which are 5999 times "a" and the new "b".
    EXPECT_EQ(whole.text_tail(), std::string(5999, 'a') + "b");

    // 12001 bytes whose cut point falls inside a three-byte character: it moves past it.
    LimitMeter cut({});
    (void)cut.observe(ev::TextDelta{std::string(5999, 'a') + "\xE2\x82\xAC"});
    (void)cut.observe(ev::TextDelta{std::string(5999, 'b')});
    // The cut falls at 12001 - 6000 = 6001, the last byte of the character that fills 5999 to
    // 6001. It moves on to 6002, which leaves 5999 bytes, one fewer than the size kept.
    EXPECT_EQ(cut.text_tail(), std::string(5999, 'b'));
}

TEST(LimitMeter, ProgressTextAndNames) {
    LimitMeter empty({});
    // Without text, names or refusals, those parts are left out altogether.
    EXPECT_EQ(empty.progress_text(), "(Work so far: 0 tool calls.)");

    LimitMeter meter({});
    (void)meter.observe(ev::TextDelta{"  I read the files.\n "});
    // Five more starts than names are kept: the count goes on to 45 while the list ends at "t39".
    for (int i = 0; i < 45; ++i) (void)meter.observe(tool_start("t" + std::to_string(i)));
    EXPECT_EQ(meter.steps(), 45u);
    // ASSERT rather than EXPECT, because back() needs a list that is not empty.
    ASSERT_EQ(meter.tool_names().size(), 40u);
    EXPECT_EQ(meter.tool_names().back(), "t39");
    const std::string text = meter.progress_text();
    // The blanks around the text are trimmed before the blank line is added.
    EXPECT_TRUE(text.starts_with("I read the files.\n\n(Work so far: 45 tool calls, starting with t0, t1, "));
    EXPECT_TRUE(text.ends_with(", t39.)"));
}

TEST(LimitMeter, WrapUpRequestDropsToolsAndCarriesTheProgress) {
    agent_types::RunRequest r;
    r.run_id = platform::crypto::Uuid::v4();
    r.mode = agent_types::RunMode::Build;
    r.prompt = "ship it";
    r.history = {{"user", "earlier"}};
    r.limits = RunLimits{1, 2, 3};
    r.plan_context = agent_types::PlanContext{"p", "s", ""};
    r.invoked_skill = "skill";
    r.attachments.push_back({});
    r.enable_subagents = true;
    r.allow_user_questions = true;
    // Not among the fields that the wrap-up clears, so it must come through unchanged.
    r.progress_notes = {"note"};
    LimitMeter meter(*r.limits);
    (void)meter.observe(tool_start("read_file"));

    const auto wrap = meter.wrap_up_request(r);
    EXPECT_EQ(wrap.run_id, r.run_id);
    EXPECT_EQ(wrap.mode, agent_types::RunMode::Chat);
    EXPECT_FALSE(wrap.limits || wrap.plan_context || wrap.invoked_skill || wrap.invoked_command);
    EXPECT_TRUE(wrap.attachments.empty());
    EXPECT_FALSE(wrap.enable_subagents || wrap.allow_user_questions);
    EXPECT_EQ(wrap.progress_notes, r.progress_notes);
    // Pins the prompt by its length, so rewording it will usually show up here.
    EXPECT_EQ(wrap.prompt.size(), 265u);
    // The order matters: earlier history, then the original prompt, then the progress as the
    // answer to it.
    EXPECT_EQ(wrap.history, (std::vector<agent_types::HistoryMessage>{
                                {"user", "earlier"},
                                {"user", "ship it"},
                                {"assistant", "(Work so far: 1 tool calls, starting with read_file.)"}}));
}

TEST(HasLimits, OnlyNonZeroValuesCount) {
    EXPECT_FALSE(has_limits(std::nullopt));
    EXPECT_FALSE(has_limits(RunLimits{0, 0, 0}));
    // Limits left unset count the same as zeros.
    EXPECT_FALSE(has_limits(RunLimits{}));
    EXPECT_TRUE(has_limits(RunLimits{std::nullopt, std::nullopt, 1}));
    // One non-zero value is enough, even beside zeros.
    EXPECT_TRUE(has_limits(RunLimits{0, 3, 0}));
}

}  // namespace
}  // namespace agent_core::run_supervisor

// The turn loop with a scripted provider: turns, tool batches, stop reasons, hooks, accounting.
#include <fstream>

#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "quarle_tools/todo_write.hpp"

namespace quarle_agent::testing {
namespace {

using quarle_types::ContentBlock;
using quarle_types::Role;
using quarle_types::ToolResultBlock;

// Checks the turn loop without a network: a scripted provider hands out one queued reply per
// request, and fake tools, policies and hooks record what reaches them. A test queues its replies
// first, builds the agent through the harness, runs it to its end, and then compares the output,
// the emitted events, the history and the requests the provider saw. Request N+1 shows what the
// loop added after reply N, so many checks look at the messages of the following request. Tools
// are moved into the agent, so a test that needs their inputs keeps the shared `inputs` pointer
// beforehand.
const std::vector<ContentBlock>& blocks(const Message& m) { return m.content.blocks(); }

// Block `i` must exist and be a tool result, because the pointer from get_if is dereferenced
// without a check.
const ToolResultBlock& result_at(const Message& m, std::size_t i) { return *blocks(m)[i].get_if<ToolResultBlock>(); }

TEST(TurnLoop, ToolTurnThenFinalReply) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("looking", {call("c1", "Read", {{"file_path", "a.txt"}})})));
    provider->push(Script::stream(reply("done")));
    Harness h;
    auto b = builder(provider);
    b.system_prompt = "be brief";
    // Set here as 1024 and again below as the option "2048", to show which of the two reaches the
    // request.
    b.thinking_budget = 1024;
    auto agent = h.build(std::move(b)
                             .tools([] {
                                 std::vector<std::unique_ptr<quarle_tools::Tool>> t;
                                 t.push_back(echo_tool("Read"));
                                 return t;
                             }())
                             .provider_option("thinking_budget", "2048")
                             .provider_option("service_tier", "flex"));

    auto out = h.run(agent, "read a.txt");
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->turns, 2u);
    EXPECT_EQ(out->stop_reason, StopReason::EndTurn);
    EXPECT_EQ(out->text(), "done");
    ASSERT_EQ(out->tool_calls.size(), 1u);
    EXPECT_EQ(out->tool_calls[0].result, R"(Read:{"file_path":"a.txt"})");
    // Both replies report the default usage of 10 in and 5 out: 2 x 10 = 20 input tokens, and 2 x
    // 15 = 30 in total.
    EXPECT_EQ(out->usage.input_tokens, 20u);
    EXPECT_EQ(out->usage.total_tokens, 30u);

    // Requests: the first holds the prompt; the second the reply and its results too.
    ASSERT_EQ(provider->requests().size(), 2u);
    const auto& first = provider->requests()[0];
    EXPECT_EQ(first.model, "claude-sonnet-4-6");
    EXPECT_EQ(first.system, "be brief");
    EXPECT_EQ(first.max_tokens, 16384u);
    ASSERT_EQ(first.tools.size(), 1u);
    EXPECT_EQ(first.tools[0].name, "Read");
    EXPECT_EQ(first.options.get<std::string>("thinking_budget"), "2048");  // the later option wins
    EXPECT_EQ(first.options.get<std::string>("service_tier"), "flex");
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].get_all_text(), "read a.txt");
    const auto& second = provider->requests()[1];
    // The prompt, the assistant's reply with its call, and the message holding the results.
    ASSERT_EQ(second.messages.size(), 3u);
    EXPECT_EQ(second.messages[1].role, Role::Assistant);
    EXPECT_EQ(result_at(second.messages[2], 0).tool_use_id, "c1");
    EXPECT_EQ(result_at(second.messages[2], 0).is_error, false);

    // What reached emit, in order; RequestStart and StreamStart are queue only. The call's
    // ToolUseStart (23) comes where the reply wrote it, its ToolUseReady (24) with its whole
    // arguments as soon as the reply has written them, its ToolStart once the reply is over.
    std::vector<std::size_t> kinds;
    for (const auto& e : h.emitted) kinds.push_back(e.index());
    // The numbers are positions in the AgentEvent variant, so adding or moving an alternative
    // there shifts them. Both turns give 6, 0, 15, 7; the tool turn adds 23 and 24 inside that run
    // and 2 and 3 after it, and 22 closes the list.
    const std::vector<std::size_t> want{6, 0, 23, 24, 15, 7, 2, 3, 6, 0, 15, 7, 22};
    EXPECT_EQ(kinds, want);
    auto costs = h.of<event::Cost>();
    ASSERT_EQ(costs.size(), 2u);
    // The token counts in a Cost event are running totals over the run, while turn_cost covers one
    // turn.
    EXPECT_EQ(costs[1].input_tokens, 20u);
    EXPECT_EQ(costs[1].output_tokens, 10u);
    // The replies report no cost: priced at the model's list price, 10 and 5 tokens at 3 and 15
    // dollars a million, and the event carries the tracker's total.
    EXPECT_DOUBLE_EQ(costs[1].turn_cost, 0.000105);
    // 10 x 3 + 5 x 15 = 105 millionths of a dollar, the 0.000105 above. It comes from list prices
    // and not from the provider, so the event is marked as an estimate.
    EXPECT_TRUE(costs[1].estimated);
    EXPECT_EQ(costs[1].total_cost, agent->cost_tracker->totals().cost.value_or(0));
    // Two turns at 0.000105 add up to about 0.00021, more than the last turn alone.
    EXPECT_GT(costs[1].total_cost, costs[1].turn_cost);
    // Prompt, reply with the call, results, final reply.
    EXPECT_EQ(agent->history->get().size(), 4u);
}

// Mixes a slow call, a fast one, an unknown tool and a denied one in a single batch. Output
// records, end events and result blocks must all follow the order of the calls, not the order in
// which they finish.
TEST(TurnLoop, BatchKeepsCallOrderWhateverFinishesFirst) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("", {call("a", "slow", {{"n", 1}}), call("b", "fast", {{"n", 2}}),
                                             call("c", "missing"), call("d", "denied")})));
    provider->push(Script::stream(reply("ok")));

    struct DenyNamed final : quarle_tools::PermissionPolicy {
        asio::awaitable<quarle_tools::PermissionDecision> check(const quarle_tools::PermissionRequest& r) override {
            // Recorded before the decision, so denied requests are counted too.
            requests.push_back(r);
            if (r.tool_name == "denied") co_return quarle_tools::PermissionDecision::deny("not here");
            co_return quarle_tools::PermissionDecision::allow();
        }
        std::vector<quarle_tools::PermissionRequest> requests;
    };
    auto policy = std::make_shared<DenyNamed>();
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    // The delay makes the first call finish after the second, so results kept in order of
    // completion would come out as b, a.
    tools.push_back(echo_tool("slow", 30ms));
    tools.push_back(echo_tool("fast"));
    tools.push_back(echo_tool("denied"));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)).permission_policy(policy));
    auto out = h.run(agent, "go");
    ASSERT_TRUE(out.has_value());

    ASSERT_EQ(out->tool_calls.size(), 4u);
    EXPECT_EQ(out->tool_calls[0].id, "a");
    EXPECT_EQ(out->tool_calls[1].id, "b");
    EXPECT_GE(out->tool_calls[0].duration, 30ms);
    // Compared with the slow call and not with a fixed limit, which a busy machine could exceed.
    EXPECT_LT(out->tool_calls[1].duration, out->tool_calls[0].duration);
    // A failed call's result ends with a note that counts failures of that tool. After the first
    // of three allowed failures, 3 - 1 = 2 attempts remain.
    EXPECT_EQ(out->tool_calls[2].result,
              "Unknown tool: missing\n\n[Tool 'missing' failed 1 time(s). 2 attempts remaining. Analyze the error and "
              "try a different approach.]");
    EXPECT_TRUE(out->tool_calls[3].result.starts_with("Permission denied: not here\n\n[Tool 'denied' failed 1"));

    auto ends = h.of<event::ToolEnd>();
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[0].id, "a");
    // Stats belong to a call that really ran a tool; the unknown tool at index 2 has none.
    EXPECT_TRUE(ends[0].stats.has_value());
    EXPECT_FALSE(ends[2].stats.has_value());
    // Every ToolStart comes before the first ToolEnd.
    std::size_t last_start = 0, first_end = h.emitted.size();
    // first_end starts past the last event so that min() can lower it. The check of four ToolEnd
    // events above keeps the comparison from passing merely because none was found.
    for (std::size_t i = 0; i < h.emitted.size(); ++i) {
        if (std::holds_alternative<event::ToolStart>(h.emitted[i])) last_start = i;
        if (std::holds_alternative<event::ToolEnd>(h.emitted[i])) first_end = std::min(first_end, i);
    }
    EXPECT_LT(last_start, first_end);

    ASSERT_EQ(policy->requests.size(), 3u);  // no check for an unknown tool
    EXPECT_EQ(policy->requests[0].description, "Execute tool 'slow'");
    EXPECT_EQ(policy->requests[0].tool_use_id, "a");

    const Message& results = provider->requests()[1].messages[2];
    // Every call gets a result block, the unknown and the denied one included, so no tool call
    // goes back to the model unanswered.
    ASSERT_EQ(blocks(results).size(), 4u);
    EXPECT_EQ(result_at(results, 0).tool_use_id, "a");
    EXPECT_EQ(result_at(results, 3).is_error, true);
}

TEST(TurnLoop, CancelLetsTheBatchInFlightFinish) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("", {call("a", "slow"), call("b", "fast")})));
    // Must stay in the queue: if the loop asked again after the cancel, it would get this reply
    // and the request count would be 2.
    provider->push(Script::stream(reply("never asked")));
    // The fast call cancels the run while the slow one is still working.
    platform::runtime::CancellationToken token;
    auto slow = echo_tool("slow", 40ms);
    // Taken before the tool is moved away; the vector is shared, so it can still be read after the
    // run.
    auto ran = slow->inputs;
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(std::move(slow));
    tools.push_back(std::make_unique<FakeTool>("fast", [token](const nlohmann::json&) {
        token.cancel();
        return quarle_tools::ToolResult::success("ok");
    }));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)).cancel_token(token));
    auto out = h.run(agent, "go");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "Cancelled");
    // FakeTool records its input after its delay, so one entry proves that the slow call got
    // through its 40ms and was not dropped by the cancel.
    EXPECT_EQ(ran->size(), 1u);
    // The cancel takes effect between turns: the batch completes, then no further request is made.
    EXPECT_EQ(provider->requests().size(), 1u);
    auto history = agent->history->get();
    ASSERT_EQ(history.size(), 3u);  // the results were appended before the run ended
    EXPECT_EQ(blocks(history[2]).size(), 2u);
    EXPECT_EQ(h.of<event::ToolEnd>().size(), 2u);
}

// Failures are counted per tool and carried over turns: three failures in the first reply and one
// in the second read as 1, 2, 3 and 4.
TEST(TurnLoop, FailureNotesCountDownAndSuccessResets) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("", {call("1", "flaky"), call("2", "flaky"), call("3", "flaky")})));
    provider->push(Script::stream(reply("", {call("4", "flaky"), call("5", "good")})));
    provider->push(Script::stream(reply("done")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(failing_tool("flaky"));
    tools.push_back(echo_tool("good"));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)));
    auto out = h.run(agent, "go");
    ASSERT_TRUE(out.has_value());
    // The remaining attempts are 3 minus the count, held at 0, so the fourth failure still says 0
    // and not -1. The tool also still runs after the limit; only the note changes.
    const char* remaining[] = {"1 time(s). 2 attempts", "2 time(s). 1 attempts", "3 time(s). 0 attempts",
                               "4 time(s). 0 attempts"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(out->tool_calls[i].result.find(remaining[i]), std::string::npos) << out->tool_calls[i].result;
    }
    EXPECT_FALSE(out->tool_calls[4].is_error);
}

// The tools here merely echo, so the refusal can come from the loop alone. The guard compares
// paths as text: reading "a.txt" opens the way for editing "a.txt" but not "./a.txt", though both
// name the same file.
TEST(TurnLoop, EditGuardWantsAReadOfTheSamePathAsWritten) {
    mivo_testing::TempDir dir;
    // The file has to exist, because the guard lets an edit of a missing file through, as the e3
    // call shows.
    std::ofstream(dir.path() / "a.txt") << "x";
    auto provider = std::make_shared<ScriptedProvider>();
    // All four calls are in one batch, so a Read counts for an Edit that comes later in the same
    // reply.
    provider->push(Script::stream(reply("", {call("r", "Read", {{"file_path", "a.txt"}}),
                                             call("e1", "Edit", {{"file_path", "./a.txt"}}),
                                             call("e2", "Edit", {{"file_path", "a.txt"}}),
                                             call("e3", "Edit", {{"file_path", "new.txt"}})})));
    provider->push(Script::stream(reply("done")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(echo_tool("Read"));
    tools.push_back(echo_tool("Edit"));
    Harness h;
    auto b = builder(provider);
    // Relative paths are looked up here. With the builder's default directory, which does not
    // exist, a.txt would pass for a new file and the "./a.txt" edit would not be refused.
    b.working_dir = dir.path().string();
    auto agent = h.build(std::move(b).tools(std::move(tools)));
    auto out = h.run(agent, "edit");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->tool_calls[1].is_error);
    EXPECT_TRUE(out->tool_calls[1].result.starts_with(
        "You must Read './a.txt' before editing it. Read the file first to understand its current contents."));
    EXPECT_FALSE(out->tool_calls[2].is_error);
    EXPECT_FALSE(out->tool_calls[3].is_error);  // a new file
}

TEST(TurnLoop, RepetitionWarnedOncePerRun) {
    auto provider = std::make_shared<ScriptedProvider>();
    // Each turn repeats the same two calls with the same empty input but fresh ids, such as x0, y0
    // and then x1, y1. The repetition must be seen from names and inputs, since the ids differ.
    for (int i = 0; i < 4; ++i)
        provider->push(Script::stream(reply("", {call("x" + std::to_string(i), "ls"), call("y" + std::to_string(i), "cat")})));
    provider->push(Script::stream(reply("done")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(echo_tool("ls"));
    tools.push_back(echo_tool("cat"));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)));
    auto out = h.run(agent, "go");
    ASSERT_TRUE(out.has_value());
    int warnings = 0;
    // The warning goes to the model as a plain text message, so it is counted in the history and
    // not among the events.
    for (const auto& m : agent->history->get())
        if (m.content.is_text() && m.content.text().starts_with("[system] You are stuck in a repetitive loop.")) ++warnings;
    // Zero would mean that the alternating pair went unnoticed, and more than one that the warning
    // is repeated as the pattern goes on.
    EXPECT_EQ(warnings, 1);
    // The notice is queue only.
    for (const auto& s : h.of<event::Status>()) EXPECT_EQ(s.text.find("Doom loop"), std::string::npos);
}

TEST(TurnLoop, TurnLimitEndsInSuccessAfterTheLastBatch) {
    struct Case {
        std::uint32_t max_turns;
        std::size_t requests;
        StopReason stop;
    };
    // A limit of 0 ends the run before any request, so no reply supplies a stop reason and EndTurn
    // is reported. A limit of 3 allows three tool turns, and the last reply's ToolUse is kept.
    for (const Case& c : {Case{0, 0, StopReason::EndTurn}, Case{3, 3, StopReason::ToolUse}}) {
        SCOPED_TRACE(c.max_turns);
        auto provider = std::make_shared<ScriptedProvider>();
        // More replies than either limit needs, so the run cannot end because the script ran out.
        for (int i = 0; i < 5; ++i) provider->push(Script::stream(reply("", {call("c", "t")})));
        std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
        tools.push_back(echo_tool("t"));
        Harness h;
        auto b = builder(provider);
        b.max_turns = c.max_turns;
        auto agent = h.build(std::move(b).tools(std::move(tools)));
        auto out = h.run(agent, "go");
        ASSERT_TRUE(out.has_value());
        // The count includes the turn that ran into the limit: 0 gives 1, and 3 gives 4.
        EXPECT_EQ(out->turns, c.max_turns + 1);
        EXPECT_EQ(out->stop_reason, c.stop);
        EXPECT_EQ(provider->requests().size(), c.requests);
        // Without any reply the output still holds a valid, empty assistant message, so callers
        // can read its text.
        if (c.max_turns == 0) {
            EXPECT_EQ(out->message.role, Role::Assistant);
            EXPECT_EQ(out->text(), "");
        }
    }
}

// A reply cut by the token limit is followed by a request to go on, at most three times in a row.
// The fourth cut reply ends the run, as a success with MaxTokens.
TEST(TurnLoop, CutRepliesAreContinuedThreeTimesWithoutTheirCutCalls) {
    auto provider = std::make_shared<ScriptedProvider>();
    // The first cut reply ends inside a tool call; the others are plain text.
    provider->push(Script::stream(reply("part", {call("cut", "t", nullptr)}, StopReason::MaxTokens)));
    for (int i = 0; i < 3; ++i) provider->push(Script::stream(reply("more", {}, StopReason::MaxTokens)));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    // The tool is registered, so an empty list of calls means that the cut call was dropped and
    // not that its tool was unknown.
    tools.push_back(echo_tool("t"));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)));
    auto out = h.run(agent, "write");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stop_reason, StopReason::MaxTokens);
    // The first request and three continuations.
    EXPECT_EQ(provider->requests().size(), 4u);
    EXPECT_TRUE(out->tool_calls.empty());
    int continues = 0;
    for (const auto& m : agent->history->get()) {
        if (m.content.is_text() && m.content.text() == "Continue from exactly where you stopped.") ++continues;
        if (!m.content.is_text()) {
            // A tool call kept in the history would have no result to answer it, which model
            // services reject in the next request.
            for (const auto& b : m.content.blocks()) EXPECT_EQ(b.get_if<quarle_types::ToolUseBlock>(), nullptr);
        }
    }
    EXPECT_EQ(continues, 3);
    const auto& second = provider->requests()[1].messages;
    // The prompt, the text kept from the cut reply, and the message asking to continue.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1].get_all_text(), "part");
}

// Three cut replies use up the continuations, and a reply with a tool call must give them back.
// Without the reset, the first "b" reply would be the fourth cut one and end the run at turn 5
// with MaxTokens.
TEST(TurnLoop, ToolReplyResetsTheContinuationCount) {
    auto provider = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < 3; ++i) provider->push(Script::stream(reply("a", {}, StopReason::MaxTokens)));
    provider->push(Script::stream(reply("", {call("c", "t")})));
    for (int i = 0; i < 3; ++i) provider->push(Script::stream(reply("b", {}, StopReason::MaxTokens)));
    provider->push(Script::stream(reply("end")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(echo_tool("t"));
    Harness h;
    auto b = builder(provider);
    // Above the eight turns needed, so the turn limit plays no part in the result.
    b.max_turns = 20;
    auto agent = h.build(std::move(b).tools(std::move(tools)));
    auto out = h.run(agent, "go");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stop_reason, StopReason::EndTurn);
    // 3 cut replies, 1 tool turn, 3 more cut replies and the final one.
    EXPECT_EQ(out->turns, 8u);
}

// Gives the same answer to each event it subscribes to and keeps the contexts it was given, so a
// test can check when it was called and with what.
class ScriptedHook final : public quarle_hooks::Hook {
public:
    ScriptedHook(std::vector<quarle_hooks::HookEvent> events, quarle_hooks::HookAction answer)
        : events_(std::move(events)), answer_(std::move(answer)) {}
    std::vector<quarle_hooks::HookEvent> events() const override { return events_; }
    asio::awaitable<quarle_hooks::HookAction> on_event(quarle_hooks::HookContext c) override {
        // Recorded before answering, so a call whose answer is Block is seen too.
        seen.push_back(c);
        co_return answer_;
    }
    std::vector<quarle_hooks::HookContext> seen;

private:
    std::vector<quarle_hooks::HookEvent> events_;
    quarle_hooks::HookAction answer_;
};

// Follows three calls through policy and hooks. `m` goes from 1 to 2 and runs, `blocked` is
// stopped by the hook, and `z` goes from 3 to 4 and is refused by the policy on its second check.
// A separate run shows that a Block after a reply is an error for the whole run.
TEST(TurnLoop, HooksBlockChangeInputAndTick) {
    using quarle_hooks::HookEvent;
    namespace action = quarle_hooks::action;
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("", {call("m", "edit_me", {{"v", 1}}), call("b", "blocked")})));
    provider->push(Script::stream(reply("", {call("z", "edit_me", {{"v", 3}})})));
    provider->push(Script::stream(reply("stop here")));

    struct ByName final : quarle_hooks::Hook {
        std::vector<HookEvent> events() const override { return {HookEvent::BeforeToolCall}; }
        asio::awaitable<quarle_hooks::HookAction> on_event(quarle_hooks::HookContext c) override {
            // Tested by name first, because this call's input is an empty object with no "v" to
            // add to.
            if (*c.tool_name == "blocked") co_return action::Block{"policy"};
            co_return action::ModifyInput{{{"v", (*c.tool_input)["v"].get<int>() + 1}}};
        }
    };
    // Answers Block on purpose, to show that the answer to an interval event does not stop the
    // run.
    auto interval = std::make_shared<ScriptedHook>(std::vector{HookEvent::TurnInterval}, action::Block{"ignored"});
    auto after = std::make_shared<ScriptedHook>(std::vector{HookEvent::AfterModelReply}, action::Continue{});
    auto edit = std::make_unique<FakeTool>("edit_me", [](const nlohmann::json& in) {
        return quarle_tools::ToolResult::success(in.dump());
    });
    auto inputs = edit->inputs;
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(std::move(edit));
    tools.push_back(echo_tool("blocked"));
    // The changed input is checked again: 4 is refused.
    struct DenyFour final : quarle_tools::PermissionPolicy {
        asio::awaitable<quarle_tools::PermissionDecision> check(const quarle_tools::PermissionRequest& r) override {
            seen.push_back(r.tool_input);
            // contains() has to come first: the input is const and may lack the key, and
            // nlohmann's const operator[] requires that the key exists.
            if (r.tool_input.contains("v") && r.tool_input["v"] == 4)
                co_return quarle_tools::PermissionDecision::deny("changed input");
            co_return quarle_tools::PermissionDecision::allow();
        }
        std::vector<nlohmann::json> seen;
    };
    auto policy = std::make_shared<DenyFour>();
    Harness h;
    auto b = builder(provider);
    b.policy = policy;
    b.hooks = {std::make_shared<ByName>(), interval, after};
    // The run has three turns, so an interval of 2 fires once, at turn 2.
    b.hook_interval = 2;
    auto agent = h.build(std::move(b).tools(std::move(tools)));
    auto out = h.run(agent, "go");
    ASSERT_TRUE(out.has_value());

    // One entry, from `m`. Neither the blocked call nor the refused `z` reached its tool.
    ASSERT_EQ(inputs->size(), 1u);
    EXPECT_EQ((*inputs)[0], nlohmann::json({{"v", 2}}));  // the tool ran with the hook's input
    EXPECT_EQ(out->tool_calls[0].input, nlohmann::json({{"v", 1}}));  // records show the call's
    EXPECT_TRUE(out->tool_calls[2].result.starts_with("Permission denied: changed input"));
    // The three calls as the model wrote them plus the two changed inputs. `blocked` is among them
    // although its hook stops it.
    EXPECT_EQ(policy->seen.size(), 5u);  // m, m changed, blocked, z, z changed
    EXPECT_TRUE(out->tool_calls[1].result.starts_with("Blocked by hook: policy"));
    ASSERT_EQ(interval->seen.size(), 1u);  // turn 2 only; its Block changes nothing
    EXPECT_EQ(interval->seen[0].turn, 2u);
    ASSERT_EQ(after->seen.size(), 3u);
    // The hook runs once the reply is in the history: the prompt and the reply make 2.
    EXPECT_EQ(after->seen[0].message_count, 2u);  // the reply included
    EXPECT_FALSE(after->seen[0].tool_name.has_value());

    // A Block after a reply ends the run.
    auto p2 = std::make_shared<ScriptedProvider>();
    p2->push(Script::stream(reply("hi")));
    auto b2 = builder(p2);
    b2.hooks = {std::make_shared<ScriptedHook>(std::vector{HookEvent::AfterModelReply}, action::Block{"enough"})};
    Harness h2;
    auto blocked = h2.run(h2.build(std::move(b2)), "go");
    ASSERT_FALSE(blocked.has_value());
    // The hook's refusal is reported as a provider error, so its kind does not tell the two apart;
    // the text does.
    EXPECT_EQ(blocked.error().display(), "Provider error: Blocked by hook: enough");
    EXPECT_TRUE(std::holds_alternative<event::Error>(h2.emitted.back()));
}

TEST(TurnLoop, TodoReminderFromTheThirdTurn) {
    quarle_tools::todo_write::set_todos_for_test(
        "todo-session", {{"a", "", quarle_tools::todo_write::TodoStatus::Pending},
                         {"b", "", quarle_tools::todo_write::TodoStatus::InProgress},
                         {"c", "", quarle_tools::todo_write::TodoStatus::Completed}});
    auto provider = std::make_shared<ScriptedProvider>();
    // Two tool turns are needed to reach a third request, the first that carries the reminder.
    for (int i = 0; i < 2; ++i) provider->push(Script::stream(reply("", {call("c", "t")})));
    provider->push(Script::stream(reply("done")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(echo_tool("t"));
    Harness h;
    auto b = builder(provider);
    b.system_prompt = "sys";
    b.session_id = "todo-session";
    auto agent = h.build(std::move(b).tools(std::move(tools)));
    ASSERT_TRUE(h.run(agent, "go").has_value());
    // The list lives outside the agent, keyed by session, so it is emptied to leave nothing for
    // other tests in the process.
    quarle_tools::todo_write::set_todos_for_test("todo-session", {});
    ASSERT_EQ(provider->requests().size(), 3u);
    EXPECT_EQ(provider->requests()[1].system, "sys");
    // Pending and in-progress items count as incomplete and the completed one does not: 2 of 3.
    // The reminder follows the configured prompt and does not replace it.
    EXPECT_EQ(provider->requests()[2].system,
              "sys\n\n[system reminder: You have 2 incomplete tasks in your TodoWrite list. Make sure to complete all "
              "tasks before ending your response. Use tools to make progress on each task.]");
}

// A call of a tool the agent was not given is answered in the policy's words when it has some.
TEST(TurnLoop, TheUnknownToolAnswerIsThePolicysWhenItHasOne) {
    auto provider = std::make_shared<ScriptedProvider>();
    // The agent is given no tools, so both names are unknown to it; the policy has words for the
    // first one alone.
    provider->push(Script::stream(reply("", {call("a", "left_out"), call("b", "missing")})));
    provider->push(Script::stream(reply("ok")));
    struct NamesLeftOut final : quarle_tools::PermissionPolicy {
        asio::awaitable<quarle_tools::PermissionDecision> check(const quarle_tools::PermissionRequest&) override {
            co_return quarle_tools::PermissionDecision::allow();
        }
        // An empty optional makes the loop fall back to its own "Unknown tool" text.
        std::optional<std::string> unknown_tool(std::string_view name) const override {
            if (name == "left_out") return "left_out is not offered in Plan mode.";
            return std::nullopt;
        }
    };
    Harness h;
    auto agent = h.build(builder(provider).permission_policy(std::make_shared<NamesLeftOut>()));
    auto out = h.run(agent, "go");
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->tool_calls.size(), 2u);
    // The blank line after the policy's words starts the failure note, so this answer counts as a
    // failed call like the stock one.
    EXPECT_TRUE(out->tool_calls[0].result.starts_with("left_out is not offered in Plan mode.\n\n")) << out->tool_calls[0].result;
    EXPECT_TRUE(out->tool_calls[1].result.starts_with("Unknown tool: missing\n\n")) << out->tool_calls[1].result;
}

// A call whose arguments are not one JSON object runs nothing and is not put to the policy;
// the model is told what was wrong with them, in the result of that call.
TEST(TurnLoop, ACallWhoseArgumentsAreNoJsonObjectRunsNothingAndSaysSo) {
    struct Case {
        const char* name;
        std::string arguments;
        const char* said;
    };
    // The first two do not parse; "[1] x" starts with a valid array, so the parser must insist on
    // reaching the end of the text. "42" is valid JSON of the wrong type and gets the other
    // wording.
    const Case cases[] = {
        {"cut off", R"({"command": "ls)", "The arguments of this call were not valid JSON, so it did not run."},
        {"a word after an array", "[1] x", "The arguments of this call were not valid JSON, so it did not run."},
        {"a number", "42", "The arguments of this call were not a JSON object, so it did not run."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<ScriptedProvider>();
        // Written out event by event, because reply() dumps a JSON value and so could not produce
        // broken arguments.
        provider->push(Script::stream({ev::MessageStart{"msg", "model"},
                                       ev::ContentBlockStart{0, std::string("c1"), std::string("run_command"), "tool_use"},
                                       ev::InputJsonDelta{0, c.arguments}, ev::ContentBlockStop{0},
                                       ev::MessageDelta{StopReason::ToolUse, usage(10, 5)}, ev::MessageStop{}}));
        provider->push(Script::stream(reply("ok")));
        struct Counting final : quarle_tools::PermissionPolicy {
            int asked = 0;
            asio::awaitable<quarle_tools::PermissionDecision> check(const quarle_tools::PermissionRequest&) override {
                ++asked;
                co_return quarle_tools::PermissionDecision::allow();
            }
        };
        auto policy = std::make_shared<Counting>();
        auto tool = echo_tool("run_command");
        // Kept before the lambda below moves the tool out, after which `tool` is null.
        auto inputs = tool->inputs;
        Harness h;
        auto agent = h.build(builder(provider).permission_policy(policy).tools([&] {
            std::vector<std::unique_ptr<quarle_tools::Tool>> t;
            t.push_back(std::move(tool));
            return t;
        }()));
        ::testing::internal::CaptureStderr();
        // Stderr is captured around the run and the text discarded, so what the run logs about bad
        // arguments does not clutter the test output.
        auto out = h.run(agent, "list the files");
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(out.has_value()) << out.error().display();
        EXPECT_TRUE(inputs->empty());
        EXPECT_EQ(policy->asked, 0);
        // Bad arguments do not end the run: the error goes back as the call's result, and the
        // model is asked again.
        ASSERT_EQ(provider->requests().size(), 2u);
        const ToolResultBlock& result = result_at(provider->requests()[1].messages[2], 0);
        EXPECT_EQ(result.is_error, true);
        EXPECT_TRUE(result.content.text().starts_with(std::string(c.said) +
                                                      " Call run_command again with its arguments as one JSON object."))
            << result.content.text();
        auto ends = h.of<event::ToolEnd>();
        // Listeners get an end event for the call even though no tool ran, with the same text the
        // model is told.
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_TRUE(ends[0].is_error);
        EXPECT_TRUE(ends[0].result.starts_with(c.said)) << ends[0].result;
    }
}

}  // namespace
}  // namespace quarle_agent::testing

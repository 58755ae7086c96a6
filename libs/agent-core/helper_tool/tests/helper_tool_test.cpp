/*
 * Runs the helper tool against scripted model replies and checks the text, metadata and events
 * that come out. A tool test typically queues providers, sets the limits, builds the tool from
 * them, runs a call to its end on the fixture's own io_context and then drains the event queue.
 * Limits are set before the tool is built, while the started counter and the depth are set on the
 * built tool. The last test needs no tool: it feeds recorded steps straight to the functions that
 * write the wrap-up prompt and the fallback summary.
 */
#include "agent_core/helper_tool/helper_tool.hpp"

#include <gtest/gtest.h>

#include "../../../quarle-agent/tests/loop_fixture.hpp"

namespace agent_core::helper_tool {
namespace {

namespace qt = quarle_agent::testing;
namespace events = agent_types::events;
using nlohmann::json;
using agent_types::AgentEvent;

// Each helper (and each wrap-up) takes the next scripted provider.
struct Providers {
    std::mutex mutex;
    std::deque<std::shared_ptr<qt::ScriptedProvider>> queue;
    void add(std::vector<qt::Script> scripts) {
        auto p = std::make_shared<qt::ScriptedProvider>();
        for (auto& s : scripts) p->push(std::move(s));
        std::lock_guard lock(mutex);
        queue.push_back(std::move(p));
    }
    // Hands out providers in the order they were added, so the first to ask gets the first script.
    // With the queue empty the caller gets a provider without scripts, not a null pointer.
    std::shared_ptr<quarle_types::Provider> next() {
        std::lock_guard lock(mutex);
        if (queue.empty()) return std::make_shared<qt::ScriptedProvider>();
        auto p = queue.front();
        queue.pop_front();
        return p;
    }
};

struct Fixture : ::testing::Test {
    boost::asio::io_context io;
    // Nothing reads this queue while a call runs; drained() empties it afterwards, so it needs
    // room for every event of the call.
    engine::EventSender events{1000};
    platform::runtime::CancellationToken cancel;
    std::shared_ptr<Providers> providers = std::make_shared<Providers>();
    std::shared_ptr<HelperCancels> cancels = std::make_shared<HelperCancels>();
    HelperCaps caps;

    // Uses the `caps` as they are at this moment. The spaces around the model name must be gone by
    // the time it reaches an event: the spawned event is expected to say `model-x`.
    HelperTool tool() {
        auto make_provider = [p = providers] { return p->next(); };
        auto make_tools = [] {
            std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
            tools.push_back(qt::echo_tool("grep"));
            tools.push_back(qt::echo_tool("write_file"));  // never offered to a helper
            return tools;
        };
        // The lookup returns `call-1` for any input, which is the tool_call_id the spawned events
        // must carry.
        return HelperTool::make(make_provider, make_tools, " model-x ", caps, run_id, events, cancel, nullptr,
                                [](const json&) { return std::optional<std::string>("call-1"); }, cancels);
    }
    quarle_tools::ToolResult call(HelperTool& t, json input) {
        std::optional<quarle_tools::ToolResult> got;
        // The captures live in the lambda object, not in the coroutine frame, so `task` has to
        // stay alive until io.run() has finished the coroutine.
        auto task = [&t, input = std::move(input)]() -> boost::asio::awaitable<quarle_tools::ToolResult> {
            quarle_tools::ToolContext context;
            context.working_dir = "/work/p";
            co_return co_await t.execute(input, context);
        };
        boost::asio::co_spawn(io, task(), [&](std::exception_ptr error, quarle_tools::ToolResult r) {
            // Rethrown here, an exception leaves io.run() and surfaces in the test that made the
            // call.
            if (error) std::rethrow_exception(error);
            got = std::move(r);
        });
        io.run();
        // A context that ran out of work stays stopped; without the restart, a second call in the
        // same test would run nothing and return `no result`.
        io.restart();
        return got.value_or(quarle_tools::ToolResult::error("no result"));
    }
    std::vector<AgentEvent> drained() {
        std::vector<AgentEvent> out;
        while (true) {
            auto e = events.try_receive();
            if (!e) {
                // Having nothing left to receive comes back as an error, which is the normal end
                // of this loop.
                e.ignore();
                break;
            }
            out.push_back(std::move(*e));
        }
        return out;
    }
    platform::crypto::Uuid run_id = platform::crypto::Uuid::v4();
};

quarle_types::Usage used(std::uint64_t in, std::uint64_t out, std::optional<double> cost = std::nullopt) {
    auto u = qt::usage(in, out);
    u.cost = cost;
    return u;
}

TEST_F(Fixture, RefusalsStartNothing) {
    struct Case {
        json input;
        std::string want;
    };
    // The wanted texts are compared exactly. ` Build ` comes back as `build`, so the kind is
    // trimmed and lowercased before it is looked up, and `type` is read as another name for
    // `subagent_type`.
    const Case cases[] = {
        {nullptr, "The call arrived with no readable arguments. Call `agent` again with a JSON object holding "
                  "`description` and `prompt`."},
        {{{"prompt", 5}}, "Invalid input: invalid type: integer `5`, expected a string"},
        {{{"prompt", "q"}, {"subagent_type", " Build "}},
         "unknown subagent_type `build`; a sub agent is `explore` or `plan` (read-only)."},
        {{{"prompt", "q"}, {"type", "general"}},
         "a `general` sub agent is not available in this run; use `explore` or `plan` (read-only), or do that work "
         "yourself."},
        {json::object(), "must provide a `prompt` (or, for `delegate`, a `goal` or `tasks`)"},
        {{{"tasks", json::array()}}, "tasks array is empty"},
        {{{"tasks", {{{"goal", "  "}}}}}, "every task needs a non-empty prompt"},
    };
    auto t = tool();
    for (const auto& c : cases) {
        auto r = call(t, c.input);
        EXPECT_TRUE(r.is_error) << c.input;
        EXPECT_EQ(r.content, c.want) << c.input;
        EXPECT_FALSE(r.metadata.has_value());
    }
    // A refusal has to come before any event is sent and before the run's allowance is touched, so
    // seven refused calls leave the counter at 0.
    EXPECT_TRUE(drained().empty());
    EXPECT_EQ(t.inner()->started.load(), 0u);
    // The same valid prompt that would start a helper at depth 0 is refused at depth 1.
    t.inner()->depth = 1;
    EXPECT_EQ(call(t, {{"prompt", "q"}}).content, "Helpers cannot start helpers.");
}

TEST_F(Fixture, HelpersAnswerFailAndReportTheirStepsAndCost) {
    // The first helper greps once, then answers; the second fails at its provider.
    providers->add({qt::Script::stream(qt::reply("", {qt::call("t1", "grep", {{"pattern", "main"}})}, std::nullopt, used(10, 5))),
                    qt::Script::stream(qt::reply("  Found it at a.cpp:3  ", {}, std::nullopt, used(20, 5)))});
    providers->add({qt::Script::fail(quarle_types::QuarleError::authentication("offline"))});
    auto t = tool();
    auto r = call(t, {{"tasks", {{{"goal", "where is main"}}, {{"goal", "what is x"}, {"context", "ctx"}}}}});
    EXPECT_FALSE(r.is_error);
    // One failure out of two does not make the call an error; the failure is counted here and
    // described under its helper's heading.
    EXPECT_EQ(r.metadata, (json{{"failures", 1}, {"helpers", 2}, {"skipped", 0}}));
    EXPECT_TRUE(r.content.starts_with("\u2500\u2500 Helper 1/2: where is main\nFound it at a.cpp:3\n\n\u2500\u2500 Helper 2/2: what is x\n   FAILED: The helper failed: "))
        << r.content;

    int spawned = 0, running = 0, done = 0, completes = 0;
    std::uint64_t tokens = 0;
    for (const auto& e : drained()) {
        if (auto* s = e.get_if<events::SubagentSpawned>()) {
            ++spawned;
            EXPECT_EQ(s->model, "model-x");
            EXPECT_EQ(s->tool_call_id, "call-1");
        }
        // The single grep call gives two step events: one `running` and one with its final status.
        if (auto* s = e.get_if<events::SubagentStep>()) (s->status == "running" ? running : done)++;
        // The first reply adds 10 + 5 and the second 20 + 5, which makes 40; the helper that
        // failed must add nothing.
        if (auto* c = e.get_if<events::CostUpdate>()) tokens += c->tokens_prompt + c->tokens_completion;
        if (e.get_if<events::SubagentComplete>()) ++completes;
    }
    EXPECT_EQ(spawned, 2);
    EXPECT_EQ(running, 1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(completes, 2);
    EXPECT_EQ(tokens, 40u);  // both replies of the first helper, once each
}

TEST_F(Fixture, EveryHelperFailingFailsTheCall) {
    providers->add({qt::Script::fail(quarle_types::QuarleError::authentication("offline"))});
    providers->add({qt::Script::fail(quarle_types::QuarleError::authentication("offline"))});
    auto t = tool();
    auto r = call(t, {{"tasks", {{{"goal", "a"}}, {{"goal", "b"}}}}});
    // With no helper left that answered, the whole call turns into an error, though the metadata
    // has the same shape as for a partial failure.
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.metadata, (json{{"failures", 2}, {"helpers", 2}, {"skipped", 0}}));
}

TEST_F(Fixture, ThePerRunAllowanceIsSharedAndNeverPassed) {
    caps.per_run = 6;
    auto t = tool();
    // Four of six are already used, so two of the five tasks start and three are skipped. That is
    // why two providers are enough.
    t.inner()->started = 4;
    for (int i = 0; i < 2; ++i) providers->add({qt::Script::stream(qt::reply("ok"))});
    json tasks = json::array();
    for (int i = 0; i < 5; ++i) tasks.push_back({{"goal", "g" + std::to_string(i)}});
    auto r = call(t, {{"tasks", tasks}});
    EXPECT_EQ(r.metadata, (json{{"failures", 0}, {"helpers", 2}, {"skipped", 3}}));
    EXPECT_TRUE(r.content.ends_with(
        "helper limit reached: 3 task(s) were not started (at most 6 helpers per run). Do those yourself.\n"));
    // The tool under its other name shares the counter, which now stands at 6, so this call is
    // refused outright.
    auto delegate = t.named("delegate");
    auto refused = call(delegate, {{"goal", "more"}});
    EXPECT_EQ(refused.content,
              "helper limit reached: this run already started 6 helpers, the most it may. Do the rest of the work "
              "yourself with grep and read_file.");
}

// The tool's description tells the model this run's own limits.
TEST_F(Fixture, TheDescriptionSaysTheRunsOwnLimits) {
    struct Case {
        std::uint32_t parallel, per_run;
        std::string said;
    };
    // The smaller number wins for the parallel limit: 3 at a time with 2 per run is described as 2
    // at a time.
    for (const Case& c : {Case{3, 6, "up to 3 at a time, 6 per run"}, Case{3, 2, "up to 2 at a time, 2 per run"},
                          Case{1, 4, "up to 1 at a time, 4 per run"}}) {
        SCOPED_TRACE(c.said);
        caps.parallel = c.parallel;
        caps.per_run = c.per_run;
        EXPECT_NE(tool().description().find(c.said), std::string::npos) << tool().description();
    }
}

TEST_F(Fixture, AHelperThatRanOutOfTurnsIsWrappedUpOrSummarised) {
    caps.max_turns = 1;
    // Out of turns after one tool call; the wrap-up answers nothing: the fallback summary.
    providers->add({qt::Script::stream(qt::reply("", {qt::call("t1", "grep", {{"pattern", "x"}})})),
                    qt::Script::stream(qt::reply("ignored"))});
    // The wrap-up takes its own provider from the queue. A reply of spaces counts as no answer.
    providers->add({qt::Script::stream(qt::reply("   "))});
    auto t = tool();
    auto r = call(t, {{"prompt", "find x"}, {"description", "Find x"}});
    // Running out of turns is a note in the text, not a failure of the call.
    EXPECT_FALSE(r.is_error);
    EXPECT_NE(r.content.find("   NOTE: the helper ran out of steps"), std::string::npos) << r.content;
    EXPECT_NE(r.content.find("The helper ran out of steps. This is what it looked at"), std::string::npos);
    EXPECT_NE(r.content.find("1. grep x"), std::string::npos);
}

TEST_F(Fixture, AStoppedHelperEndsOnceAndSaysSo) {
    caps.parallel = 1;
    auto t = tool();
    cancel.cancel();  // the parent's stop reaches every helper
    auto r = call(t, {{"prompt", "q"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.content.find("   FAILED: The helper was stopped before it started."), std::string::npos);
    int completes = 0;
    for (const auto& e : drained())
        if (auto* c = e.get_if<events::SubagentComplete>()) {
            ++completes;
            EXPECT_EQ(c->reason, "stopped");
            // The helper was stopped before it asked the model anything, so there is no token
            // count to report, not even zero.
            EXPECT_FALSE(c->tokens_used.has_value());
        }
    EXPECT_EQ(completes, 1);
}

TEST(HelperWrapUp, PromptKeepsTheLatestStepsThatFit) {
    Steps steps;
    // Forty results of 1000 characters are too much for the prompt. The oldest steps are dropped,
    // yet the kept ones hold their original numbers, so the last is still `[40]`. Only that last
    // record is marked as an error.
    for (int i = 0; i < 40; ++i) steps.records.push_back(StepRecord{"read_file", "f", std::string(1000, 'x'), i == 39});
    steps.total = 40;
    const auto prompt = wrap_up_prompt("q", steps, "WRITE");
    EXPECT_TRUE(prompt.starts_with("Question: q\n\nWhat you looked at so far"));
    EXPECT_TRUE(prompt.ends_with("WRITE"));
    EXPECT_NE(prompt.find("[40] read_file f (error)\n"), std::string::npos);
    EXPECT_EQ(prompt.find("[1] read_file"), std::string::npos);

    Steps many;
    for (int i = 0; i < 60; ++i) many.records.push_back(StepRecord{"grep", "p", "r", false});
    // The total may exceed the records kept. The summary lists 24 steps and counts the rest from
    // the total: 70 - 24 = 46, not 60 - 24.
    many.total = 70;
    const auto summary = fallback_summary(many, false);
    EXPECT_TRUE(summary.starts_with("The helper ended without writing an answer."));
    EXPECT_NE(summary.find("\n24. grep p\n"), std::string::npos);
    EXPECT_EQ(summary.find("\n25. grep"), std::string::npos);
    EXPECT_TRUE(summary.ends_with("\n\u2026 and 46 more tool call(s) not listed.\n"));
}

}  // namespace
}  // namespace agent_core::helper_tool

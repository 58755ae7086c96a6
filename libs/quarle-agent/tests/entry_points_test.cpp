// Building an agent, the two entry points, the routing of events and the attached listeners.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace quarle_agent::testing {
namespace {

using quarle_types::ContentBlock;
using quarle_types::Role;

// Reads a streamed run to its end (or stops after `stop_after` events and drops the stream).
struct StreamReader {
    // Kept in order of arrival, so tests can check the sequence and treat the last entry as the
    // end of the run.
    std::vector<AgentEvent> events;
    // Set only when the stream itself ends. A reader that stops early through `stop_after` leaves
    // it false.
    bool closed = false;

    // Spawns a detached coroutine that runs on this object's members, so the reader must outlive
    // the work on `io`. Results are ready to check only after `io.run()` has returned.
    void read(asio::io_context& io, AgentStream stream, std::optional<std::size_t> stop_after = std::nullopt) {
        asio::co_spawn(io, loop(std::move(stream), stop_after), asio::detached);
    }

private:
    // Takes the stream by value so that the coroutine frame owns it, and finishing the coroutine
    // destroys the receiving end.
    asio::awaitable<void> loop(AgentStream stream, std::optional<std::size_t> stop_after) {
        for (;;) {
            auto e = co_await stream.receive();
            if (!e.has_value()) {
                closed = true;
                co_return;
            }
            events.push_back(std::move(e).value());
            // The check comes after the push, so a limit of 1 keeps one event and then stops. A
            // limit of 0 would still take one.
            if (stop_after && events.size() >= *stop_after) co_return;  // drops the stream
        }
    }
};

// Covers values that `build` replaces (a zero interval, blank instructions, a null policy) as well
// as the defaults of untouched settings.
TEST(AgentBuilder, DefaultsAndSetters) {
    auto missing = AgentBuilder{}.build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Configuration error: Provider is required");

    auto provider = std::make_shared<ScriptedProvider>();
    int first = 0, second = 0;
    AgentBuilder b;
    b.provider = provider;
    // Zero does not survive as zero: the built agent holds 4294967295, the largest 32-bit unsigned
    // value.
    b.hook_interval = 0;
    auto built = std::move(b)
                     .compact_instructions(" \n\t ")
                     .on_event([&](const AgentEvent&) { ++first; })
                     .on_event([&](const AgentEvent&) { ++second; })
                     .permission_policy(nullptr)
                     .build();
    ASSERT_TRUE(built.has_value());
    auto agent = std::move(built).value();
    EXPECT_EQ(agent->hook_interval, 4294967295u);
    // Instructions made only of whitespace count as not given.
    EXPECT_FALSE(agent->compact_instructions.has_value());
    EXPECT_NE(agent->permission_policy, nullptr);  // allow-all
    EXPECT_EQ(agent->max_turns, 10u);
    EXPECT_EQ(agent->max_tokens, 16384u);
    EXPECT_EQ(agent->tool_result_budget, 50000u);
    EXPECT_EQ(agent->max_tool_result_chars, 20000u);
    EXPECT_TRUE(agent->auto_compact);
    EXPECT_FALSE(agent->working_dir.empty());
    // `on_event` replaces the callback instead of adding one, so a single emit reaches the second
    // lambda and leaves `first` at 0.
    agent->emit(event::Status{"x"});
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    AgentBuilder c;
    c.provider = provider;
    auto kept = std::move(c).compact_instructions("  keep API notes ").build();
    ASSERT_TRUE(kept.has_value());
    // The blank test does not trim what is kept: the leading and trailing spaces are still there.
    EXPECT_EQ((*kept)->compact_instructions, "  keep API notes ");
}

TEST(AgentOutput, TextOfTheFinalMessage) {
    AgentOutput out;
    // The tool call comes first and two text blocks follow. `text()` skips the call and returns
    // the first text block alone, so the result is "answer" and not "answermore".
    out.message = Message::with_blocks(Role::Assistant, {ToolUseBlock{"i", "t", {}}, ContentBlock::text("answer"),
                                                         ContentBlock::text("more")});
    EXPECT_EQ(out.text(), "answer");
    // With no text block to find, the result is an empty string, not an error.
    out.message = Message::with_blocks(Role::Assistant, {ToolUseBlock{"i", "t", {}}});
    EXPECT_EQ(out.text(), "");
    out.message = Message::user("plain");
    EXPECT_EQ(out.text(), "plain");
}

// A plain run has no stream reader. If its deltas had to wait for room in a bounded queue, a reply
// this long would never finish.
TEST(Run, LongReplyNeverWaitsOnAnUnreadQueue) {
    std::vector<StreamEvent> events{ev::MessageStart{"m", "x"}, ev::ContentBlockStart{0, {}, {}, "text"}};
    for (int i = 0; i < 3000; ++i) events.push_back(ev::TextDelta{0, "x"});
    events.push_back(ev::ContentBlockStop{0});
    events.push_back(ev::MessageDelta{StopReason::EndTurn, usage(1, 3000)});
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(std::move(events)));
    Harness h;
    auto out = h.run(h.build(builder(provider)), "go");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text().size(), 3000u);
    EXPECT_EQ(h.of<event::TextDelta>().size(), 3000u);
    // In a plain run the listeners do get the final Complete. The streamed runs below differ:
    // there it goes to the queue alone.
    EXPECT_TRUE(std::holds_alternative<event::Complete>(h.emitted.back()));
}

TEST(RunStream, EndsWithCompleteOrErrorThenCloses) {
    // Both outcomes share the same checks: one terminal event comes last, and then the stream
    // closes.
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        auto provider = std::make_shared<ScriptedProvider>();
        provider->push(fails ? Script::fail(QuarleError::provider_status(400, "bad")) : Script::stream(reply("hi")));
        Harness h;
        auto agent = h.build(builder(provider));
        StreamReader reader;
        reader.read(h.io, Agent::run_stream(agent, "go", h.io.get_executor()));
        h.io.run();
        ASSERT_TRUE(reader.closed);
        ASSERT_FALSE(reader.events.empty());
        const AgentEvent& last = reader.events.back();
        if (fails) {
            ASSERT_TRUE(std::holds_alternative<event::Error>(last));
            EXPECT_EQ(std::get<event::Error>(last).text, "Provider error 400: bad");
        } else {
            ASSERT_TRUE(std::holds_alternative<event::Complete>(last));
            EXPECT_EQ(std::get<event::Complete>(last).output.text(), "hi");
            // The queue sees the queue-only events; emit does not see the final one.
            std::vector<std::size_t> kinds;
            for (const auto& e : reader.events) kinds.push_back(e.index());
            // The numbers are positions in the AgentEvent variant: 0 is TextDelta, 8 RequestStart,
            // 9 StreamStart and 22 Complete. Inserting or reordering alternatives shifts them, and
            // the lists in the Emit test must change too.
            EXPECT_EQ(kinds, (std::vector<std::size_t>{6, 8, 9, 0, 15, 7, 22}));
            // The history was empty, so the first request carries just the user message "go".
            EXPECT_EQ(std::get<event::RequestStart>(reader.events[1]).message_count, 1u);
            EXPECT_EQ(std::get<event::StreamStart>(reader.events[2]).model, "claude-sonnet-4-6");
        }
        // The terminal event is kept from the emit listeners whether the run succeeds or fails.
        for (const auto& e : h.emitted) {
            EXPECT_FALSE(std::holds_alternative<event::Complete>(e));
            EXPECT_FALSE(std::holds_alternative<event::Error>(e));
        }
    }
}

// Scripts three failures of different kinds before a good reply: a rate limit, an error event
// inside the stream, and a stream that goes quiet.
TEST(RunStream, RetryNoticesDifferBetweenQueueAndEmit) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::fail(QuarleError::rate_limited()));
    provider->push(Script::stream({ev::Error{"HTTP 502: bad gateway"}}));
    provider->push(Script::stream({ev::MessageStart{"m", "x"}}, /*stall=*/true));
    provider->push(Script::stream(reply("ok")));
    Harness h;
    auto b = builder(provider);
    // The stalled stream ends only through the silence limit, so a short one keeps the test quick.
    b.settings.silence_limit = 100ms;
    auto agent = h.build(std::move(b));
    StreamReader reader;
    reader.read(h.io, Agent::run_stream(agent, "go", h.io.get_executor()));
    h.io.run();
    std::vector<std::string> queued;
    for (const auto& e : reader.events)
        if (const auto* s = std::get_if<event::Status>(&e)) queued.push_back(s->text);
    // Rate limits and busy failures have separate counters. The rate limit is 1 of 5; the 502 and
    // the stall then share the other counter, giving 1 of 3 and 2 of 3.
    EXPECT_EQ(queued, (std::vector<std::string>{"Rate limited. Retrying in 0.0s... (1/5)",
                                                "Provider busy. Retrying in 0.0s... (1/3)",
                                                "Provider busy. Retrying in 0.0s... (2/3)"}));
    std::vector<std::string> emitted;
    for (const auto& s : h.of<event::Status>()) emitted.push_back(s.text);
    // Emit listeners hear of the rate limit alone, in a shorter wording, and get no status for the
    // two busy retries.
    EXPECT_EQ(emitted, (std::vector<std::string>{"Retrying in 0.0s (1/5)"}));
}

TEST(RunStream, DroppedReaderDoesNotStopTheRun) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("", {call("c", "t")})));
    provider->push(Script::stream(reply("finished")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(echo_tool("t"));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)));
    StreamReader reader;
    // The limit of 1 makes the reader drop the stream after the first event, while the run still
    // has a tool call and a second request ahead.
    reader.read(h.io, Agent::run_stream(agent, "go", h.io.get_executor()), 1);
    h.io.run();
    EXPECT_EQ(reader.events.size(), 1u);
    EXPECT_EQ(provider->requests().size(), 2u);
    auto history = agent->history->get();
    // The four messages are the prompt, the assistant's tool call, the tool result and the final
    // reply, so the run went on to its end without a reader.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history.back().get_all_text(), "finished");
}

// A reader that starts late: the run fills the queue and then waits for room on every delta.
TEST(RunStream, DeltasPastAFullQueueArriveOnceAndInOrder) {
    // Derived from the queue's capacity, so the deltas overflow it even if that constant changes.
    constexpr int kDeltas = 3 * static_cast<int>(AgentStream::kEventCapacity);
    // Both blocks are open at once, which lets text and thinking deltas alternate within one
    // reply.
    std::vector<StreamEvent> events{ev::MessageStart{"m", "x"}, ev::ContentBlockStart{0, {}, {}, "text"},
                                    ev::ContentBlockStart{1, {}, {}, "thinking"}};
    for (int i = 0; i < kDeltas; ++i) {
        // Every fifth delta is thinking, so the sequence starts "t0 1 2 3 4 t5 6". The numbering
        // makes a lost, repeated or swapped delta visible.
        if (i % 5 == 0) {
            events.push_back(ev::ThinkingDelta{1, "t" + std::to_string(i) + " "});
        } else {
            events.push_back(ev::TextDelta{0, std::to_string(i) + " "});
        }
    }
    events.push_back(ev::ContentBlockStop{0});
    events.push_back(ev::MessageDelta{StopReason::EndTurn, usage(1, 2)});
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(std::move(events)));
    Harness h;
    auto agent = h.build(builder(provider));
    auto stream = Agent::run_stream(agent, "go", h.io.get_executor());
    StreamReader reader;
    // The stream stays in the local variable until the timer fires, which gives the run time to
    // fill the queue before anything is received.
    asio::steady_timer late(h.io, 50ms);
    late.async_wait([&](boost::system::error_code) { reader.read(h.io, std::move(stream)); });
    h.io.run();

    // `all` expects both kinds in order, while `text` leaves out the thinking parts, because the
    // final output holds text only.
    std::string all, text;
    for (int i = 0; i < kDeltas; ++i) {
        all += (i % 5 == 0 ? "t" : "") + std::to_string(i) + " ";
        if (i % 5 != 0) text += std::to_string(i) + " ";
    }
    // Joins both kinds in one string, so the comparison also covers their order relative to each
    // other.
    auto deltas = [](const std::vector<AgentEvent>& list) {
        std::string out;
        for (const auto& e : list) {
            if (const auto* t = std::get_if<event::TextDelta>(&e)) out += t->text;
            if (const auto* t = std::get_if<event::ThinkingDelta>(&e)) out += t->text;
        }
        return out;
    };
    EXPECT_EQ(deltas(reader.events), all);
    EXPECT_EQ(deltas(h.emitted), all);
    ASSERT_TRUE(reader.closed);
    ASSERT_TRUE(std::holds_alternative<event::Complete>(reader.events.back()));
    EXPECT_EQ(std::get<event::Complete>(reader.events.back()).output.text(), text);
}

// Returns the events as the coroutine's result, which lets `block_on` wait for the end of the
// stream and hand them over without a shared reader object.
asio::awaitable<std::vector<AgentEvent>> drain(AgentStream stream) {
    std::vector<AgentEvent> events;
    for (;;) {
        auto e = co_await stream.receive();
        if (!e.has_value()) co_return events;
        events.push_back(std::move(e).value());
    }
}

// On the multi-thread run time: the run on its strand, the reader on another.
TEST(RunStream, RunsOnTheRunTimeBesideItsReader) {
    platform::runtime::Runtime runtime({4, 1});
    auto provider = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < 3; ++i)
        provider->push(Script::stream(reply("step", {call("a" + std::to_string(i), "slow"), call("b" + std::to_string(i), "fast")})));
    provider->push(Script::stream(reply("done")));
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    // The slow tool is called first in each turn, so a result list ordered by completion could put
    // "fast" ahead of it.
    tools.push_back(echo_tool("slow", 5ms));
    tools.push_back(echo_tool("fast"));
    Harness h;
    auto agent = h.build(builder(provider).tools(std::move(tools)));
    auto events = runtime.block_on(drain(Agent::run_stream(agent, "go", runtime.executor())));
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(std::holds_alternative<event::Complete>(events.back()));
    const auto& calls = std::get<event::Complete>(events.back()).output.tool_calls;
    ASSERT_EQ(calls.size(), 6u);
    // Calls are reported in the order the model asked for them: even positions are "slow", odd
    // ones "fast".
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].name, i % 2 == 0 ? "slow" : "fast");
    // One prompt, three turns of a call message plus a results message, the warning and the final
    // reply: 1 + 6 + 1 + 1 = 9.
    EXPECT_EQ(agent->history->get().size(), 9u);  // with the repetition warning after six alternating calls
}

TEST(Emit, FilterCallbackBroadcastAndReporters) {
    // Stores event positions and final texts separately, since a reporter gets the end of a run
    // twice: as the Complete event and through `on_complete`.
    struct Recorder final : Reporter {
        asio::awaitable<void> on_event(AgentEvent e) override {
            events.push_back(e.index());
            co_return;
        }
        asio::awaitable<void> on_complete(AgentOutput o) override {
            outputs.push_back(o.text());
            co_return;
        }
        std::vector<std::size_t> events;
        std::vector<std::string> outputs;
    };
    auto recorder = std::make_shared<Recorder>();
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("one")));
    Harness h;
    auto b = builder(provider);
    b.reporters = {recorder};
    // Well above the four events that pass the filter, so the count at the end is not limited by
    // capacity.
    b.broadcast_capacity = 64;
    b.event_filter = [](const AgentEvent& e) { return !std::holds_alternative<event::TextDelta>(e); };
    auto agent = h.build(std::move(b));
    // Subscribed before the run, so that the count covers the run from its first event.
    auto subscriber = agent->broadcast->subscribe();
    ASSERT_TRUE(h.run(agent, "go").has_value());

    // TextDelta is filtered from every listener.
    std::vector<std::size_t> kinds;
    for (const auto& e : h.emitted) kinds.push_back(e.index());
    // Compared with the queue's list in the streamed test, 0 is gone through the filter, and 8 and
    // 9 are missing because they go only to the queue.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{6, 15, 7, 22}));
    std::sort(recorder->events.begin(), recorder->events.end());  // deliveries may come in any order
    EXPECT_EQ(recorder->events, (std::vector<std::size_t>{6, 7, 15, 22}));
    EXPECT_EQ(recorder->outputs, (std::vector<std::string>{"one"}));
    std::size_t broadcast = 0;
    while (subscriber.try_receive().has_value()) ++broadcast;
    EXPECT_EQ(broadcast, 4u);
}

TEST(Memory, LoadsAnEmptyHistoryAndSavesAfterTheRun) {
    // Keeps `stored` and `saved` apart, so a save never alters what a later load returns and each
    // direction can be checked alone.
    struct Store final : Memory {
        asio::awaitable<Result<void>> save(std::string id, std::vector<Message> m) override {
            saved[id] = std::move(m);
            co_return Result<void>();
        }
        asio::awaitable<Result<std::vector<Message>>> load(std::string id) override {
            // Counted before the failure check, so failed loads are included.
            ++loads;
            if (fail_load) co_return mivo::fail(QuarleError::other("store broken"));
            co_return stored.contains(id) ? stored[id] : std::vector<Message>{};
        }
        std::map<std::string, std::vector<Message>> stored, saved;
        int loads = 0;
        bool fail_load = false;
    };
    auto store = std::make_shared<Store>();
    store->stored["s"] = {Message::user("earlier"), Message::user("more")};
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("hi")));
    Harness h;
    auto b = builder(provider);
    b.session_store = store;
    b.session_id = "s";
    auto agent = h.build(std::move(b));
    ASSERT_TRUE(h.run(agent, "go").has_value());
    ASSERT_EQ(h.of<event::SessionLoaded>().size(), 1u);
    EXPECT_EQ(h.of<event::SessionLoaded>()[0].message_count, 2u);
    // Two loaded messages plus the new prompt make three in the request; the reply brings the
    // saved history to four.
    EXPECT_EQ(provider->requests()[0].messages.size(), 3u);
    EXPECT_EQ(store->saved["s"].size(), 4u);
    EXPECT_EQ(h.of<event::SessionSaved>().size(), 1u);

    // A second run continues the history: no load.
    provider->push(Script::stream(reply("again")));
    ASSERT_TRUE(h.run(agent, "go on").has_value());
    // The agent's history is no longer empty, so the store is not asked again.
    EXPECT_EQ(store->loads, 1);

    // A new agent starts with an empty history and so must load. The failure ends the run with the
    // store's own error text.
    store->fail_load = true;
    auto b2 = builder(provider);
    b2.session_store = store;
    b2.session_id = "s";
    Harness h2;
    auto failed = h2.run(h2.build(std::move(b2)), "go");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "store broken");
}

TEST(Verification, NudgesThenRetriesFailingTestsUpToFourTimes) {
    auto provider = std::make_shared<ScriptedProvider>();
    // Turns 1-2 run the tests (failing), then the model keeps declaring itself done.
    provider->push(Script::stream(reply("", {call("t1", "Bash", {{"command", "pytest -q"}})})));
    provider->push(Script::stream(reply("", {call("t2", "bash", {{"command", "ls"}})})));
    // Seven replies are more than the run uses. The spare ones mean that a run going past the
    // retry limit shows up as a higher request count.
    for (int i = 0; i < 7; ++i) provider->push(Script::stream(reply("done")));
    // The tool reports success although its output describes a failed test, so the failure has to
    // be recognised from the text.
    auto bash = std::make_unique<FakeTool>("Bash", [](const nlohmann::json&) {
        return quarle_tools::ToolResult::success("E   AssertionError: 1 != 2\n1 failed");
    });
    std::vector<std::unique_ptr<quarle_tools::Tool>> tools;
    tools.push_back(std::move(bash));
    tools.push_back(echo_tool("bash"));
    Harness h;
    auto b = builder(provider);
    b.benchmark_mode = true;
    // Leaves room above the seven turns needed, so the turn limit does not end the run before the
    // retries are used up.
    b.max_turns = 20;
    auto agent = h.build(std::move(b).tools(std::move(tools)));
    auto out = h.run(agent, "fix it; check with pytest");
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> system_messages;
    for (const auto& m : agent->history->get())
        if (m.content.is_text() && m.content.text().starts_with("[system]")) system_messages.push_back(m.content.text());
    ASSERT_EQ(system_messages.size(), 4u);  // the pytest call counts as verifying: no nudge
    // The retry message quotes the pytest output, even though the `ls` call came after it.
    EXPECT_TRUE(system_messages[0].starts_with("[system] Verification FAILED (attempt 1/4).\n\nOutput:\n```\nE   Assert"));
    EXPECT_TRUE(system_messages[3].starts_with("[system] Verification FAILED (attempt 4/4)."));
    // The first four "done" replies are each answered with a retry message; the fifth is accepted
    // although the tests never passed.
    EXPECT_EQ(provider->requests().size(), 7u);  // two tool turns, four retries, the final reply
}

}  // namespace
}  // namespace quarle_agent::testing

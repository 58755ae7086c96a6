// Result budget, snipping and the loop's compaction: warnings, summary, fallbacks, pairing.
#include <set>

#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "quarle_agent/compact.hpp"
#include "quarle_agent/tool_result_budget.hpp"

namespace quarle_agent::testing {
namespace {

using quarle_types::ContentBlock;
using quarle_types::Role;
using quarle_types::ToolResultBlock;
using quarle_types::ToolResultContent;

Message results_message(std::vector<std::pair<std::string, std::string>> id_and_text) {
    std::vector<ContentBlock> blocks;
    for (auto& [id, text] : id_and_text) blocks.push_back(ToolResultBlock{id, ToolResultContent{text}, std::nullopt});
    return Message::with_blocks(Role::User, std::move(blocks));
}

Message calls_message(std::vector<std::string> ids) {
    std::vector<ContentBlock> blocks;
    for (auto& id : ids) blocks.push_back(ToolUseBlock{id, "t", nlohmann::json::object()});
    return Message::with_blocks(Role::Assistant, std::move(blocks));
}

Message assistant_text(std::string text) {
    Message m = Message::user(std::move(text));
    m.role = Role::Assistant;
    return m;
}

const std::string& result_text(const Message& m, std::size_t i = 0) {
    return m.content.blocks()[i].get_if<ToolResultBlock>()->content.text();
}

TEST(ToolResultBudget, ReplacesOldestLargeResultsUntilTheExcessIsCovered) {
    std::vector<Message> history;
    history.push_back(results_message({{"a", std::string(8000, 'a')}}));
    history.push_back(results_message({{"b", std::string(8000, 'b')}}));
    history.push_back(results_message({{"c", std::string(8000, 'c')}}));
    for (int i = 0; i < 5; ++i) history.push_back(results_message({{"t", std::string(7200, 't')}}));  // 60000 total
    apply_tool_result_budget(history, 50000);
    EXPECT_EQ(result_text(history[0]), "[truncated — re-read file if needed]");
    EXPECT_EQ(result_text(history[1]), "[truncated — re-read file if needed]");
    EXPECT_EQ(result_text(history[2]).size(), 8000u);  // freed 16000 >= 10000: the walk stopped

    std::vector<Message> six(6, results_message({{"x", std::string(20000, 'x')}}));
    apply_tool_result_budget(six, 50000);
    EXPECT_EQ(result_text(six[0]).size(), 20000u);  // 6 messages or fewer: untouched
}

TEST(ToolResultBudget, PlaceholderNamesTheSavedOutput) {
    const std::string pad(250, '.');
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"spill path", pad + "full output: /d/spill/1.txt; read it with read_file",
         "[older tool result dropped to save context; the output was saved at /d/spill/1.txt — read it with read_file "
         "path=/d/spill/1.txt offset=1 limit=500 if needed]"},
        {"doubled backslashes", pad + "full output: C:\\\\tmp\\\\o.txt; read it with x",
         "[older tool result dropped to save context; the output was saved at C:\\tmp\\o.txt — read it with read_file "
         "path=C:\\tmp\\o.txt offset=1 limit=500 if needed]"},
        {"no end marker", pad + "full output: /d/x", "[truncated — re-read file if needed]"},
        {"empty path", pad + "full output: ; read it with", "[truncated — re-read file if needed]"},
        {"201 bytes is eligible", std::string(201, 'y'), "[truncated — re-read file if needed]"},
        {"200 bytes is not", std::string(200, 'y'), std::string(200, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Message> history{results_message({{"a", c.text}})};
        for (int i = 0; i < 6; ++i) history.push_back(Message::user("x"));
        apply_tool_result_budget(history, 0);
        EXPECT_EQ(result_text(history[0]), c.want);
    }
}

TEST(Snip, KeepsTheTailAndCountsWhatWent) {
    std::vector<Message> m{Message::user("12345678"), Message::user("1234"), Message::user("abc")};
    auto [kept, freed] = compact::snip_compact(m, 1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].get_all_text(), "abc");
    EXPECT_EQ(freed, 3u);
    auto [all, none] = compact::snip_compact(m, 3);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(none, 0u);
}

TEST(Snip, PairSafeKeepNeverStartsAtAnOrphanResult) {
    std::vector<Message> m{Message::user("go"), calls_message({"1", "2"}), results_message({{"1", "a"}, {"2", "b"}}),
                           calls_message({"3"}), results_message({{"3", "c"}}), Message::user("next")};
    struct Case {
        std::size_t keep, want;
    };
    for (Case c : {Case{1, 1}, Case{2, 3}, Case{3, 3}, Case{4, 5}, Case{5, 5}, Case{9, 6}}) {
        SCOPED_TRACE(c.keep);
        EXPECT_EQ(compact::pair_safe_keep(m, c.keep), c.want);
    }
}

// A tool "t" whose output is `bytes` long.
std::unique_ptr<FakeTool> sized_tool(std::size_t bytes) {
    return std::make_unique<FakeTool>(
        "t", [bytes](const nlohmann::json&) { return quarle_tools::ToolResult::success(std::string(bytes, '1')); });
}

// A run over `history` whose tool "t" answers with nothing (unless `configure` gives other
// tools), so that, while no reply reports tokens, the estimate is the history's alone.
struct CompactionRun {
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    Harness h;
    std::shared_ptr<Agent> agent;
    Result<AgentOutput> result = mivo::fail(QuarleError::other("not run"));

    CompactionRun(std::vector<Message> history, std::uint64_t window, std::vector<Script> scripts,
                  LoopSettings settings = fast_settings(), std::optional<std::chrono::milliseconds> cancel_in = {},
                  std::function<void(AgentBuilder&)> configure = {}) {
        for (auto& s : scripts) provider->push(std::move(s));
        auto b = builder(provider);
        b.context_window = window;
        b.settings = settings;
        if (configure) configure(b);
        if (b.tool_list.empty()) b.tool_list.push_back(sized_tool(0));
        agent = h.build(std::move(b).with_messages(std::move(history)));
        auto token = agent->cancel_token;
        // Counted from the summary request, the second one.
        if (cancel_in)
            provider->on_request([this, token, cancel_in](std::size_t n) {
                if (n == 2) cancel_after(h.io, token, *cancel_in);
            });
        result = h.run(agent, "go");
    }
};

Script tool_turn(Usage used = usage(0, 0)) { return Script::stream(reply("", {call("c1", "t")}, std::nullopt, used)); }
Script final_turn() { return Script::stream(reply("done", {}, std::nullopt, usage(0, 0))); }

TEST(Compaction, WarnsByFillLevelAndCompactsPastTheThreshold) {
    struct Case {
        std::uint64_t tokens;
        std::optional<std::uint8_t> level;
        bool compacts;
    };
    for (Case c : {Case{79999, std::nullopt, false}, Case{80000, 1, false}, Case{95000, 2, true}}) {
        SCOPED_TRACE(c.tokens);
        // The request alone holds the tokens: there is nothing before it to summarise.
        CompactionRun run({}, 100000, {tool_turn(), final_turn()}, fast_settings(), std::nullopt,
                          [&](AgentBuilder& b) { b.first_message = Message::user(std::string(c.tokens * 4, 'x')); });
        ASSERT_TRUE(run.result.has_value());
        auto warnings = run.h.of<event::TokenWarning>();
        ASSERT_EQ(warnings.size(), c.level ? 1u : 0u);
        if (c.level) {
            EXPECT_EQ(warnings[0].level, *c.level);
            EXPECT_EQ(warnings[0].tokens, c.tokens);
        }
        // A compaction with nothing to cut sends nothing and changes nothing.
        EXPECT_EQ(run.h.of<event::CompactEnd>().size(), c.compacts ? 1u : 0u);
        EXPECT_EQ(run.provider->requests().size(), 2u);
    }
    CompactionRun off({Message::user(std::string(400000, 'x'))}, 0, {tool_turn(), final_turn()});
    ASSERT_TRUE(off.result.has_value());
    EXPECT_TRUE(off.h.of<event::TokenWarning>().empty());  // window 0 turns the check off
}

// 24 earlier messages that end in a tool exchange, so the plain cut of 10 would land on a
// results message: the kept part starts one earlier, at its call.
std::vector<Message> long_history() {
    std::vector<Message> m;
    for (int i = 0; i < 7; ++i) {
        m.push_back(Message::user(std::string(4000, 'u')));
        m.push_back(calls_message({"old" + std::to_string(i)}));
        m.push_back(results_message({{"old" + std::to_string(i), "r"}}));
    }
    m.push_back(Message::user(std::string(4000, 'u')));
    m.push_back(calls_message({"p"}));
    m.push_back(results_message({{"p", "r"}}));
    return m;  // 24 messages (8000 tokens of text); with the run's 3 more, 27
}

// With long_history() the run starts below the threshold of 9000; its tool turn's reply
// reports 9500 tokens, which puts the next request past it.
constexpr std::uint64_t kLongWindow = 10000;
Script filling_tool_turn() { return tool_turn(usage(9500, 0)); }

void expect_no_orphans(const std::vector<Message>& history) {
    std::set<std::string> calls;
    for (const auto& m : history) {
        if (m.content.is_text()) continue;
        for (const auto& b : m.content.blocks()) {
            if (const auto* use = b.get_if<ToolUseBlock>()) calls.insert(use->id);
            if (const auto* r = b.get_if<ToolResultBlock>()) {
                EXPECT_TRUE(calls.contains(r->tool_use_id)) << r->tool_use_id;
            }
        }
    }
}

TEST(Compaction, SummaryReplacesAllButAPairSafeTail) {
    CompactionRun run(long_history(), kLongWindow,
                      {filling_tool_turn(), Script::stream(reply("\n  summary of work  \n", {}, std::nullopt, usage(0, 0))),
                       final_turn()});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
    ASSERT_EQ(run.provider->requests().size(), 3u);
    const auto& summary_request = run.provider->requests()[1];
    EXPECT_EQ(summary_request.system, "You are a conversation summarizer. Be concise and preserve all actionable information.");
    EXPECT_EQ(summary_request.max_tokens, 4096u);
    EXPECT_EQ(summary_request.temperature, 0.0f);
    EXPECT_TRUE(summary_request.tools.empty());
    EXPECT_TRUE(summary_request.messages[0].get_all_text().starts_with(
        "Here is the conversation history to summarize:\n\nUser: uuuu"));

    auto ends = run.h.of<event::CompactEnd>();
    ASSERT_EQ(ends.size(), 1u);
    const std::string wrapped =
        "<context_summary>\nThe following is a summary of the conversation so far:\n\nsummary of work\n</context_summary>";
    EXPECT_EQ(ends[0].summary, wrapped);
    // 27 messages: the cut of 10 lands on results (index 17), so 11 are kept after the summary.
    EXPECT_EQ(ends[0].message_count, 12u);
    const auto& sent = run.provider->requests()[2].messages;
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[0].get_all_text(), wrapped);
    EXPECT_EQ(sent[1].role, Role::Assistant);
    expect_no_orphans(sent);
    EXPECT_EQ(run.h.of<event::CompactStart>()[0].message_count, 27u);
}

TEST(Compaction, FailedStalledOrCancelledSummaries) {
    Script stalled = Script::stream({ev::MessageStart{"m", "x"}}, /*stall=*/true);
    struct Case {
        const char* name;
        Script summary;
        std::optional<std::chrono::milliseconds> cancel_in;
        bool cancelled;
    };
    const Case cases[] = {
        {"request fails", Script::fail(QuarleError::provider("down")), std::nullopt, false},
        {"stream errors", Script::stream({ev::Error{"HTTP 500: oops"}}), std::nullopt, false},
        {"stream stalls past the limit", stalled, std::nullopt, false},
        {"cancel while it streams", stalled, 10ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSettings settings = fast_settings();
        settings.summary_idle_limit = c.cancelled ? 60s : 20ms;
        CompactionRun run(long_history(), kLongWindow, {filling_tool_turn(), c.summary, final_turn()}, settings,
                          c.cancel_in);
        if (c.cancelled) {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error().kind, QuarleError::Kind::Cancelled);
            EXPECT_EQ(run.provider->requests().size(), 2u);
            continue;
        }
        ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
        auto ends = run.h.of<event::CompactEnd>();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_FALSE(ends[0].summary.has_value());
        EXPECT_EQ(ends[0].message_count, 11u);  // snipped to the pair-safe tail
        const auto& sent = run.provider->requests()[2].messages;
        ASSERT_EQ(sent.size(), 11u);
        EXPECT_EQ(sent[0].role, Role::Assistant);
        expect_no_orphans(sent);
    }
}

TEST(Compaction, StandaloneSummaryKeepsItsPlainForm) {
    // Without limits compact_conversation summarizes exactly n - keep messages.
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("s")));
    std::vector<Message> m(25, Message::user("abcd"));
    asio::io_context io;
    std::optional<mivo::Result<compact::CompactResult, QuarleError>> got;
    asio::co_spawn(io, compact::compact_conversation(*provider, m, "model-x", 10, std::string("note")),
                   [&](std::exception_ptr, mivo::Result<compact::CompactResult, QuarleError> r) { got.emplace(std::move(r)); });
    io.run();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->messages_before, 25u);
    EXPECT_EQ((*got)->messages_after, 11u);
    EXPECT_EQ((*got)->tokens_freed, 15u);
    EXPECT_EQ(provider->requests()[0].model, "model-x");
    EXPECT_TRUE(provider->requests()[0].messages[0].get_all_text().ends_with("\n\nAdditional context: note"));
}

// A run of four tool rounds whose outputs fill a window of 20000 compacted at half of it.
// Compacting cannot free anything (10 messages or fewer, all kept), so it is not tried again
// until there is more to cut; the run goes on while its next request fits and ends as soon as
// one would not.
TEST(Compaction, ACompactionThatFreesNothingIsNotRepeatedAndTheRunGoesOnWhileItFits) {
    struct Case {
        const char* name;
        std::uint64_t result_tokens;  // each tool output
        std::uint64_t prompt_tokens;  // system prompt and tools, as the replies report them
        bool fits;
    };
    const Case cases[] = {
        // Requests of 5000, 8000, 11000 (compacted before it) and 14000; the next one takes 17000.
        {"every request fits", 3000, 5000, true},
        // 13000 compacts; 19000 still fits; 25000 would not.
        {"the fourth round's request would not fit", 6000, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Script> scripts;
        for (std::uint64_t k = 0; k < 4; ++k)
            scripts.push_back(Script::stream(reply("", {call("c" + std::to_string(k), "t")}, std::nullopt,
                                                   usage(c.prompt_tokens + k * c.result_tokens, 0))));
        scripts.push_back(final_turn());
        CompactionRun run({}, 20000, std::move(scripts), fast_settings(), std::nullopt, [&](AgentBuilder& b) {
            b.compaction_threshold = 0.5;
            b.tool_list.push_back(sized_tool(c.result_tokens * 4));
        });
        const auto ends = run.h.of<event::CompactEnd>();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].tokens_freed, 0u);
        EXPECT_EQ(run.h.of<event::CompactStart>().size(), 1u);
        for (const auto& request : run.provider->requests()) EXPECT_FALSE(request.system.has_value());  // no summary
        if (c.fits) {
            ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
            EXPECT_EQ(run.result->message.get_all_text(), "done");
            EXPECT_EQ(run.provider->requests().size(), 5u);
        } else {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error().kind, QuarleError::Kind::ContextOverflow);
            EXPECT_EQ(run.provider->requests().size(), 4u);
        }
    }
}

// A conversation carried over from earlier runs is measured before the run's first request:
// past the threshold it is compacted first; past the window, with compaction off or nothing
// to cut, the run ends before sending anything.
TEST(Compaction, BeforeTheFirstRequestTheCarriedHistoryIsCompactedOrTheRunEnds) {
    Script summary = Script::stream(reply("earlier work", {}, std::nullopt, usage(0, 0)));
    const std::string prompt(4000, 's');  // 1000 tokens of system prompt
    struct Case {
        const char* name;
        std::vector<Message> history;
        std::uint64_t window;
        bool auto_compact;
        bool summarized;
        bool overflows;
        std::size_t requests;
    };
    const Case cases[] = {
        // 8000 tokens of text and 1000 of system prompt against a threshold of 8100.
        {"past the threshold: summarized first", long_history(), 9000, true, true, false, 2},
        {"below the threshold: as it is", long_history(), 12000, true, false, false, 1},
        {"compaction off, within the window", long_history(), 9500, false, false, false, 1},
        // The system prompt is what takes it past the window.
        {"compaction off, past the window", long_history(), 8500, false, false, true, 0},
        // The request alone is past the window: there is no earlier exchange to summarise.
        {"nothing to cut, past the window", {}, 9000, true, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactionRun run(c.history, c.window, {summary, final_turn()}, fast_settings(), std::nullopt,
                          [&](AgentBuilder& b) {
                              b.auto_compact = c.auto_compact;
                              b.system_prompt = prompt;
                              if (c.history.empty()) b.first_message = Message::user(std::string(40000, 'x'));
                          });
        EXPECT_EQ(run.provider->requests().size(), c.requests);
        if (c.overflows) {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error().kind, QuarleError::Kind::ContextOverflow);
            continue;
        }
        ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
        EXPECT_EQ(run.h.of<event::CompactEnd>().size(), c.summarized ? 1u : 0u);
        const auto& turn = run.provider->requests().back();
        EXPECT_EQ(turn.system, prompt);
        if (c.summarized) {
            EXPECT_TRUE(run.provider->requests()[0].system->starts_with("You are a conversation summarizer"));
            EXPECT_TRUE(turn.messages[0].get_all_text().find("earlier work") != std::string::npos);
            EXPECT_EQ(turn.messages.back().get_all_text(), "go");
            expect_no_orphans(turn.messages);
        } else {
            EXPECT_EQ(turn.messages.size(), c.history.size() + 1);
        }
    }
}

// A conversation of a few long messages: the last ten alone would stay past the threshold, so
// fewer are kept, down to the run's own request, and the earlier ones are summarised.
TEST(Compaction, AConversationOfAFewLongMessagesIsCompactedDownToTheLastExchange) {
    Script summary = Script::stream(reply("earlier work", {}, std::nullopt, usage(0, 0)));
    auto text = [](char c) { return std::string(16000, c); };  // 4000 tokens
    struct Case {
        const char* name;
        std::vector<Message> history;
        std::uint64_t window;
        double threshold;
        std::string summarised;         // the transcript the summary request holds
        std::vector<std::string> sent;  // the turn's messages after the summary
    };
    const Case cases[] = {
        // 12000 tokens against 10000: keeping a1 to a3 (8000) gets it below; u1 is summarised.
        {"three long messages", {Message::user(text('a')), assistant_text("ok 1"), Message::user(text('b')),
                                 assistant_text("ok 2"), Message::user(text('c')), assistant_text("ok 3")},
         20000, 0.5, "User: " + text('a'), {"ok 1", text('b'), "ok 2", text('c'), "ok 3", "go"}},
        // One earlier message past the whole window: only the request is kept, and the summary
        // request holds the message's beginning and end.
        {"one message past the window", {Message::user("x-start" + std::string(40000, 'x') + "x-end")}, 9000, 0.9,
         "User: x-start", {"go"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompactionRun run(c.history, c.window, {summary, final_turn()}, fast_settings(), std::nullopt,
                          [&](AgentBuilder& b) { b.compaction_threshold = c.threshold; });
        ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
        ASSERT_EQ(run.provider->requests().size(), 2u);
        const std::string asked = run.provider->requests()[0].messages[0].get_all_text();
        if (c.window > 10000) {
            EXPECT_TRUE(asked.starts_with("Here is the conversation history to summarize:\n\n" + c.summarised +
                                          "\n\nSummarize the conversation so far."));
        } else {
            EXPECT_TRUE(asked.starts_with("Here is the conversation history to summarize:\n\n" + c.summarised)) << asked;
            EXPECT_NE(asked.find("x-end\n\nSummarize the conversation so far."), std::string::npos);
            EXPECT_LT(asked.size() / 4 + 4096, c.window);
        }
        const auto& turn = run.provider->requests()[1].messages;
        ASSERT_EQ(turn.size(), c.sent.size() + 1);
        EXPECT_TRUE(turn[0].get_all_text().find("earlier work") != std::string::npos);
        for (std::size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(turn[i + 1].get_all_text(), c.sent[i]) << i;
    }
}

// The summary request shows what ran and what came out: each call's name and arguments and
// each result (named by its call), cut to a bound, besides the messages' text.
TEST(Compaction, TheSummaryIsGivenTheToolCallsAndTheirResultsCutToABound) {
    std::vector<ContentBlock> asked{quarle_types::TextBlock{"looking"},
                                    ToolUseBlock{"1", "read_file", nlohmann::json{{"path", "src/a.txt"}}},
                                    ToolUseBlock{"2", "run_command", nlohmann::json{{"command", std::string(3000, 'c')}}}};
    std::vector<ContentBlock> answered{ToolResultBlock{"1", ToolResultContent{"alpha beta"}, std::nullopt},
                                       ToolResultBlock{"2", ToolResultContent{std::string(5000, 'e')}, true}};
    std::vector<Message> m{Message::user("fix it"), Message::with_blocks(Role::Assistant, std::move(asked)),
                           Message::with_blocks(Role::User, std::move(answered)), Message::user("next")};
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(Script::stream(reply("s")));
    asio::io_context io;
    std::optional<mivo::Result<compact::CompactResult, QuarleError>> got;
    asio::co_spawn(io, compact::compact_conversation(*provider, m, "model-x", 1, std::nullopt),
                   [&](std::exception_ptr, mivo::Result<compact::CompactResult, QuarleError> r) { got.emplace(std::move(r)); });
    io.run();
    ASSERT_TRUE(got && got->has_value());
    const std::string text = provider->requests()[0].messages[0].get_all_text();
    const std::string want =
        "User: fix it\n\nAssistant: looking\n[called read_file with {\"path\":\"src/a.txt\"}]\n[called run_command "
        "with {\"command\":\"" + std::string(1988, 'c') + "… [1014 more bytes]]\n\nUser: [result of read_file: alpha "
        "beta]\n[error from run_command: " + std::string(2000, 'e') + "… [3000 more bytes]]\n\n";
    EXPECT_TRUE(text.find(want) != std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("User: next"), std::string::npos);
}

// The summary request fits the model's window with room for the answer, however long the
// conversation: the parts longer than a common bound are cut to it (a text in its middle, so
// that its end stays), shorter ones stay whole, and where even short parts would not fit, the
// oldest messages are left out. Each cut says what it left out.
TEST(Compaction, TheSummaryRequestFitsTheWindow) {
    std::vector<ContentBlock> asked{ToolUseBlock{"1", "run_command", nlohmann::json{{"command", "seq 1 2000"}}}};
    std::vector<ContentBlock> answered{ToolResultBlock{"1", ToolResultContent{"out " + std::string(5000, 'e')}, std::nullopt}};
    const std::vector<Message> long_reply{
        Message::user("first question"), Message::with_blocks(Role::Assistant, std::move(asked)),
        Message::with_blocks(Role::User, std::move(answered)),
        assistant_text("reply-start " + std::string(1'200'000, 'r') + " reply-end"), Message::user("next")};
    std::vector<Message> many;
    for (int i = 0; i < 400; ++i) {
        std::string text = "m" + std::to_string(i) + " " + std::string(200, 'm');
        many.push_back(i % 2 ? assistant_text(std::move(text)) : Message::user(std::move(text)));
    }
    many.push_back(Message::user("next"));
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::uint64_t window;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"one reply of 1200000 bytes, a window of 200000", long_reply, 200000,
         {"User: first question\n\nAssistant: [called run_command with {\"command\":\"seq 1 2000\"}]\n\nUser: [result of "
          "run_command: out " + std::string(1996, 'e') + "… [3004 more bytes]]\n\nAssistant: reply-start rrr",
          " bytes left out] …\nrrr", "r reply-end\n\nSummarize the conversation so far."},
         {"User: next"}},
        {"400 messages, a window of 8192", many, 8192,
         {"Here is the conversation history to summarize:\n\n[The ", " oldest messages are left out here",
          "\n\nAssistant: m399 mmm", " bytes left out] …\nmmm", "mmm\n\nSummarize the conversation so far."},
         {"User: m0 ", "User: next"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<ScriptedProvider>();
        provider->push(Script::stream(reply("s")));
        compact::CompactLimits limits;
        limits.window = c.window;
        asio::io_context io;
        std::optional<mivo::Result<compact::CompactResult, QuarleError>> got;
        asio::co_spawn(io, compact::compact_conversation(*provider, c.messages, "model-x", 1, std::nullopt, limits),
                       [&](std::exception_ptr, mivo::Result<compact::CompactResult, QuarleError> r) { got.emplace(std::move(r)); });
        io.run();
        ASSERT_TRUE(got && got->has_value());
        const auto& request = provider->requests()[0];
        const std::string text = request.messages[0].get_all_text();
        EXPECT_LE((text.size() + request.system->size()) / 4 + request.max_tokens, c.window);
        for (const std::string& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part.substr(0, 200);
        for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part;
    }
}

// A compaction that frees too little to get below the threshold is not tried again until the
// context has grown by more than it freed. With a window of 20000 compacted at half of it,
// tool outputs of 50 tokens (six), 2500 (four), 0 and 250, and a token for each call: the
// first compaction (at 10310) summarises the first five rounds and frees 232 (the summary
// takes 23), leaving 10078; the empty round adds a token, so none follows it; the last round takes
// it to 10330, past 10310.
TEST(Compaction, ACompactionThatFreesLittleIsNotRepeatedUntilTheContextGrowsByMore) {
    const std::vector<std::size_t> sizes{200, 200, 200, 200, 200, 200, 10000, 10000, 10000, 10000, 0, 1000};
    auto next = std::make_shared<std::size_t>(0);
    auto sized = [next, sizes](std::string name) {
        return std::make_unique<FakeTool>(std::move(name), [next, sizes](const nlohmann::json&) {
            return quarle_tools::ToolResult::success(std::string(sizes.at((*next)++), '1'));
        });
    };
    Script summary = Script::stream(reply("s", {}, std::nullopt, usage(0, 0)));
    std::vector<Script> scripts;
    // Three tools in turn, so that the calls never look like a loop.
    const char* names[] = {"t0", "t1", "t2"};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        scripts.push_back(Script::stream(reply("", {call("c" + std::to_string(k), names[k % 3])}, std::nullopt, usage(0, 0))));
        if (k == 9 || k == 11) scripts.push_back(summary);
    }
    scripts.push_back(final_turn());
    CompactionRun run({}, 20000, std::move(scripts), fast_settings(), std::nullopt, [&](AgentBuilder& b) {
        b.compaction_threshold = 0.5;
        b.max_turns = 20;
        for (const char* name : names) b.tool_list.push_back(sized(name));
    });
    ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
    EXPECT_EQ(run.result->message.get_all_text(), "done");
    EXPECT_EQ(run.result->tool_calls.size(), sizes.size());
    std::vector<std::uint64_t> at;
    for (const auto& start : run.h.of<event::CompactStart>()) at.push_back(start.tokens);
    EXPECT_EQ(at, (std::vector<std::uint64_t>{10310, 10330}));
    auto ends = run.h.of<event::CompactEnd>();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].tokens_freed, 232u);
}

}  // namespace
}  // namespace quarle_agent::testing

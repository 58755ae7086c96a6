/*
 * Pins the exact JSON of agent events and agent errors, since other programs may depend on key
 * names, key order and on which absent fields are left out. A table of sample events with their
 * expected payloads drives the main test, which adds the common envelope, compares text and
 * in-memory forms, and checks that each event kind occurs in the table. Further tests cover
 * invalid UTF-8, type names, the source location recorded by make_run_error, and the code and
 * texts of each error.
 */
#include "agent_types/events.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agent_types/errors.hpp"

namespace agent_types {
namespace {

using namespace events;
using nlohmann::json;

// Parsed from upper case while RUN below is in lower case, so the expected texts also pin that ids
// are written in lower case.
const Uuid kRun = *Uuid::parse("0D9C2B7E-5A7B-4F57-9D3E-3F1F2E8C9A10");
const Uuid kOther = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
// These are macros and not constants so that they can be joined with neighbouring string literals
// at compile time. The JSON quotes are part of the text, so a row must not add its own around
// them.
#define RUN "\"0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10\""
#define OTHER "\"6ba7b811-9dad-11d1-80b4-00c04fd430c8\""

// Pairs an event with its payload only; the type tag and the envelope are added by the test, so
// rows do not repeat them.
struct Golden {
    AgentEvent event;
    std::string payload;  // the payload object as written
};

// Kinds with optional fields have several rows, usually one with the fields absent and one with
// them set. A new kind needs at least one row, or the count check in the test fails.
std::vector<Golden> goldens() {
    // The option has no description and recommended is false. The expected text leaves the
    // description out but keeps "recommended":false, so a false flag is not treated as absent
    // here.
    UserQuestion q{"H", "Q?", {{"a", std::nullopt, false}}, true};
    // Has neither a count nor items, and both keys are missing from the expected text. The next
    // category sets both, with item tokens 5 and 15 adding up to its total of 20.
    ContextCategory bare{"sys", "System", 10, true, std::nullopt, std::nullopt};
    ContextCategory full{"tools", "Tools", 20, false, 2, std::vector<ContextItem>{{"read", 5}, {"write", 15}}};
    // With background false and the optional fields empty, only subagent_id, role and task are
    // expected. Here a false flag is left out, unlike recommended in the question above.
    SubagentSpawned spawned{kOther, "helper", "look", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
                            std::nullopt};
    // The same event with each optional field filled and background true, which pins the position
    // of those keys in the text.
    SubagentSpawned spawned_bg{kOther, "helper", "look", 1700000000000, "call", true, kRun, "m", "ctx"};
    // Absent values follow two rules that the rows keep apart. The name of a ToolInputDelta and
    // the justification of an ApprovalRequired are written as null, while absent fields of the
    // other events, such as a caption, drop their key. An empty list still appears, as
    // "categories":[] shows. ToolStart gets its arguments as path, then n, but n is expected first
    // because nlohmann::json sorts keys. Token counts go up to 18446744073709551615, so they must
    // not pass through a double. The run id of process events is plain text, hence "not-a-uuid".
    return {
        {Meta{kRun, "queued"}, "{\"run_id\":" RUN ",\"status\":\"queued\"}"},
        {TextDelta{"he said \"hi\"\n"}, R"({"text":"he said \"hi\"\n"})"},
        {ThinkingDelta{"hm"}, R"({"text":"hm"})"},
        {ToolStart{"c1", "read_file", json{{"path", "a"}, {"n", 1}}},
         R"({"tool_call_id":"c1","name":"read_file","arguments":{"n":1,"path":"a"}})"},
        {ToolEnd{"c1", json::array({1, "x"})}, R"({"tool_call_id":"c1","result":[1,"x"]})"},
        {ToolOutputDelta{"c1", "stdout", "line\n"}, R"({"tool_call_id":"c1","stream":"stdout","text":"line\n"})"},
        {ToolMedia{"c1", "data:image/png;base64,AA", std::nullopt},
         R"({"tool_call_id":"c1","image_data_url":"data:image/png;base64,AA"})"},
        {ToolMedia{"c1", "d", "cap"}, R"({"tool_call_id":"c1","image_data_url":"d","caption":"cap"})"},
        {ToolInputDelta{"c1", std::nullopt, "{\"pa"}, R"({"tool_call_id":"c1","name":null,"delta":"{\"pa"})"},
        {ToolInputDelta{"c1", "edit", ""}, R"({"tool_call_id":"c1","name":"edit","delta":""})"},
        {ApprovalRequired{"c1", "run_command", json{{"command", "ls"}}, std::nullopt},
         R"({"tool_call_id":"c1","name":"run_command","arguments":{"command":"ls"},"justification":null})"},
        {ApprovalRequired{"c1", "n", json(nullptr), "why"},
         R"({"tool_call_id":"c1","name":"n","arguments":null,"justification":"why"})"},
        {UserInputRequired{kRun, "c2", {q}},
         "{\"run_id\":" RUN ",\"tool_call_id\":\"c2\",\"questions\":[{\"header\":\"H\",\"question\":\"Q?\","
         "\"options\":[{\"label\":\"a\",\"recommended\":false}],\"multiSelect\":true}]}"},
        {UserInputResolved{kRun, "c2", UserInputStatus::Cancelled},
         "{\"run_id\":" RUN ",\"tool_call_id\":\"c2\",\"status\":\"cancelled\"}"},
        {TurnComplete{kOther}, "{\"turn_id\":" OTHER "}"},
        {ContextWarning{4294967295u, 200000, "near"}, R"({"tokens":4294967295,"limit":200000,"message":"near"})"},
        {CompactStart{std::nullopt, 5, "auto"}, R"({"before_tokens":5,"reason":"auto"})"},
        {CompactStart{kRun, 5, "manual"}, "{\"run_id\":" RUN ",\"before_tokens\":5,\"reason\":\"manual\"}"},
        {CompactEnd{std::nullopt, std::nullopt, 3, 2, std::nullopt, std::nullopt, std::nullopt}, R"({"after_tokens":3,"tokens_freed":2})"},
        {CompactEnd{kRun, 5, 3, 2, "sum", std::nullopt, std::nullopt},
         "{\"run_id\":" RUN ",\"before_tokens\":5,\"after_tokens\":3,\"tokens_freed\":2,\"summary\":\"sum\"}"},
        {CompactEnd{kRun, std::nullopt, 3, 2, std::nullopt, std::vector<agent_types::HistoryMessage>{{"user", "kept"}}, 7},
         "{\"run_id\":" RUN ",\"after_tokens\":3,\"tokens_freed\":2,\"history\":[{\"role\":\"user\","
         "\"content\":\"kept\"}],\"dropped\":7}"},
        {ContextUsage{kRun, 1, 2, true, false, 3, {}},
         "{\"run_id\":" RUN ",\"used\":1,\"window\":2,\"window_estimated\":true,\"authoritative\":false,"
         "\"autocompact_at\":3,\"categories\":[]}"},
        {ContextUsage{kRun, 1, 2, false, true, 3, {bare, full}},
         "{\"run_id\":" RUN ",\"used\":1,\"window\":2,\"window_estimated\":false,\"authoritative\":true,"
         "\"autocompact_at\":3,\"categories\":[{\"id\":\"sys\",\"label\":\"System\",\"tokens\":10,\"estimated\":true},"
         "{\"id\":\"tools\",\"label\":\"Tools\",\"tokens\":20,\"estimated\":false,\"count\":2,"
         "\"items\":[{\"name\":\"read\",\"tokens\":5},{\"name\":\"write\",\"tokens\":15}]}]}"},
        {RunNotice{kRun, "info", "t"}, "{\"run_id\":" RUN ",\"kind\":\"info\",\"text\":\"t\"}"},
        {HookResult{kRun, "PreToolUse", std::nullopt, "lint", "ok", std::nullopt},
         "{\"run_id\":" RUN ",\"hook_event\":\"PreToolUse\",\"label\":\"lint\",\"outcome\":\"ok\"}"},
        {HookResult{kRun, "PostToolUse", "c1", "lint", "blocked", "no"},
         "{\"run_id\":" RUN ",\"hook_event\":\"PostToolUse\",\"tool_call_id\":\"c1\",\"label\":\"lint\","
         "\"outcome\":\"blocked\",\"message\":\"no\"}"},
        {ProgressNote{kRun, "n1", "goal", "t"}, "{\"run_id\":" RUN ",\"note_id\":\"n1\",\"kind\":\"goal\",\"text\":\"t\"}"},
        {RuleProposal{kRun, "p1", "t", "project", std::nullopt, "AGENTS.md"},
         "{\"run_id\":" RUN ",\"proposal_id\":\"p1\",\"text\":\"t\",\"scope\":\"project\",\"target\":\"AGENTS.md\"}"},
        {RuleProposal{kRun, "p1", "t", "project", "src/", "AGENTS.md"},
         "{\"run_id\":" RUN ",\"proposal_id\":\"p1\",\"text\":\"t\",\"scope\":\"project\",\"path\":\"src/\","
         "\"target\":\"AGENTS.md\"}"},
        {spawned, "{\"subagent_id\":" OTHER ",\"role\":\"helper\",\"task\":\"look\"}"},
        {spawned_bg,
         "{\"subagent_id\":" OTHER ",\"role\":\"helper\",\"task\":\"look\",\"started_at\":1700000000000,"
         "\"tool_call_id\":\"call\",\"background\":true,\"agent_id\":" RUN ",\"model\":\"m\",\"context\":\"ctx\"}"},
        {SubagentComplete{std::nullopt, "done", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt},
         R"({"result":"done","ok":true})"},
        {SubagentComplete{kOther, "r", 9, false, "limit", 18446744073709551615u, 3, 4, kRun},
         "{\"subagent_id\":" OTHER ",\"result\":\"r\",\"ended_at\":9,\"ok\":false,\"reason\":\"limit\","
         "\"tokens_used\":18446744073709551615,\"turns\":3,\"steps_total\":4,\"agent_id\":" RUN "}"},
        {SubagentStep{kRun, kOther, "s1", "grep", "a", "running", std::nullopt, std::nullopt, std::nullopt},
         "{\"run_id\":" RUN ",\"subagent_id\":" OTHER ",\"step_id\":\"s1\",\"tool\":\"grep\",\"args_summary\":\"a\","
         "\"status\":\"running\"}"},
        {SubagentStep{kRun, kOther, "s1", "grep", "a", "done", "p", 1, 2},
         "{\"run_id\":" RUN ",\"subagent_id\":" OTHER ",\"step_id\":\"s1\",\"tool\":\"grep\",\"args_summary\":\"a\","
         "\"status\":\"done\",\"result_preview\":\"p\",\"started_at\":1,\"ended_at\":2}"},
        {CostUpdate{1, 2, 3, 4, 5000000, std::nullopt},
         R"({"tokens_prompt":1,"tokens_completion":2,"tokens_cache_read":3,"tokens_cache_write":4,"cost_usd_micros":5000000})"},
        {CostUpdate{1, 2, 3, 4, 5, 6},
         R"({"tokens_prompt":1,"tokens_completion":2,"tokens_cache_read":3,"tokens_cache_write":4,"cost_usd_micros":5,"tokens_before":6})"},
        {ProcessStarted{"not-a-uuid", kOther, "dev", std::nullopt, kRun, "running", std::nullopt},
         "{\"run_id\":\"not-a-uuid\",\"process_id\":" OTHER ",\"label\":\"dev\",\"workspace_id\":" RUN
         ",\"status\":\"running\"}"},
        {ProcessExited{"r", kOther, "dev", "npm run dev", kRun, "exited", 0, 1, 2, "bye"},
         "{\"run_id\":\"r\",\"process_id\":" OTHER ",\"label\":\"dev\",\"command\":\"npm run dev\",\"workspace_id\":" RUN
         ",\"status\":\"exited\",\"exit_code\":0,\"started_at\":1,\"ended_at\":2,\"tail\":\"bye\"}"},
        {ProcessExited{"r", kOther, "dev", std::nullopt, kRun, "killed", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt},
         "{\"run_id\":\"r\",\"process_id\":" OTHER ",\"label\":\"dev\",\"workspace_id\":" RUN
         ",\"status\":\"killed\"}"},
        {LimitReached{kRun, "cost"}, "{\"run_id\":" RUN ",\"kind\":\"cost\"}"},
        {RunComplete{kRun, "end_turn"}, "{\"run_id\":" RUN ",\"stop_reason\":\"end_turn\"}"},
        {RunError{kRun, "MIVO_RUN_CANCELLED", "Run cancelled by user", std::nullopt, std::nullopt, std::nullopt},
         "{\"run_id\":" RUN ",\"code\":\"MIVO_RUN_CANCELLED\",\"message\":\"Run cancelled by user\"}"},
        {RunError{kRun, "c", "m", "stack", "body", "f.cpp:1"},
         "{\"run_id\":" RUN ",\"code\":\"c\",\"message\":\"m\",\"debug_stack\":\"stack\",\"upstream_body\":\"body\","
         "\"source_location\":\"f.cpp:1\"}"},
    };
}

TEST(AgentEvent, GoldenTextPerKind) {
    // A set, because several rows share a kind and each kind should count once.
    std::set<EventKind> seen;
    for (const Golden& g : goldens()) {
        // Adds the event type to failure messages, since the loop would otherwise not show which
        // row failed.
        SCOPED_TRACE(std::string(g.event.type()));
        seen.insert(g.event.kind());
        // The envelope puts type before payload in the text form. It is built from the event's own
        // type(), so this comparison does not check the type name itself; a later test does that
        // for two kinds.
        const std::string want = "{\"type\":\"" + std::string(g.event.type()) + "\",\"payload\":" + g.payload + "}";
        EXPECT_EQ(g.event.to_json_text(), want);
        // The in-memory form holds the same members, keys sorted: "payload" before "type".
        const json value = g.event.to_json_value();
        // Equality of parsed JSON ignores key order, which is why the order gets its own check on
        // the next line.
        EXPECT_EQ(value, json::parse(want));
        // The prefix {"payload": is 11 characters long.
        EXPECT_EQ(value.dump().substr(0, 11), "{\"payload\":");
    }
    // Fails when a kind is added without a row above, so new events cannot go in without an
    // expected text.
    EXPECT_EQ(seen.size(), kEventKindCount) << "every kind has a golden line";
}

// Text from tools and models may hold broken bytes, and these must not make writing an event fail.
TEST(AgentEvent, InvalidUtf8IsReplacedNotThrown) {
    // FF can never occur in UTF-8, and C3 opens a two-byte sequence that ends too early. Each is
    // replaced on its own, so two U+FFFD characters, EF BF BD in bytes, are expected.
    AgentEvent e = TextDelta{"ok \xFF\xC3"};
    EXPECT_EQ(e.to_json_text(), "{\"type\":\"text_delta\",\"payload\":{\"text\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD\"}}");
    EXPECT_EQ(e.to_json_value()["payload"]["text"], "ok \xEF\xBF\xBD\xEF\xBF\xBD");
    // Here the bad byte sits inside the nested arguments. By default nlohmann's dump throws on
    // invalid UTF-8, so a dump without an exception shows that nested strings were repaired as
    // well.
    AgentEvent tool = ToolStart{"c", "n", json{{"k", "\xFF"}}};
    EXPECT_NO_THROW((void)tool.to_json_value().dump());
}

// Checks two type names against literal text, which the golden test cannot do because it takes the
// name from the event. RunComplete has to count as terminal and Meta must not.
TEST(AgentEvent, TypeNamesAndTerminalKinds) {
    EXPECT_EQ(event_type_name(EventKind::Meta), "meta");
    EXPECT_EQ(event_type_name(EventKind::RunError), "run_error");
    EXPECT_TRUE(AgentEvent(RunComplete{kRun, "x"}).is_terminal());
    EXPECT_FALSE(AgentEvent(Meta{kRun, "x"}).is_terminal());
}

// Covers both forms of the call: one with just a code and a message, and one that also passes the
// upstream body and the stack, in that order.
TEST(MakeRunError, RecordsCallerLineAndLeavesOutAbsentTexts) {
    const AgentEvent a = make_run_error(kRun, "MIVO_AGENT_INTERNAL", std::string("boom"));
    // Yields the line of the call just above. The call has to stay on one line directly before
    // this one, so put nothing between them.
    const int line_a = __LINE__ - 1;
    const AgentEvent b = make_run_error(kRun, std::string_view("c"), "m", "upstream", "stack");
    const int line_b = __LINE__ - 1;
    const auto* ea = a.get_if<RunError>();
    const auto* eb = b.get_if<RunError>();
    // ASSERT ends the test here if either event is not a RunError, so the dereferences below do
    // not touch a null pointer.
    ASSERT_TRUE(ea && eb);
    // Only the end of the location is compared, as the path in front of it depends on where the
    // build runs.
    EXPECT_TRUE(ea->source_location->ends_with(":" + std::to_string(line_a))) << *ea->source_location;
    EXPECT_TRUE(eb->source_location->ends_with(":" + std::to_string(line_b)));
    // Two calls in the same function must give different locations, which would fail if the line
    // were taken inside make_run_error.
    EXPECT_NE(*ea->source_location, *eb->source_location);
    EXPECT_NE(ea->source_location->find("events_test.cpp:"), std::string::npos);
    // The first call passed neither a stack nor an upstream body, so the keys must be missing and
    // not null.
    const json pa = a.to_json_value()["payload"];
    EXPECT_FALSE(pa.contains("debug_stack"));
    EXPECT_FALSE(pa.contains("upstream_body"));
    // Both arguments are strings and easy to swap, so each is checked in its own field.
    EXPECT_EQ(eb->upstream_body, "upstream");
    EXPECT_EQ(eb->debug_stack, "stack");
}

// Checks five forms of each error: the code, the display text, the same text through fmt, the
// debug text and the JSON.
TEST(AgentError, CodesTextsAndForms) {
    // display is the sentence for people, debug shows the variant name with its message quoted and
    // escaped, and json_text holds the code and the bare message without the display prefix.
    struct Case {
        AgentError error;
        const char* code;
        const char* display;
        const char* debug;
        const char* json_text;
    };
    // Errors without a message, such as run_cancelled, have no message key in the JSON, while
    // provider_error with an empty text keeps "message":"". The display text of
    // local_tools_misused has no prefix. The last row has quotes and a newline in its message:
    // display leaves them as they are, while debug and JSON escape them.
    const Case cases[] = {
        {AgentError::internal("x"), "MIVO_AGENT_INTERNAL", "Internal agent error: x", "Internal(\"x\")",
         R"({"code":"MIVO_AGENT_INTERNAL","message":"x"})"},
        {AgentError::provider_rate_limit("slow"), "MIVO_PROVIDER_RATE_LIMIT", "Provider rate limit exceeded: slow",
         "ProviderRateLimit(\"slow\")", R"({"code":"MIVO_PROVIDER_RATE_LIMIT","message":"slow"})"},
        {AgentError::provider_timeout("t"), "MIVO_PROVIDER_TIMEOUT", "Provider network timeout: t",
         "ProviderTimeout(\"t\")", R"({"code":"MIVO_PROVIDER_TIMEOUT","message":"t"})"},
        {AgentError::provider_error(""), "MIVO_PROVIDER_ERROR", "Provider error: ", "ProviderError(\"\")",
         R"({"code":"MIVO_PROVIDER_ERROR","message":""})"},
        {AgentError::context_limit_exceeded(), "MIVO_CONTEXT_LIMIT", "Context window limit exceeded",
         "ContextLimitExceeded", R"({"code":"MIVO_CONTEXT_LIMIT"})"},
        {AgentError::run_cancelled(), "MIVO_RUN_CANCELLED", "Run cancelled by user", "RunCancelled",
         R"({"code":"MIVO_RUN_CANCELLED"})"},
        {AgentError::invalid_transition("busy"), "MIVO_RUN_INVALID_TRANSITION", "Invalid state transition: busy",
         "InvalidTransition(\"busy\")", R"({"code":"MIVO_RUN_INVALID_TRANSITION","message":"busy"})"},
        {AgentError::budget_exceeded(), "MIVO_BUDGET_EXCEEDED", "Cost budget exceeded", "BudgetExceeded",
         R"({"code":"MIVO_BUDGET_EXCEEDED"})"},
        {AgentError::security_violation("path"), "MIVO_SECURITY_VIOLATION", "Security policy violation: path",
         "SecurityViolation(\"path\")", R"({"code":"MIVO_SECURITY_VIOLATION","message":"path"})"},
        {AgentError::local_tools_misused("use the bridge"), "MIVO_LOCAL_TOOLS_MISUSED", "use the bridge",
         "LocalToolsMisused(\"use the bridge\")", R"({"code":"MIVO_LOCAL_TOOLS_MISUSED","message":"use the bridge"})"},
        {AgentError::unauthorized("a \"b\"\n"), "MIVO_AUTH_UNAUTHORIZED", "Unauthorized: a \"b\"\n",
         "Unauthorized(\"a \\\"b\\\"\\n\")", R"({"code":"MIVO_AUTH_UNAUTHORIZED","message":"a \"b\"\n"})"},
    };
    for (const Case& c : cases) {
        // The code is different in each row, so it is enough to identify the one that failed.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.display(), c.display);
        // Formatting through fmt has to give the display text and not the debug text, so log lines
        // and messages agree.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        EXPECT_EQ(c.error.to_json_text(), c.json_text);
        // Compared as parsed JSON, so this checks members and values, while the line above pins
        // the exact text.
        EXPECT_EQ(c.error.to_json_value(), json::parse(c.json_text));
    }
}

}  // namespace
}  // namespace agent_types

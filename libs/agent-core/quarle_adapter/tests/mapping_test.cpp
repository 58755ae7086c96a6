/*
 * Pins the exact output of the mapping functions, feeding each one hand-made input with no run,
 * model or server behind it. Loop events pass through map_event under a fixed run id and are
 * compared as JSON text, so key order and left-out fields count as much as values. Cost events
 * also read and update running totals held by the caller, which makes the order of those calls
 * matter. The error tests turn failure text into AgentError values, with and without a gateway's
 * address, and the last test decides which final outputs count as empty.
 */
#include "agent_core/quarle_adapter/mapping.hpp"

#include <gtest/gtest.h>

namespace agent_core::quarle_adapter {
namespace {

namespace ev = quarle_agent::event;
using agent_types::AgentError;

// The expected payloads spell this id out, so the two must change together. It is dereferenced
// during static initialisation, before any test runs, so the text has to parse.
const agent_types::Uuid kRun = *agent_types::Uuid::parse("00000000-0000-4000-8000-000000000001");

// Gives "none" for an event that map_event drops, so dropped and mapped events are compared the
// same way. Successive cost events must be given the same totals, since each is measured against
// what the one before left there.
std::string mapped(quarle_agent::AgentEvent event, UsageTotals& totals) {
    auto out = map_event(std::move(event), kRun, totals);
    return out ? out->to_json_text() : "none";
}
// Starts from zero totals on every call, which suits events that don't depend on earlier ones.
std::string mapped(quarle_agent::AgentEvent event) {
    UsageTotals totals;
    return mapped(std::move(event), totals);
}

ev::ToolEnd tool_end(std::string result, bool is_error) {
    ev::ToolEnd end;
    end.id = "call_1";
    end.name = "read_file";
    end.result = std::move(result);
    end.is_error = is_error;
    return end;
}

// A result that is a JSON object passes through as it is; other text, even a valid array such as
// [1,2], is wrapped as a string under "output". A failed call must end up with an "error" key: an
// object lacking one gains it, holding its own original text, and plain text goes under it without
// the bracketed note after the blank line.
TEST(MapEvent, ToolResultsBecomeObjects) {
    const std::tuple<const char*, bool, const char*> cases[] = {
        {R"({"content":"x"})", false, R"({"content":"x"})"},
        {"[1,2]", false, R"({"output":"[1,2]"})"},
        {"plain words", false, R"({"output":"plain words"})"},
        {R"({"error":"no such file"})", true, R"({"error":"no such file"})"},
        {R"({"path":"a"})", true, R"({"error":"{\"path\":\"a\"}","path":"a"})"},
        {"it broke\n\n[Tool 'read_file' failed: more]", true, R"({"error":"it broke"})"},
        {"[3]", true, R"({"error":"[3]"})"},
    };
    for (const auto& [text, is_error, result] : cases) {
        SCOPED_TRACE(text);
        // The expected result is spliced in as raw JSON, so each case must be written compactly
        // and with its keys in the order the mapping writes them. The failure flag has no field of
        // its own in the payload.
        EXPECT_EQ(mapped(tool_end(text, is_error)),
                  std::string(R"({"type":"tool_end","payload":{"tool_call_id":"call_1","result":)") + result + "}}");
    }
}

TEST(MapEvent, PositionsOfTheLoopBecomeRunEvents) {
    EXPECT_EQ(mapped(ev::TextDelta{"hi"}), R"({"type":"text_delta","payload":{"text":"hi"}})");
    EXPECT_EQ(mapped(ev::ThinkingDelta{"hm"}), R"({"type":"thinking_delta","payload":{"text":"hm"}})");
    EXPECT_EQ(mapped(ev::ToolStart{"read_file", "call_1", {}}), "none");
    // A call the reply's stream began gets its row there, among the reply's text.
    EXPECT_EQ(mapped(ev::ToolUseStart{"toolu_1", "read_file"}),
              R"({"type":"tool_input_delta","payload":{"tool_call_id":"toolu_1","name":"read_file","delta":""}})");
    // Its arguments, once written whole, go to the same row.
    EXPECT_EQ(mapped(ev::ToolUseReady{"toolu_1", "read_file", {{"path", "a.txt"}}}),
              R"({"type":"tool_input_delta","payload":{"tool_call_id":"toolu_1","name":null,"delta":"{\"path\":\"a.txt\"}"}})");
    EXPECT_EQ(mapped(ev::TurnStart{1}), "none");
    // Only the start is compared, because the event carries no turn id the test could expect.
    EXPECT_TRUE(mapped(ev::TurnComplete{}).starts_with(R"({"type":"turn_complete","payload":{"turn_id":")"));
    // The ratio 0.8567 is shown as a percentage with one decimal, 85.7%. Five billion tokens don't
    // fit the payload's 32-bit count and are held at 4294967295 instead of wrapping.
    EXPECT_EQ(mapped(ev::TokenWarning{0.8567, 5000000000ull, 200000, 1}),
              R"({"type":"context_warning","payload":{"tokens":4294967295,"limit":200000,"message":"Token limit nearing capacity: 85.7%"}})");
    EXPECT_EQ(mapped(ev::CompactStart{10, 1234, quarle_agent::compact::CompactReason::Overflow}),
              R"({"type":"compact_start","payload":{"run_id":"00000000-0000-4000-8000-000000000001","before_tokens":1234,"reason":"overflow"}})");
    // The size before is derived: 700 freed plus 300 left make 1000. A summary of blanks alone is
    // left out of the payload.
    EXPECT_EQ(mapped(ev::CompactEnd{"   ", 4, 700, 300}),
              R"({"type":"compact_end","payload":{"run_id":"00000000-0000-4000-8000-000000000001","before_tokens":1000,"after_tokens":300,"tokens_freed":700}})");
    // Adding 1 to UINT64_MAX would wrap to 0, so the sum has to saturate before it is cut down to
    // 32 bits.
    EXPECT_EQ(mapped(ev::CompactEnd{"kept", 4, UINT64_MAX, 1}),
              R"({"type":"compact_end","payload":{"run_id":"00000000-0000-4000-8000-000000000001","before_tokens":4294967295,"after_tokens":1,"tokens_freed":4294967295,"summary":"kept"}})");
    EXPECT_EQ(mapped(ev::Status{"Rate limited. Retrying in 2s"}),
              R"({"type":"run_notice","payload":{"run_id":"00000000-0000-4000-8000-000000000001","kind":"retry","text":"Rate limited. Retrying in 2s"}})");
    EXPECT_EQ(mapped(ev::Status{"retrying in 2s"}), "none");
    // A run that completes while its last reply still asks for tools is reported as "max_rounds",
    // and a stop sequence reads the same as an ordinary end.
    const std::pair<quarle_types::StopReason, const char*> stops[] = {
        {quarle_types::StopReason::EndTurn, "stop"},
        {quarle_types::StopReason::MaxTokens, "length"},
        {quarle_types::StopReason::ToolUse, "max_rounds"},
        {quarle_types::StopReason::StopSequence, "stop"},
    };
    for (const auto& [reason, text] : stops) {
        quarle_agent::AgentOutput output;
        output.stop_reason = reason;
        EXPECT_EQ(mapped(ev::Complete{output}),
                  std::string(R"({"type":"run_complete","payload":{"run_id":"00000000-0000-4000-8000-000000000001","stop_reason":")") +
                      text + "\"}}");
    }
}

TEST(MapEvent, CostUpdatesCarryWhatWasAdded) {
    UsageTotals totals;
    // Against zero totals the whole amounts come out, and 0.01 dollars is 10000 micro-dollars. The
    // event's last field is 0 here, and "tokens_before" is then absent.
    EXPECT_EQ(mapped(ev::Cost{0.01, 0.01, 1000, 10, 5, 0, 0}, totals),
              R"({"type":"cost_update","payload":{"tokens_prompt":1000,"tokens_completion":10,"tokens_cache_read":5,"tokens_cache_write":0,"cost_usd_micros":10000}})");
    // Token counts are differences from the event before: 1500 - 1000 gives 500 and 10 - 10 gives
    // 0. Cache reads fall from 5 to 0, which gives 0 and not a wrapped unsigned number.
    EXPECT_EQ(mapped(ev::Cost{0.015, 0.025, 1500, 10, 0, 0, 2000}, totals),
              R"({"type":"cost_update","payload":{"tokens_prompt":500,"tokens_completion":0,"tokens_cache_read":0,"tokens_cache_write":0,"cost_usd_micros":15000,"tokens_before":2000}})");
    // Totals that go down give 0 and are taken over all the same.
    EXPECT_EQ(mapped(ev::Cost{0, 0.001, 100, 0, 0, 0, 0}, totals),
              R"({"type":"cost_update","payload":{"tokens_prompt":0,"tokens_completion":0,"tokens_cache_read":0,"tokens_cache_write":0,"cost_usd_micros":0}})");
    // The lower total is now the base, so a following event with 150 input tokens would report 50.
    EXPECT_EQ(totals.input, 100u);
    EXPECT_EQ(totals.cost, 0.001);

    // Rounds to the nearest micro-dollar: 0.4 gives 0 and 0.5 gives 1. Negative, NaN and huge
    // amounts need their own handling, since converting a double outside the integer's range is
    // undefined behaviour.
    EXPECT_EQ(usd_micros(0.0000004), 0u);
    EXPECT_EQ(usd_micros(0.0000005), 1u);
    EXPECT_EQ(usd_micros(-3), 0u);
    EXPECT_EQ(usd_micros(std::nan("")), 0u);
    EXPECT_EQ(usd_micros(1e300), UINT64_MAX);
}

// The "Provider error:" prefix is dropped first, then a status followed by a colon picks the kind:
// 429 is a rate limit, 401 is unauthorized, others are provider errors. Text whose status can't be
// read, as with "abc" or 70000, is kept whole, and so is "HTTP 500" without a colon. "Provider
// error 429: x" lacks the colon after the prefix, so it isn't taken for a rate limit.
TEST(MapProviderError, ReadsTheKnownForms) {
    const std::pair<const char*, AgentError> cases[] = {
        {"Provider error: HTTP 429: slow down", AgentError::provider_rate_limit("slow down")},
        {"HTTP 401:", AgentError::unauthorized("session expired — sign in again")},
        {"  HTTP +401: bad token ", AgentError::unauthorized("bad token")},
        {"HTTP 500", AgentError::provider_error("HTTP 500")},
        {"HTTP 503: overloaded", AgentError::provider_error("overloaded")},
        {"HTTP abc: x", AgentError::provider_error("HTTP abc: x")},
        {"HTTP 70000: x", AgentError::provider_error("HTTP 70000: x")},
        {"Authentication error: bad key", AgentError::unauthorized("bad key")},
        {"Provider error 429: x", AgentError::provider_error("Provider error 429: x")},
        {"Provider error:   stream broke", AgentError::provider_error("stream broke")},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(map_provider_error(text), want);
    }
}

// A failed reply of the gateway names it and its status, whatever the status; a request nothing
// answered says so; what is neither reads as without a gateway.
TEST(MapGatewayError, NamesTheGatewayAndTheStatus) {
    const std::string g = "https://gw.example/agent/v1/proxy";
    // The status still picks the kind of error, but here it also stays in the text. A JSON body is
    // reduced to its error message and an HTML page to its title, with tags matched in either
    // case; a blank body leaves the status alone.
    const std::pair<std::string, AgentError> cases[] = {
        {"Provider error: HTTP 502: Short failure text.",
         AgentError::provider_error("the model gateway " + g + " answered HTTP 502: Short failure text.")},
        {"HTTP 500", AgentError::provider_error("the model gateway " + g + " answered HTTP 500")},
        {"HTTP 503:   ", AgentError::provider_error("the model gateway " + g + " answered HTTP 503")},
        {"HTTP 429: slow down", AgentError::provider_rate_limit("the model gateway " + g + " answered HTTP 429: slow down")},
        {"HTTP 401: bad token", AgentError::unauthorized("the model gateway " + g + " answered HTTP 401: bad token")},
        {"HTTP 401:", AgentError::unauthorized("the model gateway " + g + " answered HTTP 401: session expired — sign in again")},
        {R"(HTTP 401: {"error":{"message":"Unauthorized: token rejected"}})",
         AgentError::unauthorized("the model gateway " + g + " answered HTTP 401: Unauthorized: token rejected")},
        {"HTTP 502: <html><head><title>502 Bad Gateway</title></head><body><center>nginx</center></body></html>",
         AgentError::provider_error("the model gateway " + g + " answered HTTP 502: an HTML page titled \"502 Bad Gateway\"")},
        {"HTTP 503: <HTML><BODY>down</BODY></HTML>",
         AgentError::provider_error("the model gateway " + g + " answered HTTP 503: an HTML page without a title")},
        {"the server could not be reached: Couldn't connect to server",
         AgentError::provider_error("the model gateway " + g + " could not be reached: Couldn't connect to server")},
        {"Provider error: stream broke", AgentError::provider_error("stream broke")},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(map_gateway_error(text, g), want);
        // With an empty address both functions must agree on every case, JSON and HTML bodies
        // included.
        EXPECT_EQ(map_gateway_error(text, ""), map_provider_error(text));
    }
    // The text already opens with the status passed beside it, which must not appear twice.
    EXPECT_EQ(gateway_answer(g, 500, "HTTP 500 Internal Server Error"),
              "the model gateway " + g + " answered HTTP 500 Internal Server Error");
    // The sign-in's own refusal is said once.
    EXPECT_EQ(map_provider_error("Authentication error: no active session").display(), "Unauthorized: no active session");
}

// A final reply with no text but blanks and no tool call is an empty answer; reasoning alone is
// none, and a reply cut at its limit is not judged here.
TEST(IsEmptyAnswer, NeedsATextOrACall) {
    using quarle_types::ContentBlock;
    using quarle_types::Message;
    using quarle_types::Role;
    using quarle_types::StopReason;
    // Defaults to EndTurn, so a case names a stop reason only where that is what it tests.
    auto output = [](std::vector<ContentBlock> blocks, StopReason why = StopReason::EndTurn) {
        quarle_agent::AgentOutput out;
        out.message = Message::with_blocks(Role::Assistant, std::move(blocks));
        out.stop_reason = why;
        return out;
    };
    EXPECT_TRUE(is_empty_answer(output({})));
    EXPECT_TRUE(is_empty_answer(output({ContentBlock::text(" \n")})));
    EXPECT_TRUE(is_empty_answer(output({quarle_types::ThinkingBlock{"hmm", ""}})));
    EXPECT_FALSE(is_empty_answer(output({ContentBlock::text("done")})));
    EXPECT_FALSE(is_empty_answer(output({quarle_types::ToolUseBlock{"t1", "read_file", nlohmann::json::object()}})));
    // Has the same empty content as the first check; only the stop reason turns the answer round.
    EXPECT_FALSE(is_empty_answer(output({}, StopReason::MaxTokens)));
}

}  // namespace
}  // namespace agent_core::quarle_adapter

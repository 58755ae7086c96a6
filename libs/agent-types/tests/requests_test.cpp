/*
 * Feeds JSON values and JSON text to the request readers and compares the resulting record, or the
 * exact error text, with what is expected. Many inputs start from one minimal valid object and
 * have keys set or erased through with() and without(), so a row shows just what it changes. A
 * table row with an empty error must be accepted and may have its record checked further; any
 * other row must fail with precisely the message given. The remaining tests cover the writers,
 * where key order, nulls, escaping and clamped counts matter, and the wording that wraps a
 * reader's message for a command.
 */
#include "agent_types/requests.hpp"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace agent_types {
namespace {

using nlohmann::json;

// to_string() is compared with this very text, so it must stay in the lower-case, hyphenated form
// that the id prints.
constexpr const char* kRun = "0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10";
constexpr const char* kConv = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Only keys that have no default belong here. The first test reads this object to see the
// defaults, so an extra key would hide the default it replaces. Inside the model, temperature is
// required while maxTokens may be left out.
json minimal_request() {
    return json{{"runId", kRun},
                {"conversationId", kConv},
                {"mode", "agent"},
                {"prompt", "hi"},
                {"model", {{"provider", "anthropic"}, {"model", "m"}, {"temperature", 0.5}}}};
}

// The base comes in by value, so the caller's object stays as it was and one base can serve a
// whole table. Calls nest to set several keys: setting context_window to 1 and then contextWindow
// to 2 leaves both in the object, which is how the duplicate case is made.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

// Erasing a key that is not there does nothing, so a misspelt key leaves the request complete and
// the row fails because the reader accepts it.
json without(json base, const std::string& key) {
    base.erase(key);
    return base;
}

TEST(RunRequest, MinimalObjectTakesEveryDefault) {
    auto r = read_run_request(minimal_request());
    // The test has to stop here on failure, because the next line dereferences the result. The
    // error is evaluated only when the assertion fails.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const RunRequest& req = *r;
    EXPECT_EQ(req.run_id.to_string(), kRun);
    EXPECT_EQ(req.mode, RunMode::Agent);
    EXPECT_EQ(req.engine, EngineId::Quarle);
    EXPECT_TRUE(req.auto_compact);
    EXPECT_EQ(req.auto_compact_threshold_pct, 90);
    EXPECT_TRUE(req.history.empty());
    EXPECT_TRUE(req.attachments.empty());
    EXPECT_TRUE(req.instructions_disabled.empty());
    EXPECT_TRUE(req.progress_notes.empty());
    // An optional counts by presence, not by content: a limits record with nothing set would still
    // make this fail. The chain passes only if every operand is false, and a failure does not tell
    // which one was set.
    EXPECT_FALSE(req.workspace_root || req.limits || req.plan_context || req.permissions || req.context_window ||
                 req.live_plan || req.instructions || req.invoked_command);
    EXPECT_FALSE(req.thorough_reasoning || req.enable_subagents || req.direct_routing || req.import_external_skills ||
                 req.context_window_configured || req.allow_user_questions);
    EXPECT_FLOAT_EQ(req.model.temperature, 0.5f);
}

// Each case: a request value and either a check on the record or the exact refusal.
struct Case {
    const char* name;
    json input;
    std::string error;                               // empty: accepted
    // The default lets a row leave the check out. An empty std::function tests false, and calling
    // it would throw, so the loop tests it first.
    std::function<void(const RunRequest&)> check{};  // for accepted input
};

// An enum is read from a string or from a map with one key whose value is null, so {"build": null}
// means the same as "build". The camelCase and snake_case spellings name one field: either alone
// is read, and both together are a duplicate, reported under the camelCase name. Missing fields
// are reported in the record's order, not the order of removal: without prompt and mode, the
// message names mode.
TEST(RunRequest, ReadsOrRefusesWithExactText) {
    // Null and a missing key are not the same thing. For workspaceRoot, limits and planContext
    // null means absent, but engine, autoCompactThresholdPct, history and progressNotes refuse it,
    // although each of them may be left out to get its default.
    const json base = minimal_request();
    // Number checks follow the width of the type, not the meaning of the field. The threshold is a
    // u8, so 150 passes although it is a percentage, while 300 and -1 are invalid values and 9.5
    // is an invalid type. maxTokens fails at 4294967296, one past the largest u32. A
    // compressionRatio of 1e300 is not refused: it becomes infinity as a 32-bit float.
    const Case cases[] = {
        {"engine default is quarle", with(base, "engine", "default"), "",
         [](const RunRequest& r) { EXPECT_EQ(r.engine, EngineId::Quarle); }},
        {"engine codex", with(base, "engine", "claude-code"), "",
         [](const RunRequest& r) { EXPECT_EQ(r.engine, EngineId::ClaudeCode); }},
        {"engine null refused", with(base, "engine", nullptr), "invalid type: null, expected string or map"},
        {"engine unknown", with(base, "engine", "gpt"),
         "unknown variant `gpt`, expected one of `quarle`, `default`, `codex`, `claude-code`"},
        {"mode case-sensitive", with(base, "mode", "Build"),
         "unknown variant `Build`, expected one of `chat`, `ask`, `plan`, `agent`, `build`"},
        {"unknown mode with a line break stays one line", with(base, "mode", "chat\nask"),
         "unknown variant `chat\\nask`, expected one of `chat`, `ask`, `plan`, `agent`, `build`"},
        {"mode as single-key map", with(base, "mode", json{{"build", nullptr}}), "",
         [](const RunRequest& r) { EXPECT_EQ(r.mode, RunMode::Build); }},
        {"mode map with value", with(base, "mode", json{{"build", 1}}), "invalid type: integer `1`, expected unit variant"},
        {"mode empty map", with(base, "mode", json::object()), "invalid value: map, expected map with a single key"},
        {"mode number", with(base, "mode", 3), "invalid type: integer `3`, expected string or map"},
        {"snake alias alone", with(base, "context_window", 200000), "",
         [](const RunRequest& r) { EXPECT_EQ(r.context_window, 200000u); }},
        {"alias with primary", with(with(base, "context_window", 1), "contextWindow", 2),
         "duplicate field `contextWindow`"},
        {"threshold 150 accepted", with(base, "autoCompactThresholdPct", 150), "",
         [](const RunRequest& r) { EXPECT_EQ(r.auto_compact_threshold_pct, 150); }},
        {"threshold 300 refused", with(base, "autoCompactThresholdPct", 300),
         "invalid value: integer `300`, expected u8"},
        {"threshold negative", with(base, "auto_compact_threshold_pct", -1),
         "invalid value: integer `-1`, expected u8"},
        {"threshold fraction", with(base, "autoCompactThresholdPct", 9.5),
         "invalid type: floating point `9.5`, expected u8"},
        {"threshold null", with(base, "autoCompactThresholdPct", nullptr), "invalid type: null, expected u8"},
        {"autoCompact false", with(base, "auto_compact", false), "",
         [](const RunRequest& r) { EXPECT_FALSE(r.auto_compact); }},
        {"nulls for optionals", with(with(with(base, "workspaceRoot", nullptr), "limits", nullptr), "planContext", nullptr),
         "", [](const RunRequest& r) { EXPECT_FALSE(r.workspace_root || r.limits || r.plan_context); }},
        {"history null", with(base, "history", nullptr), "invalid type: null, expected a sequence"},
        {"progressNotes null", with(base, "progressNotes", nullptr), "invalid type: null, expected a sequence"},
        {"limits empty object", with(base, "limits", json::object()), "",
         [](const RunRequest& r) {
             // An empty object yields a limits record that is present with nothing set, whereas
             // null yields no record at all.
             ASSERT_TRUE(r.limits);
             EXPECT_EQ(*r.limits, RunLimits{});
         }},
        {"limits array of one", with(base, "limits", json::array({1000000})), "",
         [](const RunRequest& r) {
             // An array fills the members by position, so the single 1000000 lands in
             // max_usd_micros. The two missing elements simply leave their limits unset.
             ASSERT_TRUE(r.limits);
             EXPECT_EQ(r.limits->max_usd_micros, 1000000u);
             EXPECT_FALSE(r.limits->max_steps || r.limits->max_secs);
         }},
        {"unknown key ignored", with(base, "somethingNew", json{{"x", nullptr}}), ""},
        {"missing model", without(base, "model"), "missing field `model`"},
        {"missing first of several", without(without(base, "prompt"), "mode"), "missing field `mode`"},
        {"bad run id type", with(base, "runId", 7), "invalid type: integer `7`, expected a formatted UUID string"},
        {"bad run id text", with(base, "runId", "not-a-uuid"),
         "invalid UUID \"not-a-uuid\": expected 32 hex digits grouped 8-4-4-4-12 by hyphens"},
        {"workspaceRoot type", with(base, "workspaceRoot", 1), "invalid type: integer `1`, expected path string"},
        {"prompt type", with(base, "prompt", true), "invalid type: boolean `true`, expected a string"},
        {"compressionRatio integer", with(base, "compressionRatio", 2), "",
         [](const RunRequest& r) { EXPECT_EQ(r.compression_ratio, 2.0f); }},
        {"compressionRatio beyond f32", with(base, "compressionRatio", 1e300), "",
         [](const RunRequest& r) { EXPECT_TRUE(std::isinf(*r.compression_ratio)); }},
        {"compressionRatio string", with(base, "compressionRatio", "2"),
         "invalid type: string \"2\", expected f32"},
        {"model temperature missing",
         with(base, "model", json{{"provider", "p"}, {"model", "m"}}), "missing field `temperature`"},
        {"model maxTokens too large",
         with(base, "model", json{{"provider", "p"}, {"model", "m"}, {"temperature", 1}, {"maxTokens", 4294967296}}),
         "invalid value: integer `4294967296`, expected u32"},
        {"model as array of 4", with(base, "model", json::array({"p", "m", 0.25, nullptr})), "",
         [](const RunRequest& r) {
             // In array form the model needs all four elements, with null standing for no
             // maxTokens; three are refused. In object form the same key can just be left out.
             EXPECT_EQ(r.model.provider, "p");
             EXPECT_FALSE(r.model.max_tokens);
         }},
        {"model array of 3", with(base, "model", json::array({"p", "m", 0.25})),
         "invalid length 3, expected struct ModelConfig with 4 elements"},
        {"model wrong type", with(base, "model", "m"), "invalid type: string \"m\", expected struct ModelConfig"},
        {"plan context without summary", with(base, "planContext", json{{"planId", "p"}, {"stepId", "s"}}), "",
         [](const RunRequest& r) {
             // A missing summary becomes an empty string, but an explicit null is refused, since
             // the member is a plain string with a default and not an optional.
             ASSERT_TRUE(r.plan_context);
             EXPECT_EQ(r.plan_context->summary, "");
         }},
        {"plan context summary null",
         with(base, "planContext", json{{"planId", "p"}, {"stepId", "s"}, {"summary", nullptr}}),
         "invalid type: null, expected a string"},
        {"attachment without extractedText",
         with(base, "attachments",
              json::array({{{"id", "a"}, {"name", "n"}, {"contentType", "text/plain"}, {"dataBase64", "eA=="}}})),
         "", [](const RunRequest& r) { ASSERT_EQ(r.attachments.size(), 1u); }},
        {"history message without content", with(base, "history", json::array({{{"role", "user"}}})),
         "missing field `content`"},
        {"history as arrays", with(base, "history", json::array({json::array({"user", "hello"})})), "",
         [](const RunRequest& r) { EXPECT_EQ(r.history.at(0), (HistoryMessage{"user", "hello"})); }},
        {"live plan step array too long", with(base, "livePlan", json::array({json::array({"1", "t", "done", "x"})})),
         "invalid length 4, expected fewer elements in array"},
        {"helper limits", with(base, "helperLimits", json{{"maxHelpers", 255}}), "",
         [](const RunRequest& r) { EXPECT_EQ(r.helper_limits->max_helpers, 255); }},
        {"helper limits empty array", with(base, "helperLimits", json::array()),
         "invalid length 0, expected struct HelperLimits with 1 element"},
        {"local runtime of 4", with(base, "localRuntime", json::array({"http://127.0.0.1:11434", 8192, 1024, 10})), "",
         [](const RunRequest& r) {
             // Four elements are enough and three are not, because the members after the fourth
             // have defaults. The refusal still quotes the full size of the record, 6, and not the
             // smallest length that would pass.
             ASSERT_TRUE(r.local_runtime);
             EXPECT_FALSE(r.local_runtime->compact_prompt);
             EXPECT_EQ(r.local_runtime->num_ctx, 8192u);
         }},
        {"local runtime of 3", with(base, "localRuntime", json::array({"u", 1, 2})),
         "invalid length 3, expected struct LocalRuntime with 6 elements"},
        {"permissions nested error", with(base, "permissions", json{{"allowNetwork", "true"}}),
         "invalid type: string \"true\", expected a boolean"},
        {"instructions nested", with(base, "instructions", json{{"notices", json::array({"n"})}}), "",
         [](const RunRequest& r) { EXPECT_EQ(r.instructions->notices, std::vector<std::string>{"n"}); }},
        {"not an object", json("run"), "invalid type: string \"run\", expected struct RunRequest"},
        {"null request", json(nullptr), "invalid type: null, expected struct RunRequest"},
        {"array of 9", json::array({kRun, kConv, "chat", "p", json::array(), json::array(), nullptr, nullptr,
                                    json::array({"p", "m", 1, nullptr})}),
         "invalid length 9, expected struct RunRequest with 34 elements"},
        {"array of 10", json::array({kRun, kConv, "chat", "p", json::array(), json::array(), nullptr, "/w",
                                     json::array({"p", "m", 1, nullptr}), nullptr}),
         "", [](const RunRequest& r) {
             // Ten elements are the shortest array accepted here: nine are refused, and the
             // members from the eleventh on take their defaults. The eighth element is the
             // workspace root.
             EXPECT_EQ(r.workspace_root, std::filesystem::path("/w"));
             // The array ends long before this member, so the value is its default, true.
             EXPECT_TRUE(r.auto_compact);
         }},
    };
    for (const Case& c : cases) {
        // All rows share the same assertion lines, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        auto r = read_run_request(c.input);
        if (c.error.empty()) {
            // ASSERT leaves the whole test, so the rows after an unexpected refusal do not run.
            ASSERT_TRUE(r.has_value()) << r.error().message;
            // An ASSERT inside a check returns only from that lambda. The failure is recorded and
            // the loop goes on to the next row.
            if (c.check) c.check(*r);
        } else {
            ASSERT_FALSE(r.has_value());
            // The whole message is compared, so a change to a quote mark, to the order of the
            // listed variants or to a type name in the reader breaks the row.
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// The elements stand in the record's field order. A field inserted in the middle of the record
// shifts each later position, and this literal has to shift with it.
TEST(RunRequest, ArrayOfAllFieldsAndOneTooMany) {
    json all = json::array({kRun, kConv, "build", "p", json::array(), json::array(), "ws", "/w",
                            json::array({"p", "m", 1, 5}), nullptr, "codex", "http://127.0.0.1:1", 0.5, nullptr,
                            json::array(), true, "high", "fast", true, true, json::array({3}), json::array(),
                            json::array({"a"}), true, "skill", json::array({"cmd"}), 1000, true, false, 80,
                            json::array(), json::array({"note"}), true, json::array({1, 2, 3})});
    // Without this check a miscounted literal could still be read, because a short array is
    // accepted and the rest filled with defaults.
    ASSERT_EQ(all.size(), 34u);
    auto r = read_run_request(all);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // These values differ from the defaults on purpose: Codex against Quarle, 80 against 90, false
    // against true. A reader that skipped the elements and used defaults would fail here.
    EXPECT_EQ(r->engine, EngineId::Codex);
    EXPECT_EQ(r->auto_compact_threshold_pct, 80);
    EXPECT_FALSE(r->auto_compact);
    EXPECT_EQ(r->limits, (RunLimits{1, 2, 3}));
    // The one-element array sets the first member and leaves the second as an empty string.
    EXPECT_EQ(r->invoked_command, (InvokedCommand{"cmd", ""}));
    // An empty array gives a permissions record that is present and holds defaults. helperLimits,
    // by contrast, refuses an empty array.
    ASSERT_TRUE(r->permissions);
    EXPECT_EQ(*r->permissions, PermissionSnapshot{});

    // The count alone decides: a 35th element is refused even when it is null. In an object, an
    // unknown key would have been ignored.
    all.push_back(nullptr);
    auto over = read_run_request(all);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "invalid length 35, expected fewer elements in array");
}

TEST(RunLimits, WriterKeepsOrderAndNullsAndReadsBack) {
    RunLimits steps_only;
    steps_only.max_steps = 40;
    // Unset limits are written as null rather than left out, and the text keeps the record's
    // order.
    EXPECT_EQ(to_json_text(steps_only), R"({"maxUsdMicros":null,"maxSteps":40,"maxSecs":null})");
    // The value form sorts its keys, because a nlohmann::json object is an ordered map by default.
    // That is why maxSecs comes first here and last in the text.
    EXPECT_EQ(to_json_value(steps_only).dump(), R"({"maxSecs":null,"maxSteps":40,"maxUsdMicros":null})");

    // The first two numbers are the largest u64 and u32. The first would be rounded if it passed
    // through a double, so the round trip shows that whole numbers stay exact.
    const RunLimits full{18446744073709551615u, 4294967295u, 7};
    auto back = read_run_limits_text(to_json_text(full));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);
}

// A parsed JSON object holds one value per key, so a repeated key can be seen only while reading
// the text itself.
TEST(RunLimits, TextReaderRefusesRepeatedKeys) {
    struct TextCase {
        const char* text;
        std::string error;
    };
    // Errors come up in text order: with "x" followed by a second maxSteps, the wrong type of the
    // first is reported before the repeat is reached. The empty array is accepted because all
    // three limits are optional, and a fourth element is one too many.
    const TextCase cases[] = {
        {R"({"maxSteps":1,"maxSteps":2})", "duplicate field `maxSteps`"},
        {R"({"other":1,"other":2,"maxSecs":5})", ""},  // unknown keys may repeat
        {R"({"maxSteps":"x","maxSteps":2})", "invalid type: string \"x\", expected u32"},  // text order
        {R"([1,2,3,4])", "invalid length 4, expected fewer elements in array"},
        {R"([])", ""},
        {R"(5)", "invalid type: integer `5`, expected struct RunLimits"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_run_limits_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
            // A refusal from text must also carry a position, even when the whole document has the
            // wrong type, as with 5.
            EXPECT_TRUE(r.error().where.known());
        }
    }
}

TEST(HistoryMessage, WritesRoleThenContent) {
    // The role comes first although sorted keys would put content first, and the quote inside the
    // content is written with a backslash.
    EXPECT_EQ(to_json_text(HistoryMessage{"user", "a\"b"}), R"({"role":"user","content":"a\"b"})");
}

TEST(CompactSessionRequest, ReadsOrRefuses) {
    // These three keys are the required ones, and they are also the first three array elements: an
    // array of three is accepted and one of two is refused.
    const json base = {{"conversationId", kConv}, {"provider", "p"}, {"model", "m"}};
    struct CCase {
        const char* name;
        json input;
        std::string error;
    };
    const CCase cases[] = {
        {"minimal", base, ""},
        {"snake id", json{{"conversation_id", kConv}, {"provider", "p"}, {"model", "m"}}, ""},
        {"local_runtime null", with(base, "local_runtime", nullptr), ""},
        {"progress_notes null", with(base, "progress_notes", nullptr), "invalid type: null, expected a sequence"},
        {"both ids", with(base, "conversation_id", kConv), "duplicate field `conversationId`"},
        {"missing provider", without(base, "provider"), "missing field `provider`"},
        {"array of three", json::array({kConv, "p", "m"}), ""},
        {"array of two", json::array({kConv, "p"}),
         "invalid length 2, expected struct CompactSessionRequest with 11 elements"},
        {"array of twelve",
         json::array({kConv, "p", "m", json::array(), nullptr, nullptr, nullptr, nullptr, nullptr, json::array(), 90, 1}),
         "invalid length 12, expected fewer elements in array"},
        {"threshold", with(base, "autoCompactThresholdPct", 50), ""},
        {"number", json(1), "invalid type: integer `1`, expected struct CompactSessionRequest"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_compact_session_request(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            // These checks run for every accepted row, so a row that sets history, progress notes,
            // a local runtime, a live plan or a context window would need its own handling.
            EXPECT_TRUE(r->history.empty());
            EXPECT_TRUE(r->progress_notes.empty());
            EXPECT_FALSE(r->local_runtime || r->live_plan || r->context_window);
            // json::value() throws on anything but an object, so array rows go straight to the
            // default of 90. The lookup knows only the camelCase key; a row using the snake_case
            // spelling would be compared with 90.
            EXPECT_EQ(r->auto_compact_threshold_pct, c.input.is_object() ? c.input.value("autoCompactThresholdPct", 90) : 90);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(CompactSessionResponse, WritesSnakeCaseInOrderWithSaturatedCounts) {
    // The count after compaction is larger than the one before, and the difference stops at 0
    // instead of wrapping round.
    auto empty = CompactSessionResponse::make("", {}, 10, 20, CompactMethod::Snip);
    EXPECT_EQ(empty.to_json_text(),
              R"({"summary":"","kept_messages":[],"before_tokens":10,"after_tokens":20,"tokens_freed":0,"method":"snip"})");
    // The freed count is the full 64-bit difference, clamped only afterwards. 2^40 - 5 is clamped
    // to 4294967295; subtracting from the already clamped 4294967295 would give 4294967290.
    auto big = CompactSessionResponse::make("s", {{"assistant", "x"}}, 1ull << 40, 5, CompactMethod::Summary);
    EXPECT_EQ(big.to_json_text(),
              R"({"summary":"s","kept_messages":[{"role":"assistant","content":"x"}],"before_tokens":4294967295,)"
              R"("after_tokens":5,"tokens_freed":4294967295,"method":"summary"})");
}

TEST(InvalidArgs, Wording) {
    // The argument's name comes before the command's, and the reader's message is appended
    // unchanged.
    EXPECT_EQ(invalid_args_message("request", "run_start", "missing field `model`"),
              "invalid args `request` for command `run_start`: missing field `model`");
}

}  // namespace
}  // namespace agent_types

/*
 * Maps the records of a run or compaction request to their JSON form. For reading, each record
 * type has a schema that ties JSON keys to struct members, and the read functions only name the
 * type to read and leave the work to the record library. The schema and enum tables are
 * function-local statics, built on first use and then shared by reference for the rest of the
 * program. Writing does not use the schemas: the writers spell out their keys again, so a key
 * changed on one side has to be changed on the other too.
 */
#include "agent_types/requests.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "json_out.hpp"

namespace agent_types {

using record::EnumSpec;
using record::Schema;
using record::Tag;

// The Tag parameter carries no data; it only selects the overload for an enum type. These strings
// are the accepted spellings of the mode in a request, so changing one changes the format that
// callers must send.
const EnumSpec<RunMode>& enum_spec(Tag<RunMode>) {
    static const EnumSpec<RunMode> spec{{"chat", RunMode::Chat},
                                        {"ask", RunMode::Ask},
                                        {"plan", RunMode::Plan},
                                        {"agent", RunMode::Agent},
                                        {"build", RunMode::Build}};
    return spec;
}

// Two names lead to Quarle, so after reading, a request that said "default" can no longer be told
// apart from one that said "quarle".
const EnumSpec<EngineId>& enum_spec(Tag<EngineId>) {
    static const EnumSpec<EngineId> spec{{"quarle", EngineId::Quarle},
                                         {"default", EngineId::Quarle},
                                         {"codex", EngineId::Codex},
                                         {"claude-code", EngineId::ClaudeCode}};
    return spec;
}

std::string_view to_string(RunMode mode) { return record::enum_name(mode); }
std::string_view to_string(EngineId engine) { return record::enum_name(engine); }

// Whatever is not Snip is reported as "summary", so a further CompactMethod value needs its own
// case here or it will be written under the wrong name without any error.
std::string_view to_string(CompactMethod method) {
    return method == CompactMethod::Snip ? "snip" : "summary";
}

// Initialisation of a local static is thread-safe in C++, so the first readers may arrive from
// several threads at once. Only maxTokens is registered as optional here.
const Schema<ModelConfig>& record_schema(Tag<ModelConfig>) {
    static const auto schema = Schema<ModelConfig>("ModelConfig", 4)
                                   .required("provider", &ModelConfig::provider)
                                   .required("model", &ModelConfig::model)
                                   .required("temperature", &ModelConfig::temperature)
                                   .field("maxTokens", &ModelConfig::max_tokens);
    return schema;
}

// The file content stays base64 text in data_base64; this mapping does not decode it.
// extractedText is the one optional key.
const Schema<Attachment>& record_schema(Tag<Attachment>) {
    static const auto schema = Schema<Attachment>("Attachment", 4)
                                   .required("id", &Attachment::id)
                                   .required("name", &Attachment::name)
                                   .required("contentType", &Attachment::content_type)
                                   .required("dataBase64", &Attachment::data_base64)
                                   .field("extractedText", &Attachment::extracted_text);
    return schema;
}

// The quoted names are the JSON format and the member pointers are the C++ side. A member can be
// renamed freely, but changing a string breaks existing senders. keepAlive and compactPrompt may
// be left out.
const Schema<LocalRuntime>& record_schema(Tag<LocalRuntime>) {
    static const auto schema = Schema<LocalRuntime>("LocalRuntime", 4)
                                   .required("baseUrl", &LocalRuntime::base_url)
                                   .required("numCtx", &LocalRuntime::num_ctx)
                                   .required("maxOutputTokens", &LocalRuntime::max_output_tokens)
                                   .required("maxTurns", &LocalRuntime::max_turns)
                                   .field("keepAlive", &LocalRuntime::keep_alive)
                                   .field("compactPrompt", &LocalRuntime::compact_prompt);
    return schema;
}

// A plan context has to name both the plan and the step, while its summary is optional.
const Schema<PlanContext>& record_schema(Tag<PlanContext>) {
    static const auto schema = Schema<PlanContext>("PlanContext", 2)
                                   .required("planId", &PlanContext::plan_id)
                                   .required("stepId", &PlanContext::step_id)
                                   .field("summary", &PlanContext::summary);
    return schema;
}

// Used for the livePlan entries of both request types below, so a change here affects runs and
// compactions alike. No key is optional.
const Schema<LivePlanStep>& record_schema(Tag<LivePlanStep>) {
    static const auto schema = Schema<LivePlanStep>("LivePlanStep", 3)
                                   .required("id", &LivePlanStep::id)
                                   .required("title", &LivePlanStep::title)
                                   .required("status", &LivePlanStep::status);
    return schema;
}

// The same record is also written out, in compaction responses for example, with the keys role and
// content. Keep the spelling here equal to the written one, or kept messages cannot be sent back
// as history.
const Schema<HistoryMessage>& record_schema(Tag<HistoryMessage>) {
    static const auto schema = Schema<HistoryMessage>("HistoryMessage", 2)
                                   .required("role", &HistoryMessage::role)
                                   .required("content", &HistoryMessage::content);
    return schema;
}

// The single key is required, so a request that wants no helper limits leaves out the whole
// helperLimits object instead of sending an empty one.
const Schema<HelperLimits>& record_schema(Tag<HelperLimits>) {
    static const auto schema =
        Schema<HelperLimits>("HelperLimits", 1).required("maxHelpers", &HelperLimits::max_helpers);
    return schema;
}

// No key is required, so each limit can be given alone or left out. The keys have to stay equal to
// those that the RunLimits writer below puts out, or written limits could not be read back.
const Schema<RunLimits>& record_schema(Tag<RunLimits>) {
    static const auto schema = Schema<RunLimits>("RunLimits", 0)
                                   .field("maxUsdMicros", &RunLimits::max_usd_micros)
                                   .field("maxSteps", &RunLimits::max_steps)
                                   .field("maxSecs", &RunLimits::max_secs);
    return schema;
}

// Only runId, conversationId, mode, prompt and model are required; the other keys are optional, so
// older senders that do not know them keep working. A new key should be added with field for the
// same reason. Nested records such as model, planContext and limits have schemas of their own
// above.
const Schema<RunRequest>& record_schema(Tag<RunRequest>) {
    using R = RunRequest;
    // Four entries also name a snake-case spelling: the two contextWindow keys and the two
    // autoCompact keys. The remaining multi-word keys, such as proxyBaseUrl, are registered in
    // camel case alone.
    static const auto schema = Schema<R>("RunRequest", 10)
                                   .required("runId", &R::run_id)
                                   .required("conversationId", &R::conversation_id)
                                   .required("mode", &R::mode)
                                   .required("prompt", &R::prompt)
                                   .field("history", &R::history)
                                   .field("attachments", &R::attachments)
                                   .field("workspaceId", &R::workspace_id)
                                   .field("workspaceRoot", &R::workspace_root)
                                   .required("model", &R::model)
                                   .field("planContext", &R::plan_context)
                                   .field("engine", &R::engine)
                                   .field("proxyBaseUrl", &R::proxy_base_url)
                                   .field("compressionRatio", &R::compression_ratio)
                                   .field("localRuntime", &R::local_runtime)
                                   .field("permissions", &R::permissions)
                                   .field("thoroughReasoning", &R::thorough_reasoning)
                                   .field("reasoningEffort", &R::reasoning_effort)
                                   .field("speed", &R::speed)
                                   .field("enableSubagents", &R::enable_subagents)
                                   .field("directRouting", &R::direct_routing)
                                   .field("helperLimits", &R::helper_limits)
                                   .field("instructions", &R::instructions)
                                   .field("instructionsDisabled", &R::instructions_disabled)
                                   .field("importExternalSkills", &R::import_external_skills)
                                   .field("invokedSkill", &R::invoked_skill)
                                   .field("invokedCommand", &R::invoked_command)
                                   .field("contextWindow", &R::context_window, "context_window")
                                   .field("contextWindowConfigured", &R::context_window_configured,
                                          "context_window_configured")
                                   .field("autoCompact", &R::auto_compact, "auto_compact")
                                   .field("autoCompactThresholdPct", &R::auto_compact_threshold_pct,
                                          "auto_compact_threshold_pct")
                                   .field("livePlan", &R::live_plan)
                                   .field("progressNotes", &R::progress_notes)
                                   .field("allowUserQuestions", &R::allow_user_questions)
                                   .field("limits", &R::limits);
    return schema;
}

// Here each key whose camel-case and snake-case spellings differ is registered with both, unlike
// in RunRequest, where proxyBaseUrl and livePlan have one spelling. provider, model and history
// are single words and need no second form. A new multi-word key should follow the same pattern.
const Schema<CompactSessionRequest>& record_schema(Tag<CompactSessionRequest>) {
    using R = CompactSessionRequest;
    static const auto schema = Schema<R>("CompactSessionRequest", 3)
                                   .required("conversationId", &R::conversation_id, "conversation_id")
                                   .required("provider", &R::provider)
                                   .required("model", &R::model)
                                   .field("history", &R::history)
                                   .field("contextWindow", &R::context_window, "context_window")
                                   .field("proxyBaseUrl", &R::proxy_base_url, "proxy_base_url")
                                   .field("compressionRatio", &R::compression_ratio, "compression_ratio")
                                   .field("localRuntime", &R::local_runtime, "local_runtime")
                                   .field("livePlan", &R::live_plan, "live_plan")
                                   .field("progressNotes", &R::progress_notes, "progress_notes")
                                   .field("autoCompactThresholdPct", &R::auto_compact_threshold_pct,
                                          "auto_compact_threshold_pct");
    return schema;
}

// Takes JSON that is already parsed, so a syntax error has to be dealt with before this call. What
// remains to fail here is a mismatch with the schema.
mivo::Result<RunRequest, record::ReadError> read_run_request(const nlohmann::json& value) {
    return record::read_json<RunRequest>(value);
}

mivo::Result<CompactSessionRequest, record::ReadError> read_compact_session_request(const nlohmann::json& value) {
    return record::read_json<CompactSessionRequest>(value);
}

// Starts from raw text, so unlike the two readers above it can also fail on malformed JSON.
mivo::Result<RunLimits, record::ReadError> read_run_limits_text(std::string_view text) {
    return record::read_json_text<RunLimits>(text);
}

// ---- writers ----

template <class W>
void json_value(W& w, const RunLimits& l) {
    // Works for both writer types because it only needs begin_object, end_object and put. The
    // order of the puts is the key order in the text form.
    w.begin_object();
    out::put(w, "maxUsdMicros", l.max_usd_micros);
    out::put(w, "maxSteps", l.max_steps);
    out::put(w, "maxSecs", l.max_secs);
    w.end_object();
}

std::string to_json_text(const RunLimits& limits) { return out::text(limits); }
// An nlohmann::json object keeps its keys sorted, so this form lists maxSecs, maxSteps,
// maxUsdMicros, while the text form starts with maxUsdMicros. Compare the two by parsed value and
// not by string.
nlohmann::json to_json_value(const RunLimits& limits) { return out::sorted_value(limits); }
std::string to_json_text(const HistoryMessage& message) { return out::text(message); }
// Appends to a writer owned by the caller, so the message can be placed inside a larger document.
// The caller finishes that document.
void write_json(platform::json::JsonWriter& w, const HistoryMessage& message) { json_value(w, message); }
void write_json(platform::json::JsonWriter& w, const RunLimits& limits) { json_value(w, limits); }

// Clamps the 64-bit counts to the 32-bit fields of the response. The freed amount is worked out
// from the full counts before clamping: with 5000000000 before and 1000000000 after, before_tokens
// becomes 4294967295 but tokens_freed is the true 4000000000. Subtracting the clamped fields would
// give 3294967295.
CompactSessionResponse CompactSessionResponse::make(std::string summary, std::vector<HistoryMessage> kept,
                                                    std::uint64_t before_tokens, std::uint64_t after_tokens,
                                                    CompactMethod method) {
    // A plain cast would wrap, turning 4294967296 into 0; here it becomes 4294967295.
    auto saturate = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    };
    CompactSessionResponse r;
    r.summary = std::move(summary);
    r.kept_messages = std::move(kept);
    r.before_tokens = saturate(before_tokens);
    r.after_tokens = saturate(after_tokens);
    // A compaction can leave more tokens than it started with. For 100 before and 120 after, the
    // unsigned subtraction would wrap to a huge number, so the result is 0.
    r.tokens_freed = saturate(before_tokens > after_tokens ? before_tokens - after_tokens : 0);
    r.method = method;
    return r;
}

// The response uses snake-case keys, unlike the camel-case keys of RunLimits, and they appear in
// the order written here.
std::string CompactSessionResponse::to_json_text() const {
    platform::json::JsonWriter w;
    w.begin_object();
    out::put(w, "summary", summary);
    out::put(w, "kept_messages", kept_messages);
    out::put(w, "before_tokens", before_tokens);
    out::put(w, "after_tokens", after_tokens);
    out::put(w, "tokens_freed", tokens_freed);
    // The method goes out by name and not as its enum number, so reordering CompactMethod does not
    // change the format.
    out::put(w, "method", to_string(method));
    w.end_object();
    return w.take();
}

// For the argument "request", the command "run" and the message "bad mode" the result is: invalid
// args `request` for command `run`: bad mode.
std::string invalid_args_message(std::string_view argument, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", argument, command, message);
}

}  // namespace agent_types

#pragma once
// The run request with which the user interface asks for a run, its sub-records, and the
// compaction request and response of "compact_session". Read with the strict record
// reader (record.hpp): record::read_json<RunRequest>(value) and so on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/instructions.hpp"
#include "agent_types/permissions.hpp"
#include "agent_types/record.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"

namespace agent_types {

using platform::crypto::Uuid;

enum class RunMode : std::uint8_t { Chat, Ask, Plan, Agent, Build };
// "quarle" is the built-in engine, also read from "default".
enum class EngineId : std::uint8_t { Quarle, Codex, ClaudeCode };
const record::EnumSpec<RunMode>& enum_spec(record::Tag<RunMode>);
const record::EnumSpec<EngineId>& enum_spec(record::Tag<EngineId>);
// "chat" ... "build"; "quarle", "codex", "claude-code".
std::string_view to_string(RunMode mode);
std::string_view to_string(EngineId engine);

struct ModelConfig {
    std::string provider;
    std::string model;
    float temperature = 0;
    std::optional<std::uint32_t> max_tokens;

    bool operator==(const ModelConfig&) const = default;
};

struct Attachment {
    std::string id;
    std::string name;
    std::string content_type;
    std::string data_base64;
    std::optional<std::string> extracted_text;

    bool operator==(const Attachment&) const = default;
};

struct LocalRuntime {
    std::string base_url;
    std::uint32_t num_ctx = 0;
    std::uint32_t max_output_tokens = 0;
    std::uint32_t max_turns = 0;
    std::optional<std::string> keep_alive;
    bool compact_prompt = false;

    bool operator==(const LocalRuntime&) const = default;
};

struct PlanContext {
    std::string plan_id;
    std::string step_id;
    std::string summary;

    bool operator==(const PlanContext&) const = default;
};

struct LivePlanStep {
    std::string id;
    std::string title;
    std::string status;

    bool operator==(const LivePlanStep&) const = default;
};

struct HistoryMessage {
    std::string role;
    std::string content;

    bool operator==(const HistoryMessage&) const = default;
};

struct HelperLimits {
    std::uint8_t max_helpers = 0;

    bool operator==(const HelperLimits&) const = default;
};

struct RunLimits {
    std::optional<std::uint64_t> max_usd_micros;  // 0 means no cap to the run supervisor
    std::optional<std::uint32_t> max_steps;       // 0 means no cap to the run supervisor
    std::optional<std::uint64_t> max_secs;

    bool operator==(const RunLimits&) const = default;
};

struct RunRequest {
    Uuid run_id;
    Uuid conversation_id;
    RunMode mode = RunMode::Chat;
    std::string prompt;
    std::vector<HistoryMessage> history;
    std::vector<Attachment> attachments;
    std::optional<std::string> workspace_id;
    std::optional<std::filesystem::path> workspace_root;
    ModelConfig model;
    std::optional<PlanContext> plan_context;
    EngineId engine = EngineId::Quarle;
    std::optional<std::string> proxy_base_url;
    std::optional<float> compression_ratio;
    std::optional<LocalRuntime> local_runtime;
    std::optional<PermissionSnapshot> permissions;
    bool thorough_reasoning = false;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> speed;
    bool enable_subagents = false;
    bool direct_routing = false;
    std::optional<HelperLimits> helper_limits;
    std::optional<ResolvedInstructions> instructions;
    std::vector<std::string> instructions_disabled;
    bool import_external_skills = false;
    std::optional<std::string> invoked_skill;
    std::optional<InvokedCommand> invoked_command;
    std::optional<std::uint32_t> context_window;
    bool context_window_configured = false;
    bool auto_compact = true;
    std::uint8_t auto_compact_threshold_pct = 90;
    std::optional<std::vector<LivePlanStep>> live_plan;
    std::vector<std::string> progress_notes;
    bool allow_user_questions = false;
    std::optional<RunLimits> limits;

    bool operator==(const RunRequest&) const = default;
};

struct CompactSessionRequest {
    Uuid conversation_id;
    std::string provider;
    std::string model;
    std::vector<HistoryMessage> history;
    std::optional<std::uint32_t> context_window;
    std::optional<std::string> proxy_base_url;
    std::optional<float> compression_ratio;
    std::optional<LocalRuntime> local_runtime;
    std::optional<std::vector<LivePlanStep>> live_plan;
    std::vector<std::string> progress_notes;
    // The per cent of the window at which runs compact: the messages kept unsummarised are
    // fewer where the usual ten would take that much.
    std::uint8_t auto_compact_threshold_pct = 90;

    bool operator==(const CompactSessionRequest&) const = default;
};

enum class CompactMethod : std::uint8_t { Summary, Snip };
// "summary", "snip".
std::string_view to_string(CompactMethod method);

struct CompactSessionResponse {
    std::string summary;
    std::vector<HistoryMessage> kept_messages;
    std::uint32_t before_tokens = 0;
    std::uint32_t after_tokens = 0;
    std::uint32_t tokens_freed = 0;
    CompactMethod method = CompactMethod::Summary;

    // Counts from wider arithmetic, each saturated to 32 bits; tokens_freed is before less
    // after, never below 0.
    static CompactSessionResponse make(std::string summary, std::vector<HistoryMessage> kept,
                                       std::uint64_t before_tokens, std::uint64_t after_tokens, CompactMethod method);

    // {"summary","kept_messages","before_tokens","after_tokens","tokens_freed","method"}.
    std::string to_json_text() const;

    bool operator==(const CompactSessionResponse&) const = default;
};

const record::Schema<ModelConfig>& record_schema(record::Tag<ModelConfig>);
const record::Schema<Attachment>& record_schema(record::Tag<Attachment>);
const record::Schema<LocalRuntime>& record_schema(record::Tag<LocalRuntime>);
const record::Schema<PlanContext>& record_schema(record::Tag<PlanContext>);
const record::Schema<LivePlanStep>& record_schema(record::Tag<LivePlanStep>);
const record::Schema<HistoryMessage>& record_schema(record::Tag<HistoryMessage>);
const record::Schema<HelperLimits>& record_schema(record::Tag<HelperLimits>);
const record::Schema<RunLimits>& record_schema(record::Tag<RunLimits>);
const record::Schema<RunRequest>& record_schema(record::Tag<RunRequest>);
const record::Schema<CompactSessionRequest>& record_schema(record::Tag<CompactSessionRequest>);

// The records read from an IPC argument (an already parsed value).
mivo::Result<RunRequest, record::ReadError> read_run_request(const nlohmann::json& value);
mivo::Result<CompactSessionRequest, record::ReadError> read_compact_session_request(const nlohmann::json& value);
// A RunLimits stored as text; a key given twice is refused.
mivo::Result<RunLimits, record::ReadError> read_run_limits_text(std::string_view text);

// RunLimits with all three keys in order, none as null.
std::string to_json_text(const RunLimits& limits);
nlohmann::json to_json_value(const RunLimits& limits);
// {"role":..,"content":..}.
std::string to_json_text(const HistoryMessage& message);
void write_json(platform::json::JsonWriter& w, const HistoryMessage& message);
void write_json(platform::json::JsonWriter& w, const RunLimits& limits);

// The window shell's answer when an argument is refused:
// "invalid args `request` for command `run_start`: {reader's message}".
std::string invalid_args_message(std::string_view argument, std::string_view command, std::string_view message);

}  // namespace agent_types

#pragma once
// AgentEvent: the one record in which every step of a run is reported. A closed set of 29
// kinds, each with a fixed payload; the JSON form is {"type": kind, "payload": {...}} with
// the payload's fields in declared order. Optional fields follow one of two rules, noted at
// each field: left out of the payload when absent, or written as null when absent.
// Events are only written, never read back.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/questions.hpp"
#include "agent_types/requests.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"

namespace agent_types {

using platform::crypto::Uuid;

struct ContextItem {
    std::string name;
    std::uint32_t tokens = 0;

    bool operator==(const ContextItem&) const = default;
};

// One slice of the context window's use.
struct ContextCategory {
    std::string id;
    std::string label;
    std::uint32_t tokens = 0;
    bool estimated = false;
    std::optional<std::uint32_t> count;              // left out when absent
    std::optional<std::vector<ContextItem>> items;   // left out when absent

    bool operator==(const ContextCategory&) const = default;
};

// Written straight to text (the desktop's context-preview answer uses the same form).
void write_json(platform::json::JsonWriter& w, const ContextCategory& category);
void write_json(platform::json::JsonWriter& w, const ContextItem& item);

namespace events {

// Fields in declared order. "omitted": left out when absent; "null": written as null.
struct Meta {
    Uuid run_id;
    std::string status;
};
struct TextDelta {
    std::string text;
};
struct ThinkingDelta {
    std::string text;
};
struct ToolStart {
    std::string tool_call_id;
    std::string name;
    nlohmann::json arguments;
};
struct ToolEnd {
    std::string tool_call_id;
    nlohmann::json result;
};
struct ToolOutputDelta {
    std::string tool_call_id;
    std::string stream;
    std::string text;
};
struct ToolMedia {
    std::string tool_call_id;
    std::string image_data_url;
    std::optional<std::string> caption;  // omitted
};
struct ToolInputDelta {
    std::string tool_call_id;
    std::optional<std::string> name;  // null
    std::string delta;
};
struct ApprovalRequired {
    std::string tool_call_id;
    std::string name;
    nlohmann::json arguments;
    std::optional<std::string> justification;  // null
};
struct UserInputRequired {
    Uuid run_id;
    std::string tool_call_id;
    std::vector<UserQuestion> questions;
};
struct UserInputResolved {
    Uuid run_id;
    std::string tool_call_id;
    UserInputStatus status = UserInputStatus::Answered;
};
struct TurnComplete {
    Uuid turn_id;
};
struct ContextWarning {
    std::uint32_t tokens = 0;
    std::uint32_t limit = 0;
    std::string message;
};
struct CompactStart {
    std::optional<Uuid> run_id;  // omitted
    std::uint32_t before_tokens = 0;
    std::string reason;
};
struct CompactEnd {
    std::optional<Uuid> run_id;                  // omitted
    std::optional<std::uint32_t> before_tokens;  // omitted
    std::uint32_t after_tokens = 0;
    std::uint32_t tokens_freed = 0;
    std::optional<std::string> summary;  // omitted
    // What the run now carries in place of the conversation it was given (the summary as a user
    // message first, then the earlier messages it kept), for the next run; omitted when the
    // engine does not say.
    std::optional<std::vector<HistoryMessage>> history;
    // Messages dropped without a summary (the summary request failed); omitted when none were.
    std::optional<std::uint32_t> dropped;
};
struct ContextUsage {
    Uuid run_id;
    std::uint32_t used = 0;
    std::uint32_t window = 0;
    bool window_estimated = false;
    bool authoritative = false;
    std::uint32_t autocompact_at = 0;
    std::vector<ContextCategory> categories;
};
struct RunNotice {
    Uuid run_id;
    std::string kind;
    std::string text;
};
struct HookResult {
    Uuid run_id;
    std::string hook_event;
    std::optional<std::string> tool_call_id;  // omitted
    std::string label;
    std::string outcome;
    std::optional<std::string> message;  // omitted
};
struct ProgressNote {
    Uuid run_id;
    std::string note_id;
    std::string kind;
    std::string text;
};
struct RuleProposal {
    Uuid run_id;
    std::string proposal_id;
    std::string text;
    std::string scope;
    std::optional<std::string> path;  // omitted
    std::string target;
};
struct SubagentSpawned {
    Uuid subagent_id;
    std::string role;
    std::string task;
    std::optional<std::uint64_t> started_at;  // omitted; ms since the epoch
    std::optional<std::string> tool_call_id;  // omitted
    bool background = false;                  // omitted when false
    std::optional<Uuid> agent_id;             // omitted
    std::optional<std::string> model;         // omitted
    std::optional<std::string> context;       // omitted
};
struct SubagentComplete {
    std::optional<Uuid> subagent_id;  // omitted
    std::string result;
    std::optional<std::uint64_t> ended_at;  // omitted
    bool ok = false;
    std::optional<std::string> reason;           // omitted
    std::optional<std::uint64_t> tokens_used;    // omitted
    std::optional<std::uint32_t> turns;          // omitted
    std::optional<std::uint32_t> steps_total;    // omitted
    std::optional<Uuid> agent_id;                // omitted
};
struct SubagentStep {
    Uuid run_id;
    Uuid subagent_id;
    std::string step_id;
    std::string tool;
    std::string args_summary;
    std::string status;
    std::optional<std::string> result_preview;  // omitted
    std::optional<std::uint64_t> started_at;    // omitted
    std::optional<std::uint64_t> ended_at;      // omitted
};
struct CostUpdate {
    std::uint32_t tokens_prompt = 0;
    std::uint32_t tokens_completion = 0;
    std::uint32_t tokens_cache_read = 0;
    std::uint32_t tokens_cache_write = 0;
    std::uint64_t cost_usd_micros = 0;
    std::optional<std::uint32_t> tokens_before;  // omitted
    // Some of the cost is a list price for tokens whose reply reported no cost; omitted when not.
    bool estimated = false;
};
// run_id is plain text: these are built from terminal lifecycle records.
struct ProcessStarted {
    std::string run_id;
    Uuid process_id;
    std::string label;
    std::optional<std::string> command;  // omitted
    Uuid workspace_id;
    std::string status;
    std::optional<std::uint64_t> started_at;  // omitted
};
struct ProcessExited {
    std::string run_id;
    Uuid process_id;
    std::string label;
    std::optional<std::string> command;  // omitted
    Uuid workspace_id;
    std::string status;
    std::optional<std::int32_t> exit_code;    // omitted
    std::optional<std::uint64_t> started_at;  // omitted
    std::optional<std::uint64_t> ended_at;    // omitted
    std::optional<std::string> tail;          // omitted
};
struct LimitReached {
    Uuid run_id;
    std::string kind;
};
struct RunComplete {
    Uuid run_id;
    std::string stop_reason;
};
struct RunError {
    Uuid run_id;
    std::string code;
    std::string message;
    std::optional<std::string> debug_stack;      // omitted
    std::optional<std::string> upstream_body;    // omitted
    std::optional<std::string> source_location;  // omitted; "file:line"
};

}  // namespace events

// The kinds in declared order; the value is the index into AgentEvent::Payload.
enum class EventKind : std::uint8_t {
    Meta,
    TextDelta,
    ThinkingDelta,
    ToolStart,
    ToolEnd,
    ToolOutputDelta,
    ToolMedia,
    ToolInputDelta,
    ApprovalRequired,
    UserInputRequired,
    UserInputResolved,
    TurnComplete,
    ContextWarning,
    CompactStart,
    CompactEnd,
    ContextUsage,
    RunNotice,
    HookResult,
    ProgressNote,
    RuleProposal,
    SubagentSpawned,
    SubagentComplete,
    SubagentStep,
    CostUpdate,
    ProcessStarted,
    ProcessExited,
    LimitReached,
    RunComplete,
    RunError,
};
inline constexpr std::size_t kEventKindCount = 29;

// "meta", "text_delta", ..., "run_error".
std::string_view event_type_name(EventKind kind);

class AgentEvent {
public:
    using Payload =
        std::variant<events::Meta, events::TextDelta, events::ThinkingDelta, events::ToolStart, events::ToolEnd,
                     events::ToolOutputDelta, events::ToolMedia, events::ToolInputDelta, events::ApprovalRequired,
                     events::UserInputRequired, events::UserInputResolved, events::TurnComplete,
                     events::ContextWarning, events::CompactStart, events::CompactEnd, events::ContextUsage,
                     events::RunNotice, events::HookResult, events::ProgressNote, events::RuleProposal,
                     events::SubagentSpawned, events::SubagentComplete, events::SubagentStep, events::CostUpdate,
                     events::ProcessStarted, events::ProcessExited, events::LimitReached, events::RunComplete,
                     events::RunError>;
    static_assert(std::variant_size_v<Payload> == kEventKindCount);

    template <class P>
        requires std::is_constructible_v<Payload, P&&>
    AgentEvent(P&& payload) : payload_(std::forward<P>(payload)) {}

    EventKind kind() const { return static_cast<EventKind>(payload_.index()); }
    std::string_view type() const { return event_type_name(kind()); }
    const Payload& payload() const { return payload_; }
    Payload& payload() { return payload_; }
    template <class P>
    const P* get_if() const {
        return std::get_if<P>(&payload_);
    }
    // run_complete and run_error end a run.
    bool is_terminal() const { return kind() == EventKind::RunComplete || kind() == EventKind::RunError; }

    // {"type":...,"payload":{...}} with the payload's keys in declared order.
    void write_json(platform::json::JsonWriter& w) const;
    std::string to_json_text() const;
    // The in-memory form: keys in ascending order ("payload" before "type").
    nlohmann::json to_json_value() const;

private:
    Payload payload_;
};

// A run_error event; records the caller's "file:line" in source_location. The texts are
// copied into the event.
AgentEvent make_run_error(Uuid run_id, std::string_view code, std::string_view message,
                          std::optional<std::string> upstream_body = std::nullopt,
                          std::optional<std::string> debug_stack = std::nullopt,
                          std::source_location caller = std::source_location::current());

}  // namespace agent_types

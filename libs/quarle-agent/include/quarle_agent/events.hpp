#pragma once
// What a run of the built-in engine reports and returns: the engine event (its variant index
// is its position, which readers of the stream rely on), the run's output and the unread
// control messages. Plain, deep-copyable values that move between tasks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarle_agent/compact.hpp"
#include "quarle_agent/tool_call_record.hpp"
#include "quarle_compression/compression_stats.hpp"
#include "quarle_tools/permission.hpp"
#include "quarle_types/message.hpp"

namespace quarle_agent {

struct AgentOutput {
    quarle_types::Message message;  // the run's final assistant message
    quarle_types::Usage usage;      // the agent's usage totals when the run ended
    std::vector<ToolCallRecord> tool_calls;
    std::uint32_t turns = 0;
    quarle_types::StopReason stop_reason = quarle_types::StopReason::EndTurn;

    // The final message's plain text, or the text of its first text block; "" without one.
    std::string text() const;
};

namespace event {
struct TextDelta {
    std::string text;
};
struct ThinkingDelta {
    std::string text;
};
struct ToolStart {
    std::string name;
    std::string id;
    nlohmann::json input;
};
struct ToolEnd {
    std::optional<quarle_compression::CompressionStats> stats;  // absent for failed calls
    std::string name;
    std::string id;
    std::string result;  // before compression and capping
    std::chrono::nanoseconds duration{0};
    bool is_error = false;
};
// Positions 4, 5 and 16 to 19 are reserved; nothing in the engine produces them.
struct Reserved4 {
    std::string first;
    std::string second;
    std::uint8_t flag = 0;
};
struct Reserved5 {
    quarle_tools::PermissionRequest request;
};
struct TurnStart {
    std::uint32_t turn = 0;
};
struct TurnComplete {
    quarle_types::Usage usage;
    std::uint32_t turn = 0;
    quarle_types::StopReason stop_reason = quarle_types::StopReason::EndTurn;
};
// Sent before each model request (queue only).
struct RequestStart {
    std::uint32_t turn = 0;
    std::uint64_t message_count = 0;
};
// Sent each time a reply stream opens (queue only).
struct StreamStart {
    std::string model;
    std::uint32_t turn = 0;
};
struct TokenWarning {
    double fraction = 0;  // tokens / window
    std::uint64_t tokens = 0;
    std::uint64_t window = 0;
    std::uint8_t level = 0;  // 1 from 0.8, 2 from 0.95
};
struct CompactStart {
    std::uint64_t message_count = 0;
    std::uint64_t tokens = 0;
    compact::CompactReason reason = compact::CompactReason::Auto;
};
struct CompactEnd {
    std::optional<std::string> summary;
    std::uint64_t message_count = 0;
    std::uint64_t tokens_freed = 0;
    std::uint64_t tokens_after = 0;
};
struct SessionLoaded {
    std::string session_id;
    std::uint64_t message_count = 0;
};
struct SessionSaved {
    std::string session_id;
};
struct Cost {
    double turn_cost = 0;   // of this reply: its own, else its list price (0 when unpriced)
    double total_cost = 0;  // of all replies so far
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t tokens_before = 0;  // input tokens before the gateway's own compression
    bool estimated = false;           // this reply reported no cost: turn_cost is its list price
};
struct Reserved16 {
    std::string first;
    std::string second;
};
struct Reserved17 {
    std::string text;
    AgentOutput output;
};
struct Reserved18 {
    std::string text;
};
struct Reserved19 {
    std::string first;
    std::string second;
};
struct Status {
    std::string text;
};
struct Error {
    std::string text;  // the display text of the run's error
};
struct Complete {
    AgentOutput output;
};
// The model began a tool call in its reply: the call's place among the reply's text, before
// the call runs (its ToolStart comes once the reply is over).
struct ToolUseStart {
    std::string id;
    std::string name;
};
// The model finished writing a tool call in its reply: its arguments whole (a JSON object), while
// the reply may still go on. Not sent for arguments that are no object: those come with ToolStart.
struct ToolUseReady {
    std::string id;
    std::string name;
    nlohmann::json input;
};
}  // namespace event

using AgentEvent =
    std::variant<event::TextDelta, event::ThinkingDelta, event::ToolStart, event::ToolEnd, event::Reserved4,
                 event::Reserved5, event::TurnStart, event::TurnComplete, event::RequestStart, event::StreamStart,
                 event::TokenWarning, event::CompactStart, event::CompactEnd, event::SessionLoaded,
                 event::SessionSaved, event::Cost, event::Reserved16, event::Reserved17, event::Reserved18,
                 event::Reserved19, event::Status, event::Error, event::Complete, event::ToolUseStart,
                 event::ToolUseReady>;

static_assert(std::variant_size_v<AgentEvent> == 25);

// Control messages a stream's holder may send. The loop never reads them; they are dropped
// when the run ends.
namespace control {
struct Stop {};
struct Steer {
    std::string text;
};
struct FollowUp {
    std::string text;
    std::optional<std::string> note;
};
}  // namespace control
using AgentControl = std::variant<control::Stop, control::Steer, control::FollowUp>;

}  // namespace quarle_agent

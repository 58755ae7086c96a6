/*
 * Turns run events into JSON, either as text or as a JSON value. Each payload type has a fields()
 * overload listing its keys, and write_event puts the "type" and "payload" envelope around
 * whichever overload the event's variant selects. The templates take the writer as a parameter, so
 * both output forms come from the same field lists and cannot drift apart. The order of the put
 * calls is the key order of the text form.
 */
#include "agent_types/events.hpp"

#include <array>

#include "json_out.hpp"

namespace agent_types {

using out::put;
using out::put_some;
using out::put_true;

// A complete object, braces included, unlike the fields() overloads below, which write only the
// members of an object already open.
template <class W>
void json_value(W& w, const ContextItem& item) {
    w.begin_object();
    put(w, "name", item.name);
    put(w, "tokens", item.tokens);
    w.end_object();
}

template <class W>
void json_value(W& w, const ContextCategory& c) {
    w.begin_object();
    put(w, "id", c.id);
    put(w, "label", c.label);
    put(w, "tokens", c.tokens);
    put(w, "estimated", c.estimated);
    put_some(w, "count", c.count);
    put_some(w, "items", c.items);
    w.end_object();
}

// Non-template entry points for other source files, which cannot instantiate the json_value
// templates defined here.
void write_json(platform::json::JsonWriter& w, const ContextCategory& category) { json_value(w, category); }
void write_json(platform::json::JsonWriter& w, const ContextItem& item) { json_value(w, item); }

namespace events {

// The fields() overloads run between write_event's begin_object and end_object, so they must
// neither open nor close the payload. write_event calls them by qualified name, which is looked up
// where that template is defined: an overload for a new payload type has to be in this namespace
// and above write_event. The choice of put, put_some or put_true is part of the output format for
// that key.
template <class W>
void fields(W& w, const Meta& e) {
    put(w, "run_id", e.run_id);
    put(w, "status", e.status);
}
template <class W>
void fields(W& w, const TextDelta& e) {
    put(w, "text", e.text);
}
// Same shape as TextDelta; only the "type" of the envelope tells the two apart.
template <class W>
void fields(W& w, const ThinkingDelta& e) {
    put(w, "text", e.text);
}
template <class W>
void fields(W& w, const ToolStart& e) {
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "name", e.name);
    put(w, "arguments", e.arguments);
}
// Carries no tool name: a reader matches the result to its ToolStart by tool_call_id.
template <class W>
void fields(W& w, const ToolEnd& e) {
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "result", e.result);
}
template <class W>
void fields(W& w, const ToolOutputDelta& e) {
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "stream", e.stream);
    put(w, "text", e.text);
}
template <class W>
void fields(W& w, const ToolMedia& e) {
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "image_data_url", e.image_data_url);
    put_some(w, "caption", e.caption);
}
template <class W>
void fields(W& w, const ToolInputDelta& e) {
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "name", e.name);
    put(w, "delta", e.delta);
}
template <class W>
void fields(W& w, const ApprovalRequired& e) {
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "name", e.name);
    put(w, "arguments", e.arguments);
    put(w, "justification", e.justification);
}
template <class W>
void fields(W& w, const UserInputRequired& e) {
    put(w, "run_id", e.run_id);
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "questions", e.questions);
}
// The status is turned into its text by to_string first, so the spelling in the JSON is decided
// there.
template <class W>
void fields(W& w, const UserInputResolved& e) {
    put(w, "run_id", e.run_id);
    put(w, "tool_call_id", e.tool_call_id);
    put(w, "status", to_string(e.status));
}
template <class W>
void fields(W& w, const TurnComplete& e) {
    put(w, "turn_id", e.turn_id);
}
template <class W>
void fields(W& w, const ContextWarning& e) {
    put(w, "tokens", e.tokens);
    put(w, "limit", e.limit);
    put(w, "message", e.message);
}
template <class W>
void fields(W& w, const CompactStart& e) {
    put_some(w, "run_id", e.run_id);
    put(w, "before_tokens", e.before_tokens);
    put(w, "reason", e.reason);
}
// before_tokens goes through put_some here but through put in CompactStart, so a reader must not
// count on it at the end of a compaction.
template <class W>
void fields(W& w, const CompactEnd& e) {
    put_some(w, "run_id", e.run_id);
    put_some(w, "before_tokens", e.before_tokens);
    put(w, "after_tokens", e.after_tokens);
    put(w, "tokens_freed", e.tokens_freed);
    put_some(w, "summary", e.summary);
    put_some(w, "history", e.history);
    put_some(w, "dropped", e.dropped);
}
template <class W>
void fields(W& w, const ContextUsage& e) {
    put(w, "run_id", e.run_id);
    put(w, "used", e.used);
    put(w, "window", e.window);
    put(w, "window_estimated", e.window_estimated);
    put(w, "authoritative", e.authoritative);
    put(w, "autocompact_at", e.autocompact_at);
    put(w, "categories", e.categories);
}
template <class W>
void fields(W& w, const RunNotice& e) {
    put(w, "run_id", e.run_id);
    put(w, "kind", e.kind);
    put(w, "text", e.text);
}
template <class W>
void fields(W& w, const HookResult& e) {
    put(w, "run_id", e.run_id);
    put(w, "hook_event", e.hook_event);
    put_some(w, "tool_call_id", e.tool_call_id);
    put(w, "label", e.label);
    put(w, "outcome", e.outcome);
    put_some(w, "message", e.message);
}
template <class W>
void fields(W& w, const ProgressNote& e) {
    put(w, "run_id", e.run_id);
    put(w, "note_id", e.note_id);
    put(w, "kind", e.kind);
    put(w, "text", e.text);
}
template <class W>
void fields(W& w, const RuleProposal& e) {
    put(w, "run_id", e.run_id);
    put(w, "proposal_id", e.proposal_id);
    put(w, "text", e.text);
    put(w, "scope", e.scope);
    put_some(w, "path", e.path);
    put(w, "target", e.target);
}
template <class W>
void fields(W& w, const SubagentSpawned& e) {
    put(w, "subagent_id", e.subagent_id);
    put(w, "role", e.role);
    put(w, "task", e.task);
    put_some(w, "started_at", e.started_at);
    put_some(w, "tool_call_id", e.tool_call_id);
    put_true(w, "background", e.background);
    put_some(w, "agent_id", e.agent_id);
    put_some(w, "model", e.model);
    put_some(w, "context", e.context);
}
// subagent_id goes through put_some, although SubagentSpawned writes it with put; agent_id is the
// other key the two payloads share.
template <class W>
void fields(W& w, const SubagentComplete& e) {
    put_some(w, "subagent_id", e.subagent_id);
    put(w, "result", e.result);
    put_some(w, "ended_at", e.ended_at);
    put(w, "ok", e.ok);
    put_some(w, "reason", e.reason);
    put_some(w, "tokens_used", e.tokens_used);
    put_some(w, "turns", e.turns);
    put_some(w, "steps_total", e.steps_total);
    put_some(w, "agent_id", e.agent_id);
}
template <class W>
void fields(W& w, const SubagentStep& e) {
    put(w, "run_id", e.run_id);
    put(w, "subagent_id", e.subagent_id);
    put(w, "step_id", e.step_id);
    put(w, "tool", e.tool);
    put(w, "args_summary", e.args_summary);
    put(w, "status", e.status);
    put_some(w, "result_preview", e.result_preview);
    put_some(w, "started_at", e.started_at);
    put_some(w, "ended_at", e.ended_at);
}
template <class W>
void fields(W& w, const CostUpdate& e) {
    put(w, "tokens_prompt", e.tokens_prompt);
    put(w, "tokens_completion", e.tokens_completion);
    put(w, "tokens_cache_read", e.tokens_cache_read);
    put(w, "tokens_cache_write", e.tokens_cache_write);
    put(w, "cost_usd_micros", e.cost_usd_micros);
    put_some(w, "tokens_before", e.tokens_before);
    put_true(w, "estimated", e.estimated);
}
template <class W>
void fields(W& w, const ProcessStarted& e) {
    put(w, "run_id", e.run_id);
    put(w, "process_id", e.process_id);
    put(w, "label", e.label);
    put_some(w, "command", e.command);
    put(w, "workspace_id", e.workspace_id);
    put(w, "status", e.status);
    put_some(w, "started_at", e.started_at);
}
// Repeats the keys of ProcessStarted and adds the exit code, end time and tail, so the event can
// be read without the earlier one.
template <class W>
void fields(W& w, const ProcessExited& e) {
    put(w, "run_id", e.run_id);
    put(w, "process_id", e.process_id);
    put(w, "label", e.label);
    put_some(w, "command", e.command);
    put(w, "workspace_id", e.workspace_id);
    put(w, "status", e.status);
    put_some(w, "exit_code", e.exit_code);
    put_some(w, "started_at", e.started_at);
    put_some(w, "ended_at", e.ended_at);
    put_some(w, "tail", e.tail);
}
template <class W>
void fields(W& w, const LimitReached& e) {
    put(w, "run_id", e.run_id);
    put(w, "kind", e.kind);
}
template <class W>
void fields(W& w, const RunComplete& e) {
    put(w, "run_id", e.run_id);
    put(w, "stop_reason", e.stop_reason);
}
// make_run_error below fills this payload, and with it source_location is always set.
template <class W>
void fields(W& w, const RunError& e) {
    put(w, "run_id", e.run_id);
    put(w, "code", e.code);
    put(w, "message", e.message);
    put_some(w, "debug_stack", e.debug_stack);
    put_some(w, "upstream_body", e.upstream_body);
    put_some(w, "source_location", e.source_location);
}

}  // namespace events

namespace {

// Indexed by EventKind, so the names must follow the order of its enumerators. The array size
// catches a surplus name at compile time, but a missing one leaves an empty string at the end and
// shifts the names after the gap.
constexpr std::array<std::string_view, kEventKindCount> kTypeNames = {
    "meta",
    "text_delta",
    "thinking_delta",
    "tool_start",
    "tool_end",
    "tool_output_delta",
    "tool_media",
    "tool_input_delta",
    "approval_required",
    "user_input_required",
    "user_input_resolved",
    "turn_complete",
    "context_warning",
    "compact_start",
    "compact_end",
    "context_usage",
    "run_notice",
    "hook_result",
    "progress_note",
    "rule_proposal",
    "subagent_spawned",
    "subagent_complete",
    "subagent_step",
    "cost_update",
    "process_started",
    "process_exited",
    "limit_reached",
    "run_complete",
    "run_error",
};

// A finished turn gives {"type":"turn_complete","payload":{"turn_id":..}}. "type" is written
// first, so a reader of the text knows the kind before it meets the payload.
template <class W>
void write_event(W& w, const AgentEvent& event) {
    w.begin_object();
    w.key("type").string(event.type());
    w.key("payload").begin_object();
    // The generic lambda is compiled for every alternative of the payload variant, so a payload
    // type without a fields() overload fails to build instead of being written empty.
    std::visit([&](const auto& payload) { events::fields(w, payload); }, event.payload());
    w.end_object();
    w.end_object();
}

}  // namespace

std::string_view event_type_name(EventKind kind) { return kTypeNames[static_cast<std::size_t>(kind)]; }

void AgentEvent::write_json(platform::json::JsonWriter& w) const { write_event(w, *this); }

std::string AgentEvent::to_json_text() const {
    platform::json::JsonWriter w;
    write_event(w, *this);
    return w.take();
}

// nlohmann::json keeps object keys sorted, so dumping this value puts "payload" before "type"; use
// to_json_text where the written order matters.
nlohmann::json AgentEvent::to_json_value() const {
    platform::json::ValueWriter w;
    write_event(w, *this);
    return w.take();
}

// upstream_body comes before debug_stack here, the reverse of their order in the payload. Both
// have the same type, so swapped arguments would compile and put each text under the other's key.
AgentEvent make_run_error(Uuid run_id, std::string_view code, std::string_view message,
                          std::optional<std::string> upstream_body,
                          std::optional<std::string> debug_stack, std::source_location caller) {
    events::RunError e;
    e.run_id = run_id;
    e.code = std::string(code);
    e.message = std::string(message);
    e.debug_stack = std::move(debug_stack);
    e.upstream_body = std::move(upstream_body);
    e.source_location = std::string(caller.file_name()) + ":" + std::to_string(caller.line());
    return AgentEvent(std::move(e));
}

}  // namespace agent_types

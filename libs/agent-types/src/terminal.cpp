/*
 * Writes terminal state changes and terminal output as JSON, and turns the changes that concern a
 * run into agent events. A single template writes the lifecycle record, so its text form and its
 * in-memory form share keys and values. Frames are a variant; the visitor writes the tag and
 * payload for whichever alternative is held, and send_frame passes the finished text to the sink.
 */
#include "agent_types/terminal.hpp"

#include "json_out.hpp"

namespace agent_types {

using out::put;
using out::put_some;
using out::put_true;

std::string_view to_string(LifecyclePhase phase) {
    switch (phase) {
        case LifecyclePhase::Started: return "started";
        case LifecyclePhase::Exited: return "exited";
        case LifecyclePhase::Closed: return "closed";
    }
    // Reached only if phase holds a number outside the enum; the switch has no default, so
    // compilers can warn about a phase without a case.
    return "started";
}

namespace {

// W is JsonWriter for text or ValueWriter for an nlohmann::json value, so a field added here
// appears in both forms.
template <class W>
void write_lifecycle(W& w, const TerminalLifecycle& t) {
    w.begin_object();
    put(w, "phase", to_string(t.phase));
    put(w, "terminalId", t.terminalId);
    put(w, "label", t.label);
    put(w, "command", t.command);
    put(w, "runId", t.runId);
    put(w, "workspaceId", t.workspaceId);
    put(w, "workspaceRoot", t.workspaceRoot);
    put(w, "status", t.status);
    put(w, "exitCode", t.exitCode);
    put_some(w, "startedAt", t.startedAt);
    put_some(w, "endedAt", t.endedAt);
    put_some(w, "tail", t.tail);
    put_true(w, "inPanel", t.inPanel);
    w.end_object();
}

}  // namespace

std::optional<AgentEvent> TerminalLifecycle::to_agent_event() const {
    // Terminals shown in the panel and terminals without a run produce no event. The test has to
    // come first, because the cases below dereference runId.
    if (inPanel || !runId) return std::nullopt;
    switch (phase) {
        case LifecyclePhase::Started:
            // The members are filled by position, so this order has to follow the declaration of
            // the event. Swapping two neighbours of the same type would still compile.
            return AgentEvent(events::ProcessStarted{*runId, terminalId, label, command, workspaceId, status, startedAt});
        case LifecyclePhase::Exited:
            return AgentEvent(events::ProcessExited{*runId, terminalId, label, command, workspaceId, status, exitCode,
                                                    startedAt, endedAt, tail});
        case LifecyclePhase::Closed: return std::nullopt;
    }
    return std::nullopt;
}

void TerminalLifecycle::write_json(platform::json::JsonWriter& w) const { write_lifecycle(w, *this); }

std::string TerminalLifecycle::to_json_text() const {
    platform::json::JsonWriter w;
    write_lifecycle(w, *this);
    return w.take();
}

nlohmann::json TerminalLifecycle::to_json_value() const {
    platform::json::ValueWriter w;
    write_lifecycle(w, *this);
    return w.take();
}

// Produces a type tag and, where there is data, a payload object. A killed frame has nothing to
// add and is just {"type":"killed"}.
std::string TerminalFrame::to_json_text() const {
    platform::json::JsonWriter w;
    w.begin_object();
    // std::visit needs a call operator for each alternative, so a new frame kind without one here
    // fails to compile.
    struct Visitor {
        platform::json::JsonWriter& w;
        void operator()(const frames::Data& d) const {
            w.field("type", "data").key("payload").begin_object();
            w.field("seq", d.seq).field("dropped_before", d.dropped_before).key("bytes").byte_array(d.bytes);
            w.end_object();
        }
        void operator()(const frames::Exited& e) const {
            w.field("type", "exited").key("payload").begin_object();
            put(w, "code", e.code);
            w.end_object();
        }
        void operator()(const frames::Killed&) const { w.field("type", "killed"); }
        void operator()(const frames::Degraded& d) const {
            w.field("type", "degraded").key("payload").begin_object();
            w.field("reason", d.reason).field("detail", d.detail).end_object();
        }
    };
    std::visit(Visitor{w}, frame);
    w.end_object();
    return w.take();
}

mivo::Result<void, std::string> send_frame(const FrameSink& sink, TerminalFrame frame) {
    std::string text = std::move(frame).to_json_text();
    // An unset sink is reported as an error result and is not called. Otherwise the result of the
    // sink is passed on unchanged.
    if (!sink) return mivo::fail(std::string("no channel to send the frame on"));
    return sink(std::move(text));
}

}  // namespace agent_types

#pragma once
// Terminal records: the lifecycle of a terminal (started, exited, closed), its conversion
// into a run event for terminals that belong to a run, and the output frames sent to a user
// interface view attached to one terminal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_types/events.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_types {

enum class LifecyclePhase : std::uint8_t { Started, Exited, Closed };
// "started", "exited", "closed".
std::string_view to_string(LifecyclePhase phase);

struct TerminalLifecycle {
    LifecyclePhase phase = LifecyclePhase::Started;
    Uuid terminalId;
    std::string label;
    std::optional<std::string> command;        // null when absent
    std::optional<std::string> runId;          // null when absent; plain text, not parsed
    Uuid workspaceId;
    std::optional<std::string> workspaceRoot;  // null when absent
    std::string status;
    std::optional<std::int32_t> exitCode;      // null when absent
    std::optional<std::uint64_t> startedAt;    // left out when absent
    std::optional<std::uint64_t> endedAt;      // left out when absent
    std::optional<std::string> tail;           // left out when absent
    bool inPanel = false;                      // left out when false

    // process_started / process_exited for a run's terminal; nothing for a terminal in the
    // user's panel, one without a run, or a closed one.
    std::optional<AgentEvent> to_agent_event() const;

    void write_json(platform::json::JsonWriter& w) const;
    std::string to_json_text() const;
    nlohmann::json to_json_value() const;

    bool operator==(const TerminalLifecycle&) const = default;
};

namespace frames {
struct Data {
    std::uint64_t seq = 0;             // offset of the first byte in all the terminal's output
    std::uint64_t dropped_before = 0;  // bytes dropped just before this frame
    std::string bytes;                 // raw output bytes
};
struct Exited {
    std::optional<std::int32_t> code;
};
struct Killed {};
struct Degraded {
    std::string reason;
    std::string detail;
};
}  // namespace frames

struct TerminalFrame {
    std::variant<frames::Data, frames::Exited, frames::Killed, frames::Degraded> frame;

    // Compact, "type" first: {"type":"data","payload":{"seq":..,"dropped_before":..,"bytes":[..]}},
    // {"type":"exited","payload":{"code":n|null}}, {"type":"killed"},
    // {"type":"degraded","payload":{"reason":..,"detail":..}}.
    std::string to_json_text() const;
};

// The far end of a per-call channel: takes one JSON text, or says why it could not.
using FrameSink = std::function<mivo::Result<void, std::string>(std::string json_text)>;

// Converts the frame and hands it to `sink`; the frame is consumed either way.
mivo::Result<void, std::string> send_frame(const FrameSink& sink, TerminalFrame frame);

}  // namespace agent_types

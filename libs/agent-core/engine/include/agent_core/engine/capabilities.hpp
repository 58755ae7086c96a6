#pragma once
// Which per-engine options the user interface offers for a model (reasoning effort, the fast
// tier, background agents), with the sentence shown when one is not available, and the
// effort actually sent for a requested one. Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_types/requests.hpp"
#include "platform/json/json.hpp"

namespace agent_core::engine::capabilities {

using agent_types::EngineId;

// In rank order.
enum class Effort : std::uint8_t { Low, Medium, High, XHigh };
// "low", "medium", "high", "xhigh".
std::string_view to_string(Effort effort);

struct EffortSupport {
    enum class Kind : std::uint8_t { Full, UpTo, NotTaken };
    Kind kind = Kind::NotTaken;
    Effort ceiling = Effort::XHigh;  // UpTo only
    std::string_view reason;         // NotTaken only; a static text

    static EffortSupport full() { return {Kind::Full, Effort::XHigh, {}}; }
    static EffortSupport up_to(Effort ceiling) { return {Kind::UpTo, ceiling, {}}; }
    static EffortSupport not_taken(std::string_view reason) { return {Kind::NotTaken, Effort::XHigh, reason}; }
    bool taken() const { return kind != Kind::NotTaken; }

    bool operator==(const EffortSupport&) const = default;
};

struct EngineCapability {
    bool effort = false;
    std::optional<Effort> effort_ceiling;
    std::optional<std::string> effort_reason;
    bool fast = false;
    std::optional<std::string> fast_reason;
    bool background_agents = false;
    std::optional<std::string> background_agents_reason;

    bool operator==(const EngineCapability&) const = default;
};

struct EngineCapabilities {
    EngineCapability quarle;
    EngineCapability claude_agent;
    EngineCapability codex;

    bool operator==(const EngineCapabilities&) const = default;
};

// The major version of a "gpt-N..." model name (trimmed, any case); none for other names,
// for "gpt-" without digits and for a number past 32 bits.
std::optional<std::uint32_t> gpt_major(std::string_view model);

EffortSupport engine_supports_effort(EngineId engine, std::string_view provider, std::string_view model, bool local);
// None when the fast tier is offered, else the reason.
std::optional<std::string_view> engine_supports_fast(EngineId engine, std::string_view provider, bool local);
EngineCapability capability(EngineId engine, std::string_view provider, std::string_view model, bool local);
EngineCapabilities engine_capabilities(std::string_view provider, std::string_view model, bool local);

std::optional<Effort> normalize_effort(std::optional<std::string_view> text);
std::optional<Effort> effective_effort(const EffortSupport& support, std::optional<std::string_view> requested);
std::optional<Effort> codex_turn_effort(std::string_view provider, std::string_view model, bool local,
                                        std::optional<std::string_view> requested);

// {"effort","effortCeiling","effortReason","fast","fastReason","backgroundAgents","backgroundAgentsReason"}.
void write_json(platform::json::JsonWriter& w, const EngineCapability& capability);
// {"quarle":...,"claudeAgent":...,"codex":...}, compact: the "engine_capabilities" reply.
void write_json(platform::json::JsonWriter& w, const EngineCapabilities& capabilities);
std::string to_json_text(const EngineCapabilities& capabilities);

}  // namespace agent_core::engine::capabilities

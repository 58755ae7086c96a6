/*
 * Translates the agent loop's events into the events a run publishes, and the loop's failure texts
 * into typed errors. The run loop hands events to map_event one at a time; an event with no
 * published counterpart comes back as nullopt. Cost events carry running totals, so the caller
 * keeps one UsageTotals for the whole run and each event is reported as the increase since the one
 * before. Failure texts have their prefixes peeled off, are read as an HTTP status with a message
 * where they have that shape, and are otherwise passed on as plain provider errors.
 */
#include "agent_core/quarle_adapter/mapping.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "agent_core/quarle_bridge/bridge.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_types/error.hpp"

namespace agent_core::quarle_adapter {

namespace ev = quarle_agent::event;
namespace events = agent_types::events;
using agent_types::AgentError;
using agent_types::AgentEvent;
using nlohmann::json;

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t saturate_u32(std::uint64_t value) {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(value);
}

// Rounds to the nearest millionth of a dollar, so 0.0123 gives 12300.
std::uint64_t usd_micros(double dollars) {
    if (!(dollars > 0)) return 0;  // negative, zero and NaN
    const double micros = std::round(dollars * 1'000'000.0);
    // As a double this literal is exactly 2^64, one past the largest result, hence >=. Converting
    // a double that large, or infinity, to an integer would be undefined behaviour.
    if (micros >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(micros);
}

namespace {

// A total that stayed level or fell counts as 0, since the unsigned subtraction would otherwise
// wrap to a huge number.
std::uint32_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? saturate_u32(now - before) : 0; }

json tool_result(const ev::ToolEnd& end) { return quarle_bridge::shown_result(end.result, end.is_error); }

// A run whose last reply still asks for tools reads as "max_rounds". The return after the switch
// is reached only by a value outside the enumerators.
std::string_view stop_reason_text(quarle_types::StopReason reason) {
    switch (reason) {
        case quarle_types::StopReason::EndTurn: return "stop";
        case quarle_types::StopReason::MaxTokens: return "length";
        case quarle_types::StopReason::ToolUse: return "max_rounds";
        case quarle_types::StopReason::StopSequence: return "stop";
    }
    return "stop";
}

std::string_view reason_text(quarle_agent::compact::CompactReason reason) {
    switch (reason) {
        case quarle_agent::compact::CompactReason::Auto: return "auto";
        case quarle_agent::compact::CompactReason::Manual: return "manual";
        case quarle_agent::compact::CompactReason::Overflow: return "overflow";
    }
    return "auto";
}

std::string_view trimmed(std::string_view text) { return platform::text::trim(text); }

// The run's event built in place in the optional that carries it out.
template <class P>
std::optional<AgentEvent> mapped(P&& payload) {
    return std::optional<AgentEvent>(std::in_place, std::forward<P>(payload));
}

}  // namespace

std::optional<AgentEvent> map_event(quarle_agent::AgentEvent&& event, const agent_types::Uuid& run_id,
                                    UsageTotals& totals) {
    if (auto* e = std::get_if<ev::TextDelta>(&event)) return mapped(events::TextDelta{std::move(e->text)});
    if (auto* e = std::get_if<ev::ThinkingDelta>(&event)) return mapped(events::ThinkingDelta{std::move(e->text)});
    if (auto* e = std::get_if<ev::ToolEnd>(&event)) return mapped(events::ToolEnd{e->id, tool_result(*e)});
    // A call's row opens where the reply wrote it, among its text; its arguments come with its start.
    if (auto* e = std::get_if<ev::ToolUseStart>(&event))
        return mapped(events::ToolInputDelta{std::move(e->id), e->name.empty() ? std::nullopt : std::optional(std::move(e->name)), ""});
    // Its arguments as soon as the reply has written them whole, before the reply is over.
    if (auto* e = std::get_if<ev::ToolUseReady>(&event))
        return mapped(events::ToolInputDelta{std::move(e->id), std::nullopt, e->input.dump()});
    if (std::holds_alternative<ev::TurnComplete>(event)) return mapped(events::TurnComplete{agent_types::Uuid::v4()});
    if (auto* e = std::get_if<ev::TokenWarning>(&event))
        return mapped(events::ContextWarning{saturate_u32(e->tokens), saturate_u32(e->window),
                                                 fmt::format("Token limit nearing capacity: {:.1f}%", e->fraction * 100)});
    if (auto* e = std::get_if<ev::CompactStart>(&event))
        return mapped(events::CompactStart{run_id, saturate_u32(e->tokens), std::string(reason_text(e->reason))});
    if (auto* e = std::get_if<ev::CompactEnd>(&event)) {
        std::uint64_t before = 0;
        // The size before compaction is rebuilt from its parts: 90000 freed and 30000 left give
        // 120000. A sum that overflows is pinned to the maximum.
        if (__builtin_add_overflow(e->tokens_freed, e->tokens_after, &before)) before = std::numeric_limits<std::uint64_t>::max();
        std::optional<std::string> summary;
        // A blank summary is published as none. The move empties the loop's event, so a caller
        // that needs the summary must read it before calling map_event, as the run loop does.
        if (e->summary && !trimmed(*e->summary).empty()) summary = std::move(e->summary);
        return mapped(events::CompactEnd{run_id, saturate_u32(before), saturate_u32(e->tokens_after),
                                             saturate_u32(e->tokens_freed), std::move(summary), std::nullopt,
                                             std::nullopt});
    }
    if (auto* e = std::get_if<ev::Cost>(&event)) {
        // With input totals of 1000 and then 1500, the two updates carry 1000 and 500. The update
        // has to be built before totals is overwritten below.
        events::CostUpdate update{delta(e->input_tokens, totals.input), delta(e->output_tokens, totals.output),
                                  delta(e->cache_read_tokens, totals.cache_read),
                                  delta(e->cache_creation_tokens, totals.cache_write),
                                  usd_micros(e->total_cost - totals.cost), std::nullopt};
        // Zero leaves the field unset rather than publishing a size of 0.
        if (e->tokens_before != 0) update.tokens_before = saturate_u32(e->tokens_before);
        update.estimated = e->estimated;
        // Replaced even when a total fell, so the next increase is measured from the latest
        // figures. The cost stays in unrounded dollars, and the run's outcome is rounded from it
        // once.
        totals = UsageTotals{e->input_tokens, e->output_tokens, e->cache_read_tokens, e->cache_creation_tokens,
                             e->total_cost};
        return mapped(std::move(update));
    }
    if (auto* e = std::get_if<ev::Status>(&event)) {
        // Other status texts are dropped; the match is case-sensitive and may sit anywhere in the
        // text.
        if (e->text.find("Retrying in") == std::string::npos) return std::nullopt;
        return mapped(events::RunNotice{run_id, "retry", std::move(e->text)});
    }
    if (auto* e = std::get_if<ev::Complete>(&event))
        return mapped(events::RunComplete{run_id, std::string(stop_reason_text(e->output.stop_reason))});
    // Tool starts and errors end up here too; the run loop deals with those itself before calling.
    return std::nullopt;
}

namespace {

// "HTTP {status}: {message}" (after an optional "Provider error:"), read.
struct HttpFailure {
    unsigned status = 0;
    std::string message;
};

// "HTTP 429: slow down" gives status 429 and "slow down". Without a colon everything after "HTTP "
// must be the number, so "HTTP 503" gives 503 and an empty message.
std::optional<HttpFailure> http_failure(std::string_view t) {
    if (!t.starts_with("HTTP ")) return std::nullopt;
    std::string_view rest = t.substr(5);
    const std::size_t colon = rest.find(':');
    std::string_view number = trimmed(rest.substr(0, colon));
    std::string message = colon == std::string_view::npos ? std::string() : std::string(trimmed(rest.substr(colon + 1)));
    if (number.starts_with('+')) number.remove_prefix(1);
    unsigned status = 0;
    // Five digits at most keep an accepted number far from overflowing; the check after the loop
    // then narrows it to 65535.
    bool readable = !number.empty() && number.size() <= 5;
    for (char c : number) {
        if (c < '0' || c > '9') readable = false;
        else status = status * 10 + static_cast<unsigned>(c - '0');
    }
    if (!readable || status > 65535) return std::nullopt;
    return HttpFailure{status, std::move(message)};
}

constexpr std::string_view kAuth = "Authentication error:";
constexpr std::string_view kProvider = "Provider error:";

// Removes one provider prefix at most. The result is a view into the caller's text and must not
// outlive it.
std::string_view without_prefix(std::string_view text) {
    std::string_view t = trimmed(text);
    if (t.starts_with(kProvider)) t = trimmed(t.substr(kProvider.size()));
    return t;
}

}  // namespace

// True for a normally ended reply with no tool call and no text beyond whitespace, including one
// with no blocks at all. Blocks of other kinds do not count as an answer.
bool is_empty_answer(const quarle_agent::AgentOutput& output) {
    if (output.stop_reason != quarle_types::StopReason::EndTurn) return false;
    for (const quarle_types::ContentBlock& block : output.message.content_blocks()) {
        if (block.get_if<quarle_types::ToolUseBlock>()) return false;
        if (const auto* text = block.get_if<quarle_types::TextBlock>(); text && !trimmed(text->text).empty())
            return false;
    }
    return true;
}

AgentError map_provider_error(std::string_view text) {
    std::string_view t = trimmed(text);
    // Tested before the provider prefix is removed, so only a text that itself begins with this
    // prefix becomes unauthorized here.
    if (t.size() >= kAuth.size() && t.starts_with(kAuth))
        return AgentError::unauthorized(std::string(trimmed(t.substr(kAuth.size()))));
    t = without_prefix(t);
    auto failed = http_failure(t);
    if (!failed) return AgentError::provider_error(std::string(t));
    const unsigned status = failed->status;
    std::string message = readable_failure(failed->message);
    if (status == 401) return AgentError::unauthorized(message.empty() ? "session expired — sign in again" : message);
    if (status == 429) return AgentError::provider_rate_limit(message);
    // An empty message falls back to the bare status, such as "HTTP 502", so the error still says
    // something.
    return AgentError::provider_error(message.empty() ? fmt::format("HTTP {}", status) : message);
}

AgentError map_gateway_error(std::string_view text, std::string_view gateway) {
    // The run loop passes an empty gateway when it uses the local server or a provider from its
    // settings.
    if (gateway.empty()) return map_provider_error(text);
    const std::string_view t = without_prefix(text);
    if (auto failed = http_failure(t)) return gateway_error(gateway, failed->status, failed->message);
    // No HTTP status exists for this failure, so 0 is passed in its place.
    if (t.starts_with(quarle_types::kUnreached))
        return gateway_error(gateway, 0, t.substr(quarle_types::kUnreached.size()));
    // Passes the full text, not t: with "Provider error:" already gone, an authentication prefix
    // behind it would be taken as unauthorized.
    return map_provider_error(text);
}

}  // namespace agent_core::quarle_adapter

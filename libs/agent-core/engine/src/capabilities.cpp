/*
 * Decides from an engine, a provider name, a model name and a local flag which options are
 * offered, and turns a requested effort into the one to send. Provider names become a Vendor and
 * GPT names a major version, and engine_supports_effort and engine_supports_fast choose from
 * those. capability joins both answers for one engine, engine_capabilities does so for the three,
 * and the JSON writers serialize the result. On the sending side, effective_effort clamps a
 * request to what the support allows. No state is kept between calls.
 */
#include "agent_core/engine/capabilities.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "agent_core/engine/vendor.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::engine::capabilities {
namespace {

using platform::text::ascii_lower;

// EffortSupport and engine_supports_fast hand these texts out as views without copying, so they
// need static storage.
constexpr std::string_view kLocalEffort = "Local models do not take a reasoning effort.";
constexpr std::string_view kGpt5Effort =
    "GPT-5 models only run tools with reasoning turned off, so the effort cannot change.";
constexpr std::string_view kQuarleEffort = "Only OpenAI GPT-6 and later take a reasoning effort in this engine.";
constexpr std::string_view kCodexEffort = "Codex passes a reasoning effort only to OpenAI GPT-6 and later models here.";
constexpr std::string_view kClaudeVendorEffort = "Claude Agent takes a reasoning effort only for Claude models.";
constexpr std::string_view kClaudeModelEffort = "This Claude model has no effort setting.";
constexpr std::string_view kLocalFast = "Local models have no fast tier.";
constexpr std::string_view kClaudeFast = "Claude Agent calls Anthropic's own route, which has no priority tier here.";
constexpr std::string_view kQuarleFast = "Fast mode is sent only on the proxy's OpenAI-compatible route.";
constexpr std::string_view kBackgroundAgents = "Background agents run on the Vask engine only for now.";

// Strictly later majors only: "gpt-5.1" reads as 5 and gives false, "gpt-6" gives true, and a name
// without a GPT number gives false.
bool newer_than_gpt5(std::string_view model) {
    const auto major = gpt_major(model);
    return major && *major > 5;
}

// The key is written even without a text, with null as its value, so readers find the same set of
// keys in each object.
void optional_text(platform::json::JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text)
        w.string(*text);
    else
        w.null();
}

}  // namespace

std::string_view to_string(Effort effort) {
    // Indexed by the enumerator's value, so the names must stay in the order Effort declares them.
    static constexpr std::array<std::string_view, 4> kNames{"low", "medium", "high", "xhigh"};
    return kNames[static_cast<std::size_t>(effort)];
}

std::optional<std::uint32_t> gpt_major(std::string_view model) {
    const std::string name = ascii_lower(platform::text::trim(model));
    constexpr std::string_view kPrefix = "gpt-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    std::uint32_t major = 0;
    // from_chars reads only digits here (no sign, no space); overflow reports out of range.
    const auto [end, ec] = std::from_chars(first, last, major);
    // Parsing stops at the first non-digit, so "gpt-4o" gives 4. A bare "gpt-" and
    // "gpt-4294967296", one past the 32-bit maximum, both give none.
    if (ec != std::errc() || end == first) return std::nullopt;
    return major;
}

EffortSupport engine_supports_effort(EngineId engine, std::string_view provider, std::string_view model, bool local) {
    // Tested before the vendor and engine, so a local server gets this reason even when its model
    // is named like one that takes an effort.
    if (local) return EffortSupport::not_taken(kLocalEffort);
    const Vendor vendor = Vendor::from_provider(provider);
    switch (engine) {
    case EngineId::Quarle:
        if (vendor == Vendor::OpenAI) {
            if (const auto major = gpt_major(model)) {
                if (*major > 5) return EffortSupport::full();
                // Major 5 has a reason of its own. Lower majors and names without a number, such
                // as "gpt-4o", fall through to the general one below.
                if (*major == 5) return EffortSupport::not_taken(kGpt5Effort);
            }
        }
        return EffortSupport::not_taken(kQuarleEffort);
    case EngineId::Codex:
        if (vendor == Vendor::OpenAI && newer_than_gpt5(model)) return EffortSupport::full();
        return EffortSupport::not_taken(kCodexEffort);
    case EngineId::ClaudeCode: {
        // Claude Agent always calls the Anthropic route, whatever provider the settings name: the
        // model decides. No model is the route's default, a Claude model.
        const std::string name = ascii_lower(platform::text::trim(model));
        const bool claude = name.empty() || std::ranges::any_of(std::array<std::string_view, 4>{"claude", "opus", "sonnet", "haiku"},
                                                                [&](std::string_view family) { return name.find(family) != std::string::npos; });
        if (!claude) return EffortSupport::not_taken(kClaudeVendorEffort);
        // These markers are searched anywhere in the lowercased name, so prefixes and date
        // suffixes do not matter. They must be ruled out before the final return, which grants
        // every remaining Claude name the full range.
        if (name.find("sonnet-4-5") != std::string::npos || name.find("haiku-4-5") != std::string::npos)
            return EffortSupport::not_taken(kClaudeModelEffort);
        // These take an effort up to High: the program sends High for an Extra high asked of them.
        if (std::ranges::any_of(std::array<std::string_view, 3>{"opus-4-5", "opus-4-6", "sonnet-4-6"},
                                [&](std::string_view marker) { return name.find(marker) != std::string::npos; }))
            return EffortSupport::up_to(Effort::High);
        return EffortSupport::full();
    }
    }
    // Each case above returns, so only an engine value that none of them names gets here.
    return EffortSupport::not_taken(kQuarleEffort);
}

std::optional<std::string_view> engine_supports_fast(EngineId engine, std::string_view provider, bool local) {
    if (local) return kLocalFast;
    switch (engine) {
    case EngineId::Codex:
        return std::nullopt;
    case EngineId::ClaudeCode:
        return kClaudeFast;
    case EngineId::Quarle:
        break;
    }
    // Unrecognized and empty provider names count as OpenAI, so they are offered the fast tier
    // too.
    if (Vendor::from_provider(provider) == Vendor::OpenAI) return std::nullopt;
    return kQuarleFast;
}

// For effort, exactly one of ceiling and reason is set. Full support also carries a ceiling,
// XHigh, so an absent ceiling means that no effort is taken.
EngineCapability capability(EngineId engine, std::string_view provider, std::string_view model, bool local) {
    EngineCapability out;
    const EffortSupport effort = engine_supports_effort(engine, provider, model, local);
    out.effort = effort.taken();
    if (effort.taken())
        out.effort_ceiling = effort.ceiling;
    else
        out.effort_reason = std::string(effort.reason);
    const auto fast = engine_supports_fast(engine, provider, local);
    out.fast = !fast;
    if (fast) out.fast_reason = std::string(*fast);
    // Depends on the engine alone; a local model does not turn it off.
    out.background_agents = engine == EngineId::Quarle;
    if (!out.background_agents) out.background_agents_reason = std::string(kBackgroundAgents);
    return out;
}

EngineCapabilities engine_capabilities(std::string_view provider, std::string_view model, bool local) {
    // Positional initialization: the order must match the fields of EngineCapabilities. All three
    // have the same type, so a swap would still compile.
    return {capability(EngineId::Quarle, provider, model, local), capability(EngineId::ClaudeCode, provider, model, local),
            capability(EngineId::Codex, provider, model, local)};
}

// Compares with to_string's names, so both directions share one spelling. " XHigh " gives XHigh;
// an unknown word gives none, not a default level.
std::optional<Effort> normalize_effort(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string word = ascii_lower(platform::text::trim(*text));
    for (Effort e : {Effort::Low, Effort::Medium, Effort::High, Effort::XHigh})
        if (word == to_string(e)) return e;
    return std::nullopt;
}

std::optional<Effort> effective_effort(const EffortSupport& support, std::optional<std::string_view> requested) {
    const auto level = normalize_effort(requested);
    if (!level || !support.taken()) return std::nullopt;
    const Effort ceiling = support.kind == EffortSupport::Kind::UpTo ? support.ceiling : Effort::XHigh;
    // Enumerators compare by declaration order, which is why Effort must stay in rank order. With
    // a ceiling of High, "xhigh" becomes High and "low" stays Low.
    return *level <= ceiling ? *level : ceiling;
}

std::optional<Effort> codex_turn_effort(std::string_view provider, std::string_view model, bool local,
                                        std::optional<std::string_view> requested) {
    if (local) return std::nullopt;
    if (Vendor::from_provider(provider) != Vendor::OpenAI) return std::nullopt;
    // Matches an untrimmed name of 24 or more characters that starts with 'c' and has only
    // lowercase letters and digits; a single dash, dot or space rules it out.
    const bool codename = model.size() >= 24 && model.front() == 'c' &&
                          model.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
    // Passes full() directly because engine_supports_effort knows only the GPT version test and
    // would answer not taken for the long names matched above.
    if (codename || newer_than_gpt5(model)) return effective_effort(EffortSupport::full(), requested);
    return std::nullopt;
}

void write_json(platform::json::JsonWriter& w, const EngineCapability& c) {
    w.begin_object();
    w.field("effort", c.effort);
    w.key("effortCeiling");
    if (c.effort_ceiling)
        w.string(to_string(*c.effort_ceiling));
    else
        w.null();
    optional_text(w, "effortReason", c.effort_reason);
    w.field("fast", c.fast);
    optional_text(w, "fastReason", c.fast_reason);
    w.field("backgroundAgents", c.background_agents);
    optional_text(w, "backgroundAgentsReason", c.background_agents_reason);
    w.end_object();
}

void write_json(platform::json::JsonWriter& w, const EngineCapabilities& c) {
    w.begin_object();
    w.key("quarle");
    // Each nested object goes right after its key, through the overload for a single engine.
    write_json(w, c.quarle);
    w.key("claudeAgent");
    write_json(w, c.claude_agent);
    w.key("codex");
    write_json(w, c.codex);
    w.end_object();
}

std::string to_json_text(const EngineCapabilities& capabilities) {
    platform::json::JsonWriter w;
    write_json(w, capabilities);
    return w.take();
}

}  // namespace agent_core::engine::capabilities

/*
 * Decides which vendor a run is routed to and which model it uses when the request names none.
 * run_model asks route_vendor, which lets the engine decide first and falls back to the provider
 * name, and default_model then supplies the model.
 */
#include "agent_core/engine/vendor.hpp"

#include <array>
#include <utility>

#include "platform/text/ascii.hpp"
#include "quarle_provider/anthropic.hpp"
#include "quarle_provider/gemini.hpp"
#include "quarle_provider/openai.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::engine {

Vendor Vendor::from_provider(std::string_view provider) {
    const std::string name = platform::text::ascii_lower(platform::text::trim(provider));
    static constexpr std::array<std::pair<std::string_view, Value>, 6> kNames{{
        {"anthropic", Anthropic},
        {"claude", Anthropic},
        {"google", Google},
        {"gemini", Google},
        {"xai", xAI},
        {"grok", xAI},
    }};
    // Only whole names match, so "claude2", an empty name and any unknown one end up as OpenAI.
    for (const auto& [word, vendor] : kNames)
        if (name == word) return vendor;
    return OpenAI;
}

std::string_view default_model(Vendor vendor) {
    switch (vendor) {
        case Vendor::Anthropic: return quarle_provider::anthropic::kDefaultModel;
        case Vendor::Google: return quarle_provider::gemini::kDefaultModel;
        // xAI has no default of its own here and shares OpenAI's.
        case Vendor::xAI:
        case Vendor::OpenAI: return quarle_provider::openai::kDefaultModel;
    }
    return quarle_provider::openai::kDefaultModel;
}

Vendor route_vendor(agent_types::EngineId engine, std::string_view provider) {
    switch (engine) {
        // These two engines fix the vendor: ClaudeCode with provider "openai" is still Anthropic.
        case agent_types::EngineId::ClaudeCode: return Vendor::Anthropic;
        case agent_types::EngineId::Codex: return Vendor::OpenAI;
        case agent_types::EngineId::Quarle: break;
    }
    return Vendor::from_provider(provider);
}

std::string run_model(agent_types::EngineId engine, const agent_types::RunRequest& request) {
    const std::string_view model = platform::text::trim(request.model.model);
    // Trimming serves only the blank test; the model is returned as the request holds it. A local
    // run keeps even a blank model, so it does not get a hosted vendor's default.
    if (!model.empty() || request.local_runtime) return request.model.model;
    return std::string(default_model(route_vendor(engine, request.model.provider)));
}

}  // namespace agent_core::engine

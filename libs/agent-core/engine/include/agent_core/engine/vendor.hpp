#pragma once
// The vendor of a hosted model, read from the provider name a run request gives. It picks the
// gateway route, the request format and the credential header of the built-in engine, and
// the effort and fast-tier rules of every engine.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_types/requests.hpp"

namespace agent_core::engine {

class Vendor {
public:
    enum Value : std::uint8_t { Anthropic, Google, xAI, OpenAI };

    constexpr Vendor(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Trimmed, ASCII case ignored, whole names only: "anthropic"/"claude", "google"/"gemini",
    // "xai"/"grok"; anything else (the empty name, "openai-compatible", "claude2") is OpenAI.
    static Vendor from_provider(std::string_view provider);

private:
    Value value_;
};

// The model of a request that names none: the default of the provider that serves the
// vendor's route, "claude-sonnet-4-6", "gemini-3.1-pro-preview", and "gpt-4o" for OpenAI and
// xAI, whose route the OpenAI-compatible provider speaks.
std::string_view default_model(Vendor vendor);

// The vendor whose route an engine's model requests take: the built-in engine follows the
// provider name; Claude Agent always asks the Anthropic route and Codex the OpenAI one.
Vendor route_vendor(agent_types::EngineId engine, std::string_view provider);

// The model a run of `engine` asks for: the request's own when it names one, else (on the
// gateway) the default of the engine's route. A run on a local model server keeps its model
// as given.
std::string run_model(agent_types::EngineId engine, const agent_types::RunRequest& request);

}  // namespace agent_core::engine

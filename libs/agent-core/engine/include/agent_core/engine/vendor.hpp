#pragma once
// The vendor of a hosted model, read from the provider name a run request gives. It picks the
// gateway route, the request format and the credential header of the built-in engine, and
// the effort and fast-tier rules of every engine.

#include <cstdint>
#include <string_view>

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

}  // namespace agent_core::engine

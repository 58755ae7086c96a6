#include "agent_core/engine/vendor.hpp"

#include <array>
#include <utility>

#include "platform/text/ascii.hpp"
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
    for (const auto& [word, vendor] : kNames)
        if (name == word) return vendor;
    return OpenAI;
}

}  // namespace agent_core::engine

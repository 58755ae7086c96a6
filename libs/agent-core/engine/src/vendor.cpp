#include "agent_core/engine/vendor.hpp"

#include <array>
#include <string>
#include <utility>

#include "platform/text/utf8.hpp"

namespace agent_core::engine {

Vendor Vendor::from_provider(std::string_view provider) {
    std::string name(platform::text::trim(provider));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

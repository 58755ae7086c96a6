#pragma once
// How hard a tool result is reduced before it goes back to the model.

#include <cstdint>
#include <string_view>

namespace quarle_compression {

enum class CompressionLevel : std::uint8_t {
    Off = 0,         // no reduction at all
    Minimal = 1,     // comments and blank runs go, rule files apply, line cap 600
    Aggressive = 2,  // code reduced to its outline, unknown tools capped too, line cap 300
};

// "off", "minimal" or "aggressive": what the diagnostic record shows.
std::string_view display_text(CompressionLevel level) noexcept;

}  // namespace quarle_compression

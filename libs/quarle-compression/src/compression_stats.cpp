/*
 * Measures a text before and after reduction, in bytes and lines, and gives each level the name
 * that log records use.
 */
#include "quarle_compression/compression_stats.hpp"

#include "quarle_compression/compression_level.hpp"
#include "quarle_compression/lines.hpp"

namespace quarle_compression {

std::string_view display_text(CompressionLevel level) noexcept {
    switch (level) {
        case CompressionLevel::Off: return "off";
        case CompressionLevel::Minimal: return "minimal";
        case CompressionLevel::Aggressive: return "aggressive";
    }
    return "off";
}

CompressionStats CompressionStats::measure(std::string_view before, std::string_view after) noexcept {
    CompressionStats stats;
    stats.before_bytes = before.size();
    stats.after_bytes = after.size();
    stats.before_lines = count_lines(before);
    stats.after_lines = count_lines(after);
    // An empty input would divide by zero, so the percentage then keeps its initial value. A text
    // that grew gives a negative one: 200 bytes to 250 is -25.0.
    if (stats.before_bytes != 0) {
        auto b = static_cast<double>(stats.before_bytes);
        stats.savings_pct = (b - static_cast<double>(stats.after_bytes)) * 100.0 / b;
    }
    return stats;
}

}  // namespace quarle_compression

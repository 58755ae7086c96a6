#pragma once
// Size of one tool result before and after compression.

#include <cstdint>
#include <string_view>

namespace quarle_compression {

struct CompressionStats {
    std::uint64_t before_bytes = 0;
    std::uint64_t after_bytes = 0;
    std::uint64_t before_lines = 0;  // by the line rule of lines.hpp
    std::uint64_t after_lines = 0;
    // (before − after) × 100 / before in floating point; 0 for an empty `before`,
    // negative when the text grew (marker lines added to a short text).
    double savings_pct = 0.0;

    static CompressionStats measure(std::string_view before, std::string_view after) noexcept;

    friend bool operator==(const CompressionStats&, const CompressionStats&) = default;
};

}  // namespace quarle_compression

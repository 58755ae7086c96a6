#pragma once
// Source-file reduction without a parser, line by line. "minimal" drops comments (keeping
// documentation comments) and collapses blank runs; "aggressive" further reduces the text
// to an outline of imports, declarations and signatures, with bodies replaced by a marker.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarle_compression/compression_level.hpp"

namespace quarle_compression {

// The language of a source file, guessed from its extension; decides the comment syntax.
class Language {
public:
    enum Value : std::uint8_t { Rust, Python, JavaScript, TypeScript, Go, C, Cpp, Java, Ruby, Shell, Data, Unknown };

    constexpr Language(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }

    // `extension` without its leading full stop, compared after ASCII lower-casing;
    // anything not in the table (the empty text too) is Unknown.
    static Language from_extension(std::string_view extension) noexcept;

    // "Rust", "Python", ..., "Unknown": what the dispatch reports as detail.
    std::string_view name() const noexcept;

private:
    Value value_;
};

namespace code {

// Off: a copy. Minimal, or Data/Unknown at any level: minimal(). Aggressive: the outline
// of minimal()'s result.
std::string filter(std::string_view text, Language language, CompressionLevel level);

// `text` without comments and runs of blank lines, trimmed at both ends; Data and Unknown
// come back unchanged.
std::string minimal(std::string_view text, Language language);

}  // namespace code
}  // namespace quarle_compression

#pragma once
// Base64 with the standard alphabet and required padding (RFC 4648, section 4), decoded
// strictly: the length must be a multiple of four, "=" may only end the text (one or two of
// them), the bits that padding leaves over must be zero, and nothing else is accepted, not
// even white space or line breaks. So one text decodes to one byte string and every other
// text is refused, where a lax decoder would skip or guess.

#include <cstddef>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace platform::crypto {

struct Base64Error {
    enum class Kind { Length, Character, Padding, TrailingBits };
    Kind kind = Kind::Character;
    std::size_t offset = 0;  // Length: the text's length; otherwise where the fault is

    // "invalid base64 length 7 (not a multiple of 4)", "invalid base64 character at offset 12", ...
    std::string message() const;
};

[[nodiscard]] std::string encode_base64(std::string_view bytes);
[[nodiscard]] mivo::Result<std::string, Base64Error> decode_base64(std::string_view text);

}  // namespace platform::crypto

/*
 * Converts bytes to base64 text and back, using the standard alphabet with mandatory padding. Both
 * directions work on 24-bit groups, three bytes against four characters, and treat the final group
 * apart because only it may be padded. Decoding looks characters up in a table built at compile
 * time and stops at the first violation, returning its kind and offset. It accepts just the one
 * spelling that encoding would produce, so no two texts decode to the same bytes.
 */
#include "platform/crypto/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace platform::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    // Zero is the valid value of 'A', so unused entries need a marker outside 0 to 63.
    for (auto& v : table) v = kInvalid;
    // Stops at 64 so that the terminating NUL of kAlphabet stays invalid.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = make_decode_table();

std::uint8_t at(std::string_view text, std::size_t i) { return kDecode[static_cast<unsigned char>(text[i])]; }

}  // namespace

std::string Base64Error::message() const {
    switch (kind) {
        // For this kind, offset holds the length of the text, not a position.
        case Kind::Length: return fmt::format("invalid base64 length {} (not a multiple of 4)", offset);
        case Kind::Character: return fmt::format("invalid base64 character at offset {}", offset);
        case Kind::Padding: return fmt::format("misplaced base64 padding at offset {}", offset);
        case Kind::TrailingBits: return fmt::format("base64 character at offset {} leaves non-zero bits", offset);
    }
    return "invalid base64";
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the rest
    // of the group.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "foo" gives 0x666f6f, which splits into 25, 38, 61, 47: "Zm9v".
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = byte(i) << 16;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

mivo::Result<std::string, Base64Error> decode_base64(std::string_view text) {
    using Kind = Base64Error::Kind;
    if (text.size() % 4 != 0) return mivo::fail(Base64Error{Kind::Length, text.size()});
    std::string out;
    // Without this return, size() - 4 below would wrap around.
    if (text.empty()) return out;
    out.reserve(text.size() / 4 * 3);

    // Every quartet but the last is four alphabet characters.
    const std::size_t last = text.size() - 4;
    for (std::size_t i = 0; i < last; i += 4) {
        const std::uint8_t a = at(text, i), b = at(text, i + 1), c = at(text, i + 2), d = at(text, i + 3);
        // Alphabet values stay below 64, so either of the top two bits being set means that at
        // least one of the four is kInvalid.
        if (((a | b | c | d) & 0xc0) != 0) {
            // Needs no bound: one of these four characters is known to be invalid. '=' is not in
            // the table either, so early padding ends up here.
            for (std::size_t k = i;; ++k)
                if (at(text, k) == kInvalid)
                    return mivo::fail(Base64Error{text[k] == '=' ? Kind::Padding : Kind::Character, k});
        }
        const std::uint32_t n = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        out += static_cast<char>(n >> 16);
        out += static_cast<char>((n >> 8) & 0xff);
        out += static_cast<char>(n & 0xff);
    }

    // The last quartet: "xxxx", "xxx=" or "xx==".
    const std::size_t pads = text[last + 3] != '=' ? 0 : text[last + 2] != '=' ? 1 : 2;
    const std::size_t data = 4 - pads;
    // "Z===" counts as two pads, leaving "Z=" as data, and fails at offset 1.
    for (std::size_t k = last; k < last + data; ++k)
        if (at(text, k) == kInvalid)
            return mivo::fail(Base64Error{text[k] == '=' ? Kind::Padding : Kind::Character, k});
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < data; ++k) n |= std::uint32_t{at(text, last + k)} << (18 - 6 * k);
    // The bits of n that no output byte takes. "Zh==" gives 0x661000, and 0x1000 is left over, so
    // it is refused; "Zg==" gives 0x660000 and decodes to "f".
    const std::uint32_t spare = pads == 2 ? 0xffff : pads == 1 ? 0xff : 0;
    if ((n & spare) != 0) return mivo::fail(Base64Error{Kind::TrailingBits, last + data - 1});
    out += static_cast<char>(n >> 16);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(n & 0xff);
    return out;
}

}  // namespace platform::crypto

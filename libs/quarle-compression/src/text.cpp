/*
 * Trims, counts and cuts UTF-8 text in place, without allocating; returned views point into the
 * argument. Trimming decodes one character at a time from each end. Counting and cutting only tell
 * continuation bytes from the rest, which is enough to keep a cut from splitting a well-formed
 * character.
 */
#include "text.hpp"

#include <cstdint>

namespace quarle_compression::text {
namespace {

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the well-formed character starting at s[i]; 0xFFFFFFFF when it is not one.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (need == 0 || i + need > s.size()) return 0xFFFFFFFF;
    // The mask drops the length bits of the first byte. For U+3000, bytes E3 80 80, need is 3, the
    // mask is 0x0F and c starts as 3; two shifts by 6 make it 0x3000.
    char32_t c = b0 & (0x7F >> need);
    for (std::size_t k = 1; k < need; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b)) return 0xFFFFFFFF;
        c = (c << 6) | (b & 0x3F);
    }
    len = need;
    return c;
}

// Length of the white-space character ending at s[end-1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
    std::size_t start = end;
    // Steps back to the first byte of the last character, over at most four bytes, the longest a
    // UTF-8 character can be. The caller has to pass an end above 0.
    while (start > 0 && end - start < 4) {
        --start;
        if (!is_continuation(static_cast<unsigned char>(s[start]))) break;
    }
    std::size_t len = 0;
    char32_t c = decode_at(s, start, len);
    // The character has to end exactly at end. For a space followed by a stray 0x80, the space
    // decodes with length 1 and falls short, so nothing is trimmed.
    return start + len == end && is_white_space(c) ? len : 0;
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t len = white_space_before(s, end);
        if (len == 0) break;
        end -= len;
    }
    return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (char c : s) n += !is_continuation(static_cast<unsigned char>(c));
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The cut is at the first byte of the character after the n-th. With n = 2, seen is 2 when
        // the third character starts, and the prefix stops before it.
        if (!is_continuation(static_cast<unsigned char>(s[i])) && seen++ == n) return s.substr(0, i);
    }
    return s;
}

bool is_blank(std::string_view s) noexcept { return trim(s).empty(); }

}  // namespace quarle_compression::text

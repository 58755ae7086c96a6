#include "platform/text/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <simdjson.h>

namespace platform::text {
namespace {

using u8 = unsigned char;

// What one sequence starting at a position turned out to be.
struct Scan {
    std::size_t length;  // bytes taken: the character, or the maximal subpart replaced by U+FFFD
    bool valid;          // a whole, well-formed character
    bool truncated;      // the bytes ran out while the sequence was still well formed so far
};

// Second-byte range allowed after each lead byte (Unicode table 3-7); the later bytes are
// always 80..BF. This is where overlongs (E0 80, F0 80), surrogates (ED A0) and values above
// U+10FFFF (F4 90) are refused.
inline bool second_byte_ok(u8 lead, u8 b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

inline std::size_t sequence_length(u8 lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;  // continuation byte, C0, C1, F5..FF: never a lead
}

// Scans the sequence at p[0..n), n >= 1, with p[0] >= 0x80.
inline Scan scan_multibyte(const u8* p, std::size_t n) {
    const std::size_t need = sequence_length(p[0]);
    if (need == 0)
        return {1, false, false};
    if (n < 2)
        return {1, false, true};
    if (!second_byte_ok(p[0], p[1]))
        return {1, false, false};
    for (std::size_t i = 2; i < need; ++i) {
        if (i >= n)
            return {i, false, true};
        if ((p[i] & 0xC0) != 0x80)
            return {i, false, false};
    }
    return {need, true, false};
}

inline bool all_ascii8(const u8* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return (word & 0x8080808080808080ULL) == 0;
}

inline bool is_continuation(u8 b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed prefix of p[0..n); stops before the first bad or cut-off sequence.
// The common forms are checked inline; this loop is the decoder's hot path.
std::size_t valid_prefix(const u8* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII a block at a time up to the first byte with its high bit set: text with a
        // non-ASCII letter every few words would otherwise fall back to single bytes around each.
#if defined(__SSE2__)
        while (i + 16 <= n) {
            const auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
            if (mask != 0) {
                i += static_cast<std::size_t>(std::countr_zero(mask));
                break;
            }
            i += 16;
        }
#endif
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            const std::uint64_t high = word & 0x8080808080808080ULL;
            if (high != 0) {
                const int bits = std::endian::native == std::endian::little ? std::countr_zero(high) : std::countl_zero(high);
                i += static_cast<std::size_t>(bits) / 8;
                break;
            }
            i += 8;
        }
        if (i >= n)
            break;
        const u8 c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            if (i + 1 < n && is_continuation(p[i + 1])) {
                i += 2;
                continue;
            }
            break;
        }
        if ((c & 0xF0) == 0xE0) {
            if (i + 2 < n && second_byte_ok(c, p[i + 1]) && is_continuation(p[i + 2])) {
                i += 3;
                continue;
            }
            break;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (i + 3 < n && second_byte_ok(c, p[i + 1]) && is_continuation(p[i + 2]) && is_continuation(p[i + 3])) {
                i += 4;
                continue;
            }
            break;
        }
        break;
    }
    return i;
}

// Decodes p[0..n) onto out. With `hold_tail`, a cut-off last sequence is not decoded and its
// length is returned (the caller keeps those bytes); otherwise it becomes U+FFFD and 0 is returned.
std::size_t decode_onto(std::string& out, const u8* p, std::size_t n, bool hold_tail) {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t good = valid_prefix(p + i, n - i);
        out.append(reinterpret_cast<const char*>(p + i), good);
        i += good;
        if (i >= n)
            break;
        const Scan s = scan_multibyte(p + i, n - i);
        if (s.truncated && hold_tail)
            return n - i;
        out.append(kReplacementCharacter);
        i += s.length;
    }
    return 0;
}

inline const u8* bytes_of(std::string_view s) { return reinterpret_cast<const u8*>(s.data()); }

constexpr char32_t kReplacement = 0xFFFD;

DecodedChar decode_at(const u8* p, std::size_t n) {
    if (p[0] < 0x80)
        return {p[0], 1};
    const Scan s = scan_multibyte(p, n);
    if (!s.valid)
        return {kReplacement, s.length};
    char32_t cp;
    switch (s.length) {
        case 2: cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
        case 3: cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
        default:
            cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                 (p[3] & 0x3F);
    }
    return {cp, s.length};
}

// Byte length of the character (or replaced subpart) at i.
inline std::size_t step_at(const u8* p, std::size_t n, std::size_t i) {
    return p[i] < 0x80 ? 1 : scan_multibyte(p + i, n - i).length;
}

}  // namespace

void Utf8Decoder::feed_into(std::string& out, std::string_view bytes) {
    const u8* p = bytes_of(bytes);
    std::size_t n = bytes.size();
    if (pending_len_ > 0) {
        // Complete (or break) the held character with the first bytes of this piece. The held
        // bytes are a well-formed beginning, so the sequence decoded here covers all of them.
        u8 joined[8];
        std::memcpy(joined, pending_, pending_len_);
        const std::size_t borrowed = std::min<std::size_t>(n, 4 - pending_len_);
        std::memcpy(joined + pending_len_, p, borrowed);
        const std::size_t total = pending_len_ + borrowed;
        const Scan s = scan_multibyte(joined, total);
        if (s.truncated) {
            std::memcpy(pending_, joined, total);
            pending_len_ = static_cast<std::uint8_t>(total);
            return;
        }
        if (s.valid)
            out.append(reinterpret_cast<const char*>(joined), s.length);
        else
            out.append(kReplacementCharacter);
        const std::size_t used = s.length - pending_len_;
        pending_len_ = 0;
        p += used;
        n -= used;
    }
    out.reserve(out.size() + n);
    const std::size_t held = decode_onto(out, p, n, true);
    std::memcpy(pending_, p + n - held, held);
    pending_len_ = static_cast<std::uint8_t>(held);
}

std::string Utf8Decoder::feed(std::string_view bytes) {
    std::string out;
    feed_into(out, bytes);
    return out;
}

void Utf8Decoder::finish_into(std::string& out) {
    if (pending_len_ > 0)
        out.append(kReplacementCharacter);
    pending_len_ = 0;
}

std::string Utf8Decoder::finish() {
    std::string out;
    finish_into(out);
    return out;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    const std::size_t good = valid_prefix(bytes_of(bytes), bytes.size());
    if (good == bytes.size()) {
        out.append(bytes);
        return;
    }
    out.reserve(out.size() + bytes.size() + 2);
    out.append(bytes.substr(0, good));
    decode_onto(out, bytes_of(bytes) + good, bytes.size() - good, false);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    append_lossy_utf8(out, bytes);
    return out;
}

// The whole buffer at once with the SIMD reader's validator (it picks the widest instructions
// the processor has); short texts are not worth the call.
bool is_valid_utf8(std::string_view bytes) {
    if (bytes.size() >= 64) return simdjson::validate_utf8(bytes.data(), bytes.size());
    return valid_prefix(bytes_of(bytes), bytes.size()) == bytes.size();
}

std::size_t valid_utf8_prefix(std::string_view bytes) { return valid_prefix(bytes_of(bytes), bytes.size()); }

std::size_t char_count(std::string_view text) {
    const u8* p = bytes_of(text);
    const std::size_t n = text.size();
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < n) {
        // In well-formed stretches every byte but a continuation byte starts a character.
        const std::size_t end = i + valid_prefix(p + i, n - i);
        while (i < end) {
            if (i + 8 <= end && all_ascii8(p + i)) {
                i += 8;
                count += 8;
                continue;
            }
            count += !is_continuation(p[i]);
            ++i;
        }
        if (i < n) {
            i += step_at(p, n, i);
            ++count;
        }
    }
    return count;
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) {
    const u8* p = bytes_of(text);
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < max_chars && i < n; ++taken)
        i += step_at(p, n, i);
    return text.substr(0, i);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return text.size();
    // Step back over continuation bytes only as far as a lead byte that actually owns `pos`;
    // a stray continuation byte is a character of its own.
    for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
        const std::size_t start = pos - back;
        const u8 lead = static_cast<u8>(text[start]);
        if ((lead & 0xC0) == 0x80)
            continue;
        if (lead < 0x80)
            return pos;
        const std::size_t len = scan_multibyte(bytes_of(text) + start, text.size() - start).length;
        return start + len > pos ? start : pos;
    }
    return pos;
}

std::string_view take_bytes(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size())
        return text;
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

DecodedChar decode_char(std::string_view text, std::size_t pos) {
    return decode_at(bytes_of(text) + pos, text.size() - pos);
}

DecodedChar decode_char_before(std::string_view text, std::size_t end) {
    const std::size_t start = floor_char_boundary(text, end - 1);
    return {decode_char(text, start).code_point, end - start};
}

std::string_view last_chars(std::string_view text, std::size_t max_chars) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < max_chars && start > 0; ++taken)
        start = floor_char_boundary(text, start - 1);
    return text.substr(start);
}

std::size_t encode_code_point(char32_t cp, char* out) {
    auto put = [&](std::size_t i, char32_t b) { out[i] = static_cast<char>(b); };
    if (cp < 0x80) {
        put(0, cp);
        return 1;
    }
    if (cp < 0x800) {
        put(0, 0xC0 | (cp >> 6));
        put(1, 0x80 | (cp & 0x3F));
        return 2;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        std::memcpy(out, kReplacementCharacter.data(), kReplacementCharacter.size());
        return kReplacementCharacter.size();
    }
    if (cp < 0x10000) {
        put(0, 0xE0 | (cp >> 12));
        put(1, 0x80 | ((cp >> 6) & 0x3F));
        put(2, 0x80 | (cp & 0x3F));
        return 3;
    }
    put(0, 0xF0 | (cp >> 18));
    put(1, 0x80 | ((cp >> 12) & 0x3F));
    put(2, 0x80 | ((cp >> 6) & 0x3F));
    put(3, 0x80 | (cp & 0x3F));
    return 4;
}

void append_code_point(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, encode_code_point(cp, bytes));
}

bool is_white_space(char32_t cp) {
    if (cp <= 0x20)
        return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85)
        return false;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedChar c = decode_char(text, i);
        if (!is_white_space(c.code_point))
            break;
        i += c.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const DecodedChar c = decode_char_before(text, end);
        if (!is_white_space(c.code_point))
            break;
        end -= c.length;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace platform::text

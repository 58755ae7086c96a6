#include "platform/text/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

// Whole-buffer validation 32 bytes at a time, without a branch on the text (Keiser and
// Lemire's look-up method). Three tables, indexed by the high and low nibble of each byte's
// predecessor and by its own high nibble, each give the errors that pair could be; the bits all
// three agree on are the errors it is. TWO_CONTS (a continuation after a continuation) is an
// error exactly where the byte is not the third or fourth of a sequence begun two or three back.
constexpr u8 kTooShort = 1 << 0;   // a lead, then ASCII or another lead
constexpr u8 kTooLong = 1 << 1;    // ASCII then a continuation
constexpr u8 kOverlong3 = 1 << 2;  // E0 80..9F
constexpr u8 kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr u8 kSurrogate = 1 << 4;  // ED A0..BF
constexpr u8 kOverlong2 = 1 << 5;  // C0, C1
constexpr u8 kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr u8 kOverlong4 = 1 << 6;  // F0 80..8F
constexpr u8 kTwoConts = 1 << 7;
constexpr u8 kCarry = kTooShort | kTooLong | kTwoConts;

constexpr u8 kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
constexpr u8 kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
    kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
constexpr u8 kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
};

struct BlockCheck {
    __m256i byte1_high, byte1_low, byte2_high, low_nibble;
    __m256i previous;  // the block before (zeros: ASCII before the text)
    __m256i error;
};

// The 32 bytes before each byte of `input`, moved on by `n` (1 to 3): the look-ups work per
// 128-bit lane, so the bytes across the lane come from a permute.
template <int N>
__attribute__((target("avx2"))) inline __m256i bytes_before(__m256i input, __m256i previous) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline void check_block(BlockCheck& c, __m256i input) {
    const __m256i prev1 = bytes_before<1>(input, c.previous);
    const __m256i high1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), c.low_nibble);
    const __m256i low1 = _mm256_and_si256(prev1, c.low_nibble);
    const __m256i high2 = _mm256_and_si256(_mm256_srli_epi16(input, 4), c.low_nibble);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(c.byte1_high, high1), _mm256_shuffle_epi8(c.byte1_low, low1)),
        _mm256_shuffle_epi8(c.byte2_high, high2));
    // High bit set where the byte two back is E0..FF or the byte three back F0..FF.
    const __m256i third = _mm256_subs_epu8(bytes_before<2>(input, c.previous), _mm256_set1_epi8(0xE0 - 0x80));
    const __m256i fourth = _mm256_subs_epu8(bytes_before<3>(input, c.previous), _mm256_set1_epi8(0xF0 - 0x80));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    c.error = _mm256_or_si256(c.error, _mm256_xor_si256(must_continue, special));
    c.previous = input;
}

// A 16-entry table in both lanes.
__attribute__((target("avx2"))) inline __m256i table(const u8* entries) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)));
}

__attribute__((target("avx2"))) bool valid_utf8_avx2(const u8* p, std::size_t n) {
    BlockCheck c{table(kByte1High), table(kByte1Low), table(kByte2High), _mm256_set1_epi8(0x0F),
                 _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) check_block(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if (i < n) {
        u8 tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        check_block(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    // A block of ASCII after the text: a sequence cut off at the end is an error here.
    check_block(c, _mm256_setzero_si256());
    return _mm256_testz_si256(c.error, c.error) != 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && bytes.size() >= 64) return valid_utf8_avx2(bytes_of(bytes), bytes.size());
    return valid_prefix(bytes_of(bytes), bytes.size()) == bytes.size();
}
#else
bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes_of(bytes), bytes.size()) == bytes.size(); }
#endif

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

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        out.append(kReplacementCharacter);
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.append(kReplacementCharacter);
    }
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

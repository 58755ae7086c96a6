/*
 * Parses, creates and prints UUIDs held as 16 bytes in text order. Random ids start as 16 random
 * bytes and name-based ones as a SHA-1 digest; the version and variant bits are then written over
 * them. Time-ordered ids also get a millisecond time and a 12-bit counter in front. The last time
 * and counter used are shared by the whole process under a mutex, which is what keeps successive
 * ids increasing.
 */
#include "platform/crypto/uuid.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/random.hpp"

namespace platform::crypto {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

void set_version_and_variant(Uuid::Bytes& bytes, int version) {
    // Replaces only the high nibble: 0xAB becomes 0x4B for version 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant 10xx
}

// Writes the 48-bit millisecond time and 12 bits of `counter` into a v7 id whose other bits are
// random already.
void stamp_v7(Uuid::Bytes& bytes, std::uint64_t millis, std::uint16_t counter) {
    // Most significant byte first, so comparing ids byte by byte compares their times.
    for (int i = 0; i < 6; ++i)
        bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
    // Version 7 in the high nibble, the counter's top four bits in the low one: counter 0x07AB
    // gives the bytes 0x77 0xAB.
    bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 8) & 0x0F));
    bytes[7] = static_cast<std::uint8_t>(counter);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Times before 1970 become 0, and later ones are cut to the 48 bits the id has room for.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & 0xFFFF'FFFF'FFFFULL;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The fixed length also bounds the reads below: each group has an even number of digits, so
    // pairs end exactly at the hyphens and i + 1 never passes 35.
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0 || is_hyphen_position(i + 1))
            return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse_any(std::string_view text) {
    if (text.size() == 32) {
        Bytes bytes{};
        for (std::size_t i = 0; i < 16; ++i) {
            const int high = hex_value(text[2 * i]);
            const int low = hex_value(text[2 * i + 1]);
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        return Uuid(bytes);
    }
    // 36 characters plus the two braces.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse(text.substr(1, 36));
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == kUrn.size() + 36) {
        // Only the prefix is folded to lower case here; parse takes hex digits of either case
        // itself.
        for (std::size_t i = 0; i < kUrn.size(); ++i) {
            const char c = text[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUrn[i])
                return std::nullopt;
        }
        return parse(text.substr(kUrn.size()));
    }
    // Covers the plain hyphenated form and refuses every other length.
    return parse(text);
}

Uuid Uuid::v4() {
    Bytes bytes;
    fill_random_or_abort(bytes);
    set_version_and_variant(bytes, 4);
    return Uuid(bytes);
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
    // The hash runs over the 16 raw bytes of the name space, not its text, followed by the name.
    // Equal inputs thus always give the same id.
    std::string input(reinterpret_cast<const char*>(name_space.bytes_.data()), name_space.bytes_.size());
    input.append(name);
    const Sha1Digest digest = sha1(input);
    Bytes bytes;
    // SHA-1 yields 20 bytes; the last four are dropped.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    set_version_and_variant(bytes, 5);
    return Uuid(bytes);
}

Uuid Uuid::v7() {
    // rand_a serves as a counter within one millisecond (and while the clock stands still or goes
    // back), so ids made by this process keep increasing. It starts from a random value below
    // half its range each millisecond to leave room for many increments.
    static std::mutex mutex;
    static std::uint64_t last_millis = 0;
    static std::uint16_t counter = 0;

    Bytes bytes;
    fill_random_or_abort(bytes);
    std::uint64_t millis = unix_millis(std::chrono::system_clock::now());
    std::uint16_t stamp;
    {
        std::lock_guard lock(mutex);
        // A thread that read the clock earlier but got the lock later lands in the counter branch,
        // so its id still sorts after those already given out.
        if (millis > last_millis) {
            last_millis = millis;
            // At most 2047, which leaves at least 2048 increments before 0x0FFF is passed. The two
            // random bytes used here are overwritten by the stamp later.
            counter = static_cast<std::uint16_t>(((bytes[6] << 8) | bytes[7]) & 0x07FF);
        } else if (++counter > 0x0FFF) {
            ++last_millis;  // counter exhausted: borrow the next millisecond
            counter = 0;
        }
        // After borrowing, last_millis may be ahead of the clock; ids then carry that time until
        // the clock passes it.
        millis = last_millis;
        stamp = counter;
    }
    stamp_v7(bytes, millis, stamp);
    return Uuid(bytes);
}

Uuid Uuid::v7_at(std::chrono::system_clock::time_point time) {
    Bytes bytes;
    fill_random_or_abort(bytes);
    // The random bytes go back in as the counter, so only the version nibble changes in them.
    stamp_v7(bytes, unix_millis(time), static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]));
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Before these bytes the text has reached positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0xF]);
    }
    return out;
}

std::string new_uuid_v4() { return Uuid::v4().to_string(); }
std::string new_uuid_v7() { return Uuid::v7().to_string(); }

}  // namespace platform::crypto

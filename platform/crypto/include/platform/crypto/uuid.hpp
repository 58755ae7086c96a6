#pragma once
// UUIDs: the 16 bytes, the hyphenated 36-character text (read in either case, written in lower
// case), and the versions the program makes: 4 (random), 5 (name-based, SHA-1) and 7
// (time-ordered: the Unix time in milliseconds up front, so ids sort by creation).

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with hex digits of either case; nothing else.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    // Any of the four common forms: hyphenated, simple (32 hex digits), braced
    // ("{hyphenated}") and URN ("urn:uuid:hyphenated", prefix in either case).
    [[nodiscard]] static std::optional<Uuid> parse_any(std::string_view text);

    [[nodiscard]] static Uuid v4();
    [[nodiscard]] static Uuid v5(const Uuid& name_space, std::string_view name);
    // Later calls in this process give greater ids, even within one millisecond.
    [[nodiscard]] static Uuid v7();
    // A v7 id for the given time (random bits fresh; no ordering promise between calls).
    [[nodiscard]] static Uuid v7_at(std::chrono::system_clock::time_point time);

    // Lower-case hyphenated form.
    [[nodiscard]] std::string to_string() const;
    const Bytes& bytes() const { return bytes_; }
    // The version nibble (0 for the nil UUID).
    int version() const { return bytes_[6] >> 4; }
    bool is_nil() const { return bytes_ == Bytes{}; }

    auto operator<=>(const Uuid&) const = default;

private:
    Bytes bytes_{};
};

// The standard name spaces for v5 ids.
inline constexpr Uuid kNamespaceDns{Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00,
                                                0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kNamespaceUrl{Uuid::Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00,
                                                0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// Text forms of fresh ids, as most callers want them.
[[nodiscard]] std::string new_uuid_v4();
[[nodiscard]] std::string new_uuid_v7();

}  // namespace platform::crypto

#pragma once
// SHA-1 and SHA-256 (OpenSSL libcrypto). SHA-1 is here for the formats that name it (UUID v5,
// git object ids), never for security decisions. Hex output is lower case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha1Digest sha1(std::string_view data);
[[nodiscard]] std::string sha1_hex(std::string_view data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);

// Lower-case hex of any bytes.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 over data that arrives in pieces (a download, a file read in blocks). Not thread-safe.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

    void update(std::string_view data);
    // The digest of everything given so far; the hasher then starts over.
    [[nodiscard]] Sha256Digest finish();
    [[nodiscard]] std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::crypto

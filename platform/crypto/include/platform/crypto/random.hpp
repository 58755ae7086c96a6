#pragma once
// Cryptographically secure random bytes (OpenSSL's RAND_bytes, seeded from the kernel), for keys,
// tokens and ids. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mivo/result.hpp"

namespace platform::crypto {

struct CryptoError {
    enum class Kind : std::uint8_t { RandomUnavailable };
    Kind kind = Kind::RandomUnavailable;
    std::string detail;  // OpenSSL's reason, when it gave one
};
// "random source unavailable" (+ ": {detail}").
[[nodiscard]] std::string to_string(const CryptoError& error);

// Fills `out` with random bytes.
[[nodiscard]] mivo::Result<void, CryptoError> random_bytes(std::span<std::uint8_t> out);
// `count` random bytes as a string of raw bytes.
[[nodiscard]] mivo::Result<std::string, CryptoError> random_string(std::size_t count);

// For ids, where a failure of the random source leaves nothing sensible to do: falls back to
// getrandom(2) and aborts the process if that fails too.
void fill_random_or_abort(std::span<std::uint8_t> out) noexcept;

}  // namespace platform::crypto

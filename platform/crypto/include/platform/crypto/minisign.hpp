#pragma once
// Verification of minisign signatures (Ed25519; OpenSSL libcrypto). A signature file is four
// lines: an untrusted comment, the signature line (algorithm, key id, Ed25519 signature, in
// base64), "trusted comment: <text>", and the global signature over the signature and the
// trusted comment. Algorithm "Ed" signs the file itself (legacy), "ED" signs its BLAKE2b-512
// digest (prehashed), so a large file can be verified from its digest, read in pieces.
//
// A public key is accepted as the key line (base64 of "Ed", key id, key), as the whole
// ".pub" file text, or as base64 of that file text (the form an update server publishes).
// A signature likewise as the file text or as base64 of it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace platform::crypto {

using Blake2b512Digest = std::array<std::uint8_t, 64>;

[[nodiscard]] Blake2b512Digest blake2b512(std::string_view data);

// BLAKE2b-512 over data that arrives in pieces. Not thread-safe.
class Blake2b512Hasher {
public:
    Blake2b512Hasher();
    ~Blake2b512Hasher();
    Blake2b512Hasher(Blake2b512Hasher&&) noexcept;
    Blake2b512Hasher& operator=(Blake2b512Hasher&&) noexcept;

    void update(std::string_view data);
    // The digest of everything given so far; the hasher then starts over.
    [[nodiscard]] Blake2b512Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 digest
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Key ids are shown as minisign shows them: the little-endian number in upper-case hex,
// without leading zeros.
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Errors are plain texts for the caller's message ("the signature was made with key 1A2B...,
// not with the configured key 3C4D...").
[[nodiscard]] mivo::Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
[[nodiscard]] mivo::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks key id, the signature over the file (or over `digest` when prehashed) and the global
// signature over the trusted comment. `data` is the whole file; for a prehashed signature the
// digest of it is taken here, unless the caller passes one it computed while receiving it.
[[nodiscard]] mivo::Result<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                              const MinisignSignature& signature,
                                                              std::string_view data);
[[nodiscard]] mivo::Result<void, std::string> verify_minisign_prehashed(const MinisignPublicKey& key,
                                                                        const MinisignSignature& signature,
                                                                        const Blake2b512Digest& digest);

}  // namespace platform::crypto

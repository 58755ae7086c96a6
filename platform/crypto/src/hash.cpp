/*
 * Computes SHA-1 and SHA-256 digests through OpenSSL and renders bytes as lower-case hex. Whole
 * buffers go through the one-shot functions, while the hasher keeps an OpenSSL context between
 * updates for data that arrives in pieces. Finishing re-initialises that context, so one hasher
 * can serve several messages in turn.
 */
#include "platform/crypto/hash.hpp"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace platform::crypto {

Sha1Digest sha1(std::string_view data) {
    Sha1Digest out;
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::string sha1_hex(std::string_view data) { return to_hex(sha1(data)); }

Sha256Digest sha256(std::string_view data) {
    Sha256Digest out;
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0x4F becomes "4f".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

// Owns the OpenSSL context; freeing a null one is a no-op.
struct Sha256Hasher::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Runs at construction and again after each finish, so update always meets an initialised context.
void start_sha256(EVP_MD_CTX* ctx) {
    // Only fails when memory runs out inside OpenSSL; nothing sensible to return then.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        std::abort();
}

}  // namespace

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    start_sha256(state_->ctx);
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view data) {
    if (!data.empty())
        EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Sha256Digest Sha256Hasher::finish() {
    Sha256Digest out;
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
    // A finalised context takes no more data until it is initialised again.
    start_sha256(state_->ctx);
    return out;
}

std::string Sha256Hasher::finish_hex() { return to_hex(finish()); }

}  // namespace platform::crypto

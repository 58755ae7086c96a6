/*
 * Parses minisign public keys and signatures and verifies them with OpenSSL's Ed25519, with a
 * BLAKE2b-512 hasher for prehashed signatures. The parsers reduce each accepted spelling to
 * fixed-size binary fields and check lengths and algorithm marks before copying. Both verify
 * functions end in one shared routine, which compares key ids, then checks the signature over the
 * file or its digest, then the global signature over the trusted comment. Failures come back as
 * texts, and a result counts as verified only when all three steps pass.
 */
#include "platform/crypto/minisign.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/crypto/base64.hpp"

namespace platform::crypto {

namespace {

// This prefix has no trailing space, while kTrusted includes one: whatever follows it is taken
// byte for byte as the signed comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void start_blake2b(EVP_MD_CTX* ctx) {
    // Only fails when memory runs out inside OpenSSL; nothing sensible to return then.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1)
        std::abort();
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The lines of a text, "\r\n" or "\n" ended.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final line break adds no
    // empty line, but empty lines in between are kept, so line numbers hold.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // With no line break left, end + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A text in the file form as given, or the file form decoded from base64.
mivo::Result<std::string, std::string> file_form(std::string_view text, const char* what) {
    text = trim(text);
    if (text.starts_with(kUntrusted)) return std::string(text);
    // The decoded text is not checked for the file form here; the signature parser does that on
    // its first line.
    auto decoded = decode_base64(text);
    if (!decoded) return mivo::fail(fmt::format("the {} is not valid base64", what));
    return std::move(*decoded);
}

// Failures come in two forms: a text when the key can't be loaded, and an empty text for anything
// after that, which the caller words for its own case. The signature pointer must give 64 readable
// bytes.
mivo::Result<void, std::string> ed25519_verify(const std::array<std::uint8_t, 32>& key,
                                               const std::uint8_t* signature, std::string_view message) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (pkey == nullptr) return mivo::fail(std::string("the public key is not a valid Ed25519 key"));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing and takes the message in
    // one call. Comparing with 1 counts OpenSSL's error returns as failures along with a plain
    // mismatch.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) return mivo::fail(std::string());
    return {};
}

mivo::Result<void, std::string> verify_signed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                              std::string_view signed_bytes) {
    // Checked first so that a signature from another key is reported with both ids rather than as
    // a mismatch with the file.
    if (key.key_id != signature.key_id)
        return mivo::fail(fmt::format("the signature was made with key {}, not with the configured key {}",
                                      key_id_text(signature.key_id), key_id_text(key.key_id)));
    if (auto ok = ed25519_verify(key.key, signature.signature.data(), signed_bytes); !ok) {
        if (!ok.error().empty()) return mivo::fail(std::move(ok).error());
        return mivo::fail(std::string("the signature does not match the file"));
    }
    // The global signature covers the 64 raw signature bytes followed directly by the comment
    // text, without its prefix or line end. This ties the comment to this one signature.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(), global))
        return mivo::fail(std::string("the trusted comment's signature does not match"));
    return {};
}

}  // namespace

Blake2b512Digest blake2b512(std::string_view data) {
    Blake2b512Hasher hasher;
    hasher.update(data);
    return hasher.finish();
}

// Defined here so that the header needs no OpenSSL types; the destructor and moves are defaulted
// below, where State is complete.
struct Blake2b512Hasher::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Blake2b512Hasher::Blake2b512Hasher() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    start_blake2b(state_->ctx);
}

Blake2b512Hasher::~Blake2b512Hasher() = default;
// The moved-from hasher holds a null state, so it may only be destroyed or assigned to; update and
// finish would dereference null.
Blake2b512Hasher::Blake2b512Hasher(Blake2b512Hasher&&) noexcept = default;
Blake2b512Hasher& Blake2b512Hasher::operator=(Blake2b512Hasher&&) noexcept = default;

void Blake2b512Hasher::update(std::string_view data) {
    if (!data.empty())
        EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Blake2b512Digest Blake2b512Hasher::finish() {
    Blake2b512Digest out;
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
    // Makes the hasher ready for the next message; a finalised context can't be updated.
    start_blake2b(state_->ctx);
    return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::uint64_t value = 0;
    // Walks from the last byte to the first, as the first is the least significant: CD AB 00 00 00
    // 00 00 00 gives "ABCD".
    for (std::size_t i = key_id.size(); i-- > 0;) value = (value << 8) | key_id[i];
    return fmt::format("{:X}", value);
}

mivo::Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    text = trim(text);
    // Holds the decoded file text while text, lines and key_line point into it, so it must live
    // until the key line is decoded.
    std::string file;
    std::string_view key_line = text;
    if (!text.starts_with(kUntrusted)) {
        // The key line itself, or base64 of the ".pub" file.
        auto decoded = decode_base64(text);
        if (!decoded) return mivo::fail(std::string("the public key is not valid base64"));
        // Otherwise the input was the key line itself; key_line still refers to it and is decoded
        // below.
        if (decoded->starts_with(kUntrusted)) {
            file = std::move(*decoded);
            text = file;
        }
    }
    if (text.starts_with(kUntrusted)) {
        const auto lines = lines_of(text);
        if (lines.size() < 2) return mivo::fail(std::string("the public key file has no key line"));
        key_line = trim(lines[1]);
    }
    auto raw = decode_base64(key_line);
    if (!raw) return mivo::fail(std::string("the public key is not valid base64"));
    // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. The fixed offsets of the
    // copies below rely on this check.
    if (raw->size() != 42) return mivo::fail(std::string("the public key has the wrong length"));
    if (raw->compare(0, 2, "Ed") != 0) return mivo::fail(std::string("the public key is not an Ed25519 key"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

mivo::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    MIVO_TRY(std::string file, file_form(text, "signature"));
    // The lines are views into file, so file must stay alive and unchanged until parsing ends.
    const auto lines = lines_of(file);
    // Lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted))
        return mivo::fail(std::string("the signature is not a minisign signature"));
    auto raw = decode_base64(trim(lines[1]));
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 74) return mivo::fail(std::string("the signature line is malformed"));
    MinisignSignature signature;
    // The two marks differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (raw->compare(0, 2, "ED") == 0)
        signature.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return mivo::fail(std::string("the signature uses an unknown algorithm"));
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    if (!lines[2].starts_with(kTrusted)) return mivo::fail(std::string("the signature has no trusted comment"));
    // Not trimmed, unlike the base64 lines: the spaces are part of what was signed, and dropping
    // one would fail the global check.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(trim(lines[3]));
    if (!global || global->size() != 64)
        return mivo::fail(std::string("the trusted comment's signature is malformed"));
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

mivo::Result<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                std::string_view data) {
    if (signature.prehashed) return verify_minisign_prehashed(key, signature, blake2b512(data));
    return verify_signed(key, signature, data);
}

mivo::Result<void, std::string> verify_minisign_prehashed(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature,
                                                          const Blake2b512Digest& digest) {
    // A legacy signature covers the file's own bytes, so checking it against a digest could only
    // give a misleading mismatch.
    if (!signature.prehashed)
        return mivo::fail(std::string("a legacy signature needs the whole file, not its digest"));
    return verify_signed(key, signature,
                         std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace platform::crypto

/*
 * Checks the one-shot SHA-1 and SHA-256 helpers against fixed digests, then feeds the incremental
 * hasher in pieces and compares its results with theirs. One hasher object serves for three
 * messages in a row, so the second test also depends on finishing a digest leaving the hasher
 * ready for a fresh message.
 */
#include "platform/crypto/hash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

// 56 bytes long: the padding byte and the 8-byte length bring it to 65, one more than a 64-byte
// block holds, so the padding spills into a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Hash, KnownVectors) {
    struct Case {
        std::string input;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8",
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sha1_hex(c.input), c.sha1);
        EXPECT_EQ(sha256_hex(c.input), c.sha256);
        EXPECT_EQ(to_hex(sha256(c.input)), sha256_hex(c.input));
    }
}

TEST(Hash, IncrementalMatchesOneShotAndRestarts) {
    const std::string million(1'000'000, 'a');
    Sha256Hasher hasher;
    for (std::size_t i = 0; i < million.size(); i += 999)  // pieces that straddle the 64-byte blocks
        hasher.update(std::string_view(million).substr(i, 999));
    EXPECT_EQ(hasher.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // No reset call comes between: finishing must have cleared the state, or the million bytes
    // would still count here.
    hasher.update("abc");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
    EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));
}

}  // namespace
}  // namespace platform::crypto

/*
 * Signs data with throwaway keys from the test helper, then runs the signatures through parsing
 * and verification. The tests cover both signature kinds, legacy (over the file itself) and
 * prehashed (over its BLAKE2b-512 digest), and texts given plainly or wrapped once more in base64.
 * A result travels as a value or an error text, and several tests pin the exact text, so rewording
 * a message breaks them. Refusals are provoked by changing one thing at a time, which shows which
 * check caught it.
 */
#include "platform/crypto/minisign.hpp"

#include <string>

#include <gtest/gtest.h>

#include "mivo_testing/minisign.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hash.hpp"

namespace platform::crypto {
namespace {

using Signer = mivo_testing::MinisignKey;

// Uses EXPECT because ASSERT needs a function returning void. A failed parse is recorded and an
// empty key is returned, so the calling test goes on and may report further failures.
MinisignPublicKey key_of(const std::string& text) {
    auto key = parse_minisign_public_key(text);
    EXPECT_TRUE(key) << key.error();
    return key ? *key : MinisignPublicKey{};
}

TEST(Minisign, VerifiesLegacyAndPrehashedInEveryAcceptedForm) {
    Signer signer;
    const std::string data(200'000, 'x');
    // Drops the comment line, leaving the bare base64 key line with its newline.
    const std::string key_line = signer.public_file.substr(signer.public_file.find('\n') + 1);
    const MinisignPublicKey key = key_of(signer.public_file);
    // The first form has no comment line; the second is the whole two-line file encoded as a
    // single base64 text.
    for (const std::string& form : {key_line, encode_base64(signer.public_file)}) {
        const MinisignPublicKey other = key_of(form);
        EXPECT_EQ(other.key_id, key.key_id);
        EXPECT_EQ(other.key, key.key);
    }
    // The key id is shown as minisign shows it in the public key's comment.
    EXPECT_NE(signer.public_file.find(key_id_text(key.key_id)), std::string::npos);

    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string file = signer.sign(data, legacy);
        for (const std::string& form : {file, encode_base64(file)}) {
            auto signature = parse_minisign_signature(form);
            // Stops the test here on failure, since the lines below dereference the result.
            ASSERT_TRUE(signature) << signature.error();
            EXPECT_EQ(signature->prehashed, !legacy);
            EXPECT_EQ(signature->trusted_comment, "release 1");
            EXPECT_TRUE(verify_minisign(key, *signature, data));
            if (!legacy) {
                Blake2b512Hasher hasher;  // the digest taken piece by piece, as a download does
                // 200,000 bytes in steps of 4093 make 49 pieces, the last one 3,536 bytes long,
                // because substr clamps the length at the end of the data.
                for (std::size_t i = 0; i < data.size(); i += 4093)
                    hasher.update(std::string_view(data).substr(i, 4093));
                EXPECT_TRUE(verify_minisign_prehashed(key, *signature, hasher.finish()));
            }
        }
    }
}

TEST(Minisign, RefusesTamperedFilesCommentsAndOtherKeys) {
    Signer signer;
    Signer stranger;
    const std::string data = "the release file\n";
    const MinisignPublicKey key = key_of(signer.public_file);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto signature = parse_minisign_signature(signer.sign(data, legacy));
        ASSERT_TRUE(signature);

        auto tampered = verify_minisign(key, *signature, "the release filE\n");
        ASSERT_FALSE(tampered);
        EXPECT_EQ(tampered.error(), "the signature does not match the file");

        // Works on a copy, so the checks further down still see the unmodified signature.
        MinisignSignature comment = *signature;
        // The file and its own signature still agree, so only the second signature, which covers
        // the trusted comment, can fail. That is why the expected message differs from the one
        // above.
        comment.trusted_comment = "release 2";
        auto changed = verify_minisign(key, comment, data);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(), "the trusted comment's signature does not match");

        const MinisignPublicKey other = key_of(stranger.public_file);
        auto wrong = verify_minisign(other, *signature, data);
        ASSERT_FALSE(wrong);
        // The key id is compared before the signature is checked: a mismatch names both ids
        // instead of reporting a file that does not match.
        EXPECT_EQ(wrong.error(), "the signature was made with key " + key_id_text(key.key_id) +
                                     ", not with the configured key " + key_id_text(other.key_id));

        // Same key id, different key: the id alone proves nothing.
        MinisignPublicKey forged = other;
        // With the ids equal the id check passes, and the refusal has to come from the signature
        // check against the stranger's key.
        forged.key_id = key.key_id;
        EXPECT_FALSE(verify_minisign(forged, *signature, data));
    }
    auto legacy = parse_minisign_signature(signer.sign(data, true));
    ASSERT_TRUE(legacy);
    // The digest is the right one for the data, but a legacy signature was made over the file's
    // bytes, so it cannot be verified from a digest alone.
    EXPECT_FALSE(verify_minisign_prehashed(key, *legacy, blake2b512(data)));
}

TEST(Minisign, RefusesMalformedTexts) {
    Signer signer;
    const std::string good = signer.sign("data", false);
    // Cuts a good signature into parts so that the cases below can swap one and keep the others.
    // The header keeps its newline, while the signature line is taken without one, ready for
    // decoding.
    const std::string header = good.substr(0, good.find('\n') + 1);
    const std::string rest = good.substr(header.size());
    const std::string signature_line = rest.substr(0, rest.find('\n'));
    const char* bad_signatures[] = {
        "", "not base64 at all!", "untrusted comment: x\n", "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n",
    };
    for (const char* text : bad_signatures) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_minisign_signature(text));
    }
    // No trusted comment line, or an unknown algorithm.
    EXPECT_FALSE(parse_minisign_signature(header + signature_line + "\nAAAA\nAAAA\n"));
    // The algorithm mark is the first two bytes of the decoded line. Changing the second makes it
    // unknown while the length and the other lines stay valid, so the refusal can only be about
    // the algorithm.
    auto raw = decode_base64(signature_line);
    ASSERT_TRUE(raw);
    (*raw)[1] = 'x';
    const std::string unknown = header + encode_base64(*raw) + rest.substr(signature_line.size());
    auto refused = parse_minisign_signature(unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the signature uses an unknown algorithm");

    // Nothing at all, valid base64 of only two bytes, and a comment line with no key after it.
    for (const char* text : {"", "RWQ=", "untrusted comment: only\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_minisign_public_key(text));
    }
}

TEST(Minisign, Blake2bKnownVector) {
    // RFC 7693, appendix A.
    EXPECT_EQ(to_hex(blake2b512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

}  // namespace
}  // namespace platform::crypto

/*
 * Tests the base64 functions from both sides: known pairs and longer byte runs must survive a
 * round trip, and malformed or non-canonical texts must be refused with the exact error kind and
 * offset.
 */
#include "platform/crypto/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

TEST(Base64, RoundTripsTheStandardVectorsAndEveryByte) {
    // The vectors cover each padding length, and the last two use bytes above 0x7f and the
    // characters '+' and '/'.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
        {"\xfb\xef", "++8="},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encode_base64(bytes), text);
        auto decoded = decode_base64(text);
        // Asserts rather than expects, since the value is read next.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(*decoded, bytes);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 in turn when divided
    // by 3, so each kind of ending is met.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        auto back = decode_base64(encode_base64(all.substr(0, n)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, all.substr(0, n));
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    using Kind = Base64Error::Kind;
    struct Case {
        const char* text;
        Kind kind;
        std::size_t offset;
    };
    // Offsets count from the start of the whole text, also for faults in the last quartet; for
    // Length the number is the text's size.
    const Case cases[] = {
        {"Zm9", Kind::Length, 3},           // padding is required
        {"Zg", Kind::Length, 2},
        {"Zm9v\n", Kind::Length, 5},        // no line breaks
        {"Zm 9", Kind::Character, 2},       // no white space
        {"Zm9v Zg=", Kind::Character, 4},
        {"Zm-v", Kind::Character, 2},       // the URL-safe alphabet is another encoding
        {"Zm_v", Kind::Character, 2},
        {"Zg==Zm9v", Kind::Padding, 2},     // padding only at the end
        {"Z===", Kind::Padding, 1},
        {"====", Kind::Padding, 0},
        {"Zm=v", Kind::Padding, 2},
        {"Zh==", Kind::TrailingBits, 1},    // "Zg==" is the one text for "f"
        {"Zm9=", Kind::TrailingBits, 2},    // "Zm8=" is the one text for "fo"
        {"Zm9v\xc3\xa9\xc3\xa9", Kind::Character, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode_base64(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().offset, c.offset);
        EXPECT_FALSE(r.error().message().empty());
    }
}

}  // namespace
}  // namespace platform::crypto

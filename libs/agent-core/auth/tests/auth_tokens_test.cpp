/*
 * Pins down the JSON form of the token record in both directions. A table of texts goes through
 * the text reader and is compared with the expected record or the exact error message, and a
 * parsed value is read once to cover the other entry point. The writer is checked for exact
 * output, for a round trip and for refusing invalid UTF-8.
 */
#include "agent_core/auth/auth_tokens.hpp"

#include <gtest/gtest.h>

namespace agent_core::auth {
namespace {

TEST(AuthTokensJson, ReadsObjectsAndArraysByTheStrictRules) {
    struct Case {
        const char* text;
        // An empty want means that the text must be refused with exactly the message in error.
        std::optional<AuthTokens> want;
        const char* error = "";
    };
    const AuthTokens bare{"a", "r", std::nullopt, std::nullopt};
    const AuthTokens full{"a", "r", "d", 1700000000};
    // Some rows sit on an edge: 9223372036854775808 is one more than the largest int64_t, and
    // ["a","r",null] covers both a null and a missing last element. "accessToken" counts as an
    // unknown key and is skipped, so the error is about the missing access_token.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r"})", bare},
        {R"({"access_token":"a","refresh_token":"r","device_id":"d","expires_at":1700000000})", full},
        {R"( {"expires_at":1700000000,"device_id":"d","refresh_token":"r","access_token":"a"} )", full},
        {R"({"access_token":"a","refresh_token":"r","device_id":null,"expires_at":null})", bare},
        {R"({"access_token":"a","refresh_token":"r","fifth":{"x":[1]}})", bare},
        {R"(["a","r"])", bare},
        {R"(["a","r","d",1700000000])", full},
        {R"(["a","r",null])", bare},
        {R"({})", std::nullopt, "missing field `access_token`"},
        {R"({"access_token":"a"})", std::nullopt, "missing field `refresh_token`"},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r"})", std::nullopt, "duplicate field `access_token`"},
        {R"({"accessToken":"a","refresh_token":"r"})", std::nullopt, "missing field `access_token`"},
        {R"({"access_token":null,"refresh_token":"r"})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":"1"})", std::nullopt, "invalid type: string \"1\", expected i64"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
        {R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808})", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
        {R"(["a"])", std::nullopt, "invalid length 1, expected struct AuthTokens with 4 elements"},
        {R"(["a","r","d",1,2])", std::nullopt, "invalid length 5, expected fewer elements in array"},
        {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct AuthTokens"},
    };
    for (const Case& c : cases) {
        // Names the JSON text in any failure, as the rows share the same assertions.
        SCOPED_TRACE(c.text);
        auto got = read_auth_tokens_text(std::string_view(c.text));
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        }
    }
    // Anything but white space after the value is refused.
    EXPECT_FALSE(read_auth_tokens_text(std::string_view(R"({"access_token":"a","refresh_token":"r"} x)")).has_value());
    // A parsed value (the IPC argument) reads the same way.
    auto from_value = read_auth_tokens(nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 5}});
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(from_value->expires_at, 5);
}

TEST(AuthTokensJson, WritesFieldOrderWithoutNullsAndRefusesBrokenText) {
    auto bare = auth_tokens_json(AuthTokens{"a", "r", std::nullopt, std::nullopt});
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(*bare, R"({"access_token":"a","refresh_token":"r"})");
    // The quote in the token must come out escaped, and the negative expiry shows that the number
    // is written as it is, without a range check.
    auto full = auth_tokens_json(AuthTokens{"a\"", "r", "d", -3});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, R"({"access_token":"a\"","refresh_token":"r","device_id":"d","expires_at":-3})");
    // Reading the output back shows that the escape is undone and the token is again a followed by
    // one quote.
    auto back = read_auth_tokens_text(std::string_view(*full));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->access_token, "a\"");

    // The byte 0xff cannot occur in UTF-8. It sits in the second field, so the message also shows
    // that the right field is named.
    auto broken = auth_tokens_json(AuthTokens{"a", "r\xff", std::nullopt, std::nullopt});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "refresh_token is not valid UTF-8");
}

}  // namespace
}  // namespace agent_core::auth

#include <random>

#include <gtest/gtest.h>

#include "agent_mcp/rpc.hpp"
#include "mivo_testing/mutate.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp {
namespace {

// Seeded mutations of replies as servers send them, read as the transports read them, then
// turned into results: nothing throws, an error message stays within its cut and never shows
// the secret, and a success comes only from a reply without "error".
TEST(IntoResultFuzz, MutatedRepliesBecomeResultsOrErrors) {
    const std::vector<std::string> seeds = {
        R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"ok"}]}})",
        R"({"error":{"code":-32602,"message":"bad key=TOPSECRET-1 here"},"id":3,"jsonrpc":"2.0"})",
        R"({"error":{"code":1.5,"message":null},"id":3,"result":null})",
        R"([{"id":3,"result":{}}])",
    };
    const std::vector<std::string> tokens = {"{", "}", "[", "]", "\"", ",", ":", "null", "true", "-0", "1.0",
                                             "9223372036854775808", "-9223372036854775809", "\"error\":",
                                             "\"result\":", "\"code\":", "\"message\":\"TOPSECRET-1\"",
                                             "TOPSECRET-1", "\\u0000", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    const std::vector<std::string> secrets = {"TOPSECRET-1"};
    std::mt19937 rng(1229);
    int parsed = 0;
    for (int round = 0; round < 6000; ++round) {
        const std::string text = mivo_testing::mutate(seeds[rng() % seeds.size()], rng, tokens);
        platform::json::ParseOptions options;
        options.replace_invalid_utf8 = true;
        auto reply = platform::json::parse(text, options);
        if (!reply.has_value()) continue;
        ++parsed;
        auto result = rpc::into_result(*reply, secrets);
        if (result.has_value()) {
            ASSERT_TRUE(reply->is_object() && !reply->contains("error") && reply->contains("result")) << text;
            continue;
        }
        const McpError& error = result.error();
        if (error.kind() == McpError::Kind::Server) {
            ASSERT_TRUE(reply->is_object() && reply->contains("error")) << text;
            EXPECT_LE(platform::text::char_count(error.text()), rpc::kErrorMessageChars) << text;
            EXPECT_EQ(error.text().find("TOPSECRET-1"), std::string::npos) << text;
        } else {
            ASSERT_EQ(error.kind(), McpError::Kind::Protocol) << text;
        }
    }
    EXPECT_GT(parsed, 500);  // the mutations still reach into_result often enough to mean something
}

}  // namespace
}  // namespace agent_mcp

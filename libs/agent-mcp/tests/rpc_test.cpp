/*
 * Pins down the JSON-RPC layer without any server: the exact text of outgoing messages, the
 * sorting of incoming ones into server requests and replies, and the turning of a reply into a
 * result or an McpError. Most tests run a table of cases through one function, with SCOPED_TRACE
 * naming the row that failed. Server error messages are redacted first and cut to length second,
 * and both a fixed case and seeded mutations check this. The last tests fix the display text of
 * errors and the redaction rule itself.
 */
#include "agent_mcp/rpc.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_mcp/redact.hpp"
#include "mivo_testing/mutate.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp {
namespace {

using nlohmann::json;

// Exact strings are compared, so key order matters: protocolVersion is put in first here but comes
// out after capabilities. Empty params are still written as {}, and a notification has no id.
TEST(Rpc, MessagesGoOutWithSortedKeysAndAlwaysWithParams) {
    json params = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
    EXPECT_EQ(rpc::wire_text(rpc::request(1, "initialize", params)),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(rpc::wire_text(rpc::notification("notifications/initialized", json::object())),
              R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(rpc::wire_text(rpc::initialize_params()),
              R"({"capabilities":{},"clientInfo":{"name":"mivo","version":"5.15.28"},"protocolVersion":"2025-06-18"})");
}

// A server request has both "id" and "method", even if both are null. A reply has the very id we
// sent and no "method", so a request that happens to carry our id 7 is not taken for an answer.
// The id must be a whole number: 7.0 is refused although json compares it equal to 7, and so is
// "7". Arrays and bare values are neither.
TEST(Rpc, ClassifiesWhatArrives) {
    struct Case {
        const char* message;
        bool server_request;
        bool reply_to_7;
    } cases[] = {
        {R"({"id":7,"result":{}})", false, true},
        {R"({"id":7,"error":null})", false, true},
        {R"({"id":7.0,"result":{}})", false, false},
        {R"({"id":"7","result":{}})", false, false},
        {R"({"id":-7,"result":{}})", false, false},
        {R"({"id":8,"result":{}})", false, false},
        {R"({"id":7,"method":"ping"})", true, false},
        {R"({"id":null,"method":null})", true, false},
        {R"({"method":"notifications/progress"})", false, false},
        {R"([{"id":7,"result":{}}])", false, false},
        {R"("text")", false, false},
        {R"(7)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const json message = json::parse(c.message);
        EXPECT_EQ(rpc::is_server_request(message), c.server_request);
        EXPECT_EQ(rpc::is_reply_to(message, 7), c.reply_to_7);
    }
    // The largest id must match exactly; passing through a double would round it to 2^64.
    EXPECT_TRUE(rpc::is_reply_to(json::parse(R"({"id":18446744073709551615,"result":1})"), UINT64_MAX));
}

// The id goes back as it came, be it text, a number or an array, and becomes null if there is
// none. The method is compared with case, so "PING" gets the refusal, and so does a method that is
// not text. -32601 is JSON-RPC's code for an unknown method.
TEST(Rpc, AnswersPingAndRefusesEverythingElse) {
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {R"({"id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
        {R"({"id":4,"method":"ping","params":{}})", R"({"id":4,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":5,"method":"PING"})",
         R"({"error":{"code":-32601,"message":"not supported by this client"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":6,"method":"sampling/createMessage"})",
         R"({"error":{"code":-32601,"message":"not supported by this client"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"method":3,"id":[1]})",
         R"({"error":{"code":-32601,"message":"not supported by this client"},"id":[1],"jsonrpc":"2.0"})"},
        {R"("ping")",
         R"({"error":{"code":-32601,"message":"not supported by this client"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(rpc::wire_text(rpc::answer_server_request(json::parse(c.request))), c.answer);
    }
}

TEST(Rpc, RepliesBecomeResultsOrErrors) {
    // Each row sets exactly one of the two. An expected null result is json(nullptr), which is a
    // set optional and differs from nullopt.
    struct Case {
        const char* reply;
        std::optional<json> result;
        std::optional<McpError> error;
    };
    const std::string long_message(1000, 'm');
    const json long_error = {{"id", 1}, {"error", {{"code", 1}, {"message", long_message}}}};
    const McpError neither = McpError::protocol("a reply had neither result nor error");
    // "error" wins over "result" by being present, even when it is null. Code and message fall
    // back separately: a code that is not an integer within int64 becomes -32000, a message that
    // is not text becomes "unknown error". So 9223372036854775808, one above INT64_MAX, loses its
    // code but keeps "big", while 9223372036854775807 passes unchanged.
    const Case cases[] = {
        {R"({"id":1,"result":{"a":1}})", json{{"a", 1}}, std::nullopt},
        {R"({"id":3,"result":null})", json(nullptr), std::nullopt},
        {R"({"id":1,"result":{},"error":{"code":-32602,"message":"bad params"}})", std::nullopt,
         McpError::server(-32602, "bad params")},
        {R"({"id":1,"error":"broken"})", std::nullopt, McpError::server(-32000, "unknown error")},
        {R"({"id":1,"error":null})", std::nullopt, McpError::server(-32000, "unknown error")},
        {R"({"id":1,"error":{"code":1.5,"message":7}})", std::nullopt, McpError::server(-32000, "unknown error")},
        {R"({"id":1,"error":{"code":9223372036854775808,"message":"big"}})", std::nullopt,
         McpError::server(-32000, "big")},
        {R"({"id":1,"error":{"code":9223372036854775807,"message":"max"}})", std::nullopt,
         McpError::server(INT64_MAX, "max")},
        {R"({"id":1,"error":{"code":"-32602","message":"text code"}})", std::nullopt,
         McpError::server(-32000, "text code")},
        {R"({"id":1})", std::nullopt, neither},
        {R"([{"id":1,"result":{}}])", std::nullopt, neither},
        {R"("result")", std::nullopt, neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto got = rpc::into_result(json::parse(c.reply));
        // Tests whether a result is expected, not its value, so the row with the null result comes
        // through here too.
        if (c.result) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
        }
    }
    auto cut = rpc::into_result(long_error);
    ASSERT_FALSE(cut.has_value());
    // 1000 characters went in and the first 300 are left, with no mark for the cut.
    EXPECT_EQ(cut.error().text(), std::string(300, 'm'));
    // Characters, not bytes: 400 two-byte characters keep 300 of them.
    std::string accents;
    // Each round adds one character of two bytes, 800 bytes in the end. The 300 characters kept
    // are therefore the first 600 bytes; a cut at 300 bytes would leave only 150.
    for (int i = 0; i < 400; ++i)
        accents += "\xC3\xA9";
    auto chars = rpc::into_result(json{{"id", 1}, {"error", {{"message", accents}}}});
    ASSERT_FALSE(chars.has_value());
    EXPECT_EQ(chars.error().text(), accents.substr(0, 600));
}

TEST(Rpc, ASecretAcrossTheCutIsRedactedNotHalfShown) {
    const std::vector<std::string> secrets = {"sk-live-0123456789"};
    // The secret begins at character 290: cutting first would leave "sk-live-01" behind.
    const std::string message = std::string(290, 'x') + secrets[0] + " and more";
    auto got = rpc::into_result(json{{"id", 1}, {"error", {{"code", 5}, {"message", message}}}}, secrets);
    ASSERT_FALSE(got.has_value());
    // The secret's 18 characters shrink to "***" before the cut. That makes 290 + 3 = 293
    // characters, which leaves room for 7 more: " and mo".
    EXPECT_EQ(got.error().text(), std::string(290, 'x') + "*** and mo");
    EXPECT_EQ(got.error().text().find("sk-"), std::string::npos);
}

// Mutated replies, read as JSON where they still parse: whatever arrives, a reply is either
// its result or an error whose message is at most 300 characters and free of the secret.
TEST(Rpc, MutatedRepliesAlwaysGiveAResultOrABoundedError) {
    const std::vector<std::string> secrets = {"s3cr3t-value"};
    const std::vector<std::string> seeds = {
        R"({"id":1,"result":{"content":[{"type":"text","text":"ok"}]}})",
        R"({"id":1,"error":{"code":-32602,"message":"bad s3cr3t-value here"}})",
        R"({"id":"1","error":{"code":1e400,"message":null},"result":[]})",
        R"([{"id":1,"result":null},{"id":2,"error":"x"}])",
    };
    // The secret can land anywhere in a message, and the run of 400 letters can push one past the
    // limit, so redaction and cut meet in many positions.
    const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "\"error\"", "\"result\"",
                                             "\"code\"", "\"message\"", "-", "9223372036854775808", "1.5",
                                             "null", "true", "s3cr3t-value", "\xC3\xA9", std::string(400, 'm')};
    // A fixed seed gives the same numbers on each run, so a failing text can be produced again.
    std::mt19937 rng(20261229);
    int parsed = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::string text = mivo_testing::mutate(seeds[i % seeds.size()], rng, tokens);
        auto reply = platform::json::parse(text);
        // Broken JSON never reaches into_result here; such a round counts for nothing.
        if (!reply.has_value())
            continue;
        ++parsed;
        auto got = rpc::into_result(*reply, secrets);
        if (got.has_value())
            continue;
        SCOPED_TRACE(text);
        ASSERT_LE(platform::text::char_count(got.error().text()), rpc::kErrorMessageChars);
        ASSERT_EQ(got.error().text().find("s3cr3t-value"), std::string::npos);
    }
    // Without this the test would also pass if no mutated text could be parsed.
    EXPECT_GT(parsed, 0);
}

// These texts reach further than this table: notices, server statuses and test results repeat them
// word for word. Timeouts are given in seconds, the size limit in bytes.
TEST(McpErrorDisplay, EveryKindHasItsText) {
    struct Case {
        McpError error;
        const char* display;
    } cases[] = {
        {McpError::config("no command"), "invalid server configuration: no command"},
        {McpError::start("npx: entity not found"), "could not start the server: npx: entity not found"},
        {McpError::timeout(20), "the server did not answer within 20 s"},
        {McpError::lost("the server closed its output"), "connection to the server was lost: the server closed its output"},
        {McpError::protocol("the reply was not JSON"), "protocol error: the reply was not JSON"},
        {McpError::server(-32602, "bad params"), "the server returned an error (-32602): bad params"},
        {McpError::http("the server answered 404 Not Found"), "http error: the server answered 404 Not Found"},
        {McpError::too_large(16777216), "the server's reply was too large (over 16777216 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.display(), c.display);
}

// "abc" is in the list but has only three bytes, so it stays; "abcd" is replaced, inside "xabcdx"
// as well. Two secrets side by side give two marks, hence "******".
TEST(Redact, ReplacesSecretsLongerThanThreeBytesEverywhere) {
    const std::vector<std::string> secrets = {"abc", "abcd", "tok3n!"};
    EXPECT_EQ(config::redact_secrets("abc abcd xabcdx tok3n!tok3n!", secrets), "abc *** x***x ******");
    EXPECT_EQ(config::redact_secrets("nothing here", secrets), "nothing here");
    EXPECT_EQ(config::redact_secrets("abcd", {}), "abcd");
}

}  // namespace
}  // namespace agent_mcp

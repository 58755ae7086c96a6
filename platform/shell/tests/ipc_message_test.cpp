#include "ipc_message.hpp"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

TEST(IpcMessage, AKeyGivenTwiceInTheArgumentsRefusesTheCallAndNamesItsArgument) {
    struct Case {
        const char* text;
        std::optional<std::string> refusal;  // nullopt: read without one
    };
    const Case cases[] = {
        {R"({"k":"K","c":"workspace_search","a":{"options":{"query":"a","query":"b"}}})",
         "invalid args `options` for command `workspace_search`: duplicate field `query`"},
        {R"({"k":"K","c":"ollama_http","a":{"request":{"path":"/"},"request":{"path":"/x"}}})",
         "invalid args `request` for command `ollama_http`: duplicate field `request`"},
        // At any depth; the argument is the one it lies in, the command wherever it stands.
        {R"({"a":{"r":{"list":[{"m":{"x":1,"x":2}}]}},"c":"run_start","k":"K"})",
         "invalid args `r` for command `run_start`: duplicate field `x`"},
        // The first one in the text.
        {R"({"k":"K","c":"c","a":{"p":{"b":1,"b":2},"q":{"z":1,"z":2}}})",
         "invalid args `p` for command `c`: duplicate field `b`"},
        // One key in sibling objects, or in an object and the one inside it, is no repeat.
        {R"({"k":"K","c":"c","a":{"r":[{"a":1},{"a":2}],"a":{"a":{"a":1}}}})", std::nullopt},
        {R"({"k":"K","c":"c","a":{}})", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = read_ipc_message(c.text);
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(read->refusal, c.refusal) << c.text;
        EXPECT_TRUE(read->value.is_object()) << c.text;
    }
}

TEST(IpcMessage, AMessageThatRepeatsItsOwnKeysOrIsNoJsonIsNotRead) {
    for (const char* text : {R"({"k":"K","c":"x","c":"y","a":{}})", R"({"k":"K","c":"x","a":{"q":1,"q":2},"c":"y"})",
                             R"({"k":"K","k":"L","c":"x"})", R"({"k":"K","c":)", "", "\xff"}) {
        EXPECT_FALSE(read_ipc_message(text).has_value()) << text;
    }
    // Depth alone is not refused here (the caller tells the page so).
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    auto read = read_ipc_message(R"({"k":"K","c":"x","a":{"deep":)" + deep + "}}");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->refusal);
}

}  // namespace
}  // namespace platform::shell

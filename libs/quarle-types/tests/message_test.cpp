/*
 * Checks the exact JSON text that content blocks and roles turn into, and how a message gathers
 * its text and blocks. The first test walks a table and compares whole dumps, so one extra or
 * missing key fails its row. The second builds messages from a block list and from a plain string,
 * then edits a copy to show that the two share no tool input.
 */
#include "quarle_types/message.hpp"

#include <gtest/gtest.h>

namespace quarle_types {
namespace {

using nlohmann::json;

TEST(ContentBlockJson, AbsentKeysAreLeftOut) {
    DocumentBlock full{ImageSource{"base64", "application/pdf", "QUJD", std::nullopt}, "t", "c", CitationsConfig{true}};
    struct Case {
        const char* name;
        ContentBlock block;
        const char* want;
    };
    // The expected strings list their keys in alphabetical order, because nlohmann::json keeps
    // object keys sorted. An unset optional drops its key, while a value that is set but false or
    // empty is still written: is_error false, content "" and content [] each have a row.
    const Case cases[] = {
        {"text", ContentBlock::text("hi"), R"({"text":"hi","type":"text"})"},
        {"tool result without is_error", ToolResultBlock{"t1", {std::string("out")}, std::nullopt},
         R"({"content":"out","tool_use_id":"t1","type":"tool_result"})"},
        {"tool result with is_error false", ToolResultBlock{"t1", {std::string("out")}, false},
         R"({"content":"out","is_error":false,"tool_use_id":"t1","type":"tool_result"})"},
        {"tool result with an empty block list", ToolResultBlock{"t1", {std::vector<ContentBlock>{}}, std::nullopt},
         R"({"content":[],"tool_use_id":"t1","type":"tool_result"})"},
        {"tool result with empty text", ToolResultBlock{"t1", {std::string()}, std::nullopt},
         R"({"content":"","tool_use_id":"t1","type":"tool_result"})"},
        {"tool result with nested blocks", ToolResultBlock{"t1", {std::vector<ContentBlock>{ContentBlock::text("a")}}, true},
         R"({"content":[{"text":"a","type":"text"}],"is_error":true,"tool_use_id":"t1","type":"tool_result"})"},
        {"document with only a source", DocumentBlock{ImageSource{"url", {}, {}, {}}, {}, {}, {}},
         R"({"source":{"type":"url"},"type":"document"})"},
        {"document with everything", full,
         R"({"citations":{"enabled":true},"context":"c","source":{"data":"QUJD","media_type":"application/pdf","type":"base64"},"title":"t","type":"document"})"},
        {"image", ImageBlock{ImageSource{"url", "image/png", {}, "https://x/y.png"}},
         R"({"source":{"media_type":"image/png","type":"url","url":"https://x/y.png"},"type":"image"})"},
        {"tool use", ToolUseBlock{"id1", "Read", json{{"path", "a"}}},
         R"({"id":"id1","input":{"path":"a"},"name":"Read","type":"tool_use"})"},
        {"thinking", ThinkingBlock{"hmm", "sig"}, R"({"signature":"sig","thinking":"hmm","type":"thinking"})"},
        {"redacted thinking", RedactedThinkingBlock{"xx"}, R"({"data":"xx","type":"redacted_thinking"})"},
        {"opaque", OpaqueBlock{}, R"({"type":"opaque"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_json(c.block).dump(), c.want);
    }
    EXPECT_EQ(to_json(Role::Assistant), "assistant");
}

TEST(Message, TextAndBlocks) {
    // The tool use block adds nothing to the text, and the text blocks are joined without a
    // separator, so the result is "ab" while the block count stays 3.
    Message mixed = Message::with_blocks(
        Role::Assistant, {ToolUseBlock{"1", "x", json::object()}, ContentBlock::text("a"), ContentBlock::text("b")});
    EXPECT_EQ(mixed.get_all_text(), "ab");
    EXPECT_EQ(mixed.content_blocks().size(), 3u);

    // An empty string still reads as one text block, not as an empty list.
    Message empty = Message::user("");
    EXPECT_EQ(empty.get_all_text(), "");
    ASSERT_EQ(empty.content_blocks().size(), 1u);
    EXPECT_EQ(empty.content_blocks()[0], ContentBlock::text(""));

    Message copy = mixed;  // deep: changing the copy leaves the original
    // Alternative 1 of the content variant is the block list. Block 0 was built as a tool use, so
    // the pointer from get_if can be used directly.
    std::get<1>(copy.content.value)[0].get_if<ToolUseBlock>()->input["k"] = 1;
    EXPECT_TRUE(std::get<1>(mixed.content.value)[0].get_if<ToolUseBlock>()->input.empty());
}

}  // namespace
}  // namespace quarle_types

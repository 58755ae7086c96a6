/*
 * Checks the frontmatter reader against fixed texts: where a block opens and closes, which value
 * each way of writing yields, and how the helpers shape their results. The first test walks a
 * table of whole inputs, the second parses one long block and inspects its keys, and the third
 * calls the helpers directly or on tiny parsed texts. The tests share no data and do not depend on
 * their order.
 */
#include "agent_instructions/frontmatter.hpp"

#include <gtest/gtest.h>

namespace agent_instructions::frontmatter {
namespace {

using List = std::vector<std::string>;

TEST(Frontmatter, BlockBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        bool has_keys;
        std::string body;
    };
    // Where no block is recognised, the expected body is the whole input, opening dashes included.
    const Case cases[] = {
        {"plain", "---\nname: a\n---\nbody\n", true, "body\n"},
        {"crlf reads as lf", "---\r\nname: a\r\n---\r\nbody\r\nmore", true, "body\nmore"},
        {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\nb", false, "\xEF\xBB\xBF---\nname: a\n---\nb"},
        {"leading blank line", "\n---\nname: a\n---\nb", false, "\n---\nname: a\n---\nb"},
        {"blank after dashes", "--- \nname: a\n---\nb", false, "--- \nname: a\n---\nb"},
        {"never closed", "---\nname: a\nbody", false, "---\nname: a\nbody"},
        {"indented close does not close", "---\nname: a\n ---\nb", false, "---\nname: a\n ---\nb"},
        {"trailing blanks close", "---\nname: a\n---  \nb", true, "b"},
        {"close on last line", "---\nname: a\n---", true, ""},
        {"too short", "---", false, "---"},
    };
    for (const auto& c : cases) {
        // The cases share the same checks, so the name tells which row failed.
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.text);
        // Each block that closes here holds a key, so a non-empty map stands for a recognised
        // block.
        EXPECT_EQ(!parsed.keys.empty(), c.has_keys);
        EXPECT_EQ(parsed.body, c.body);
    }
}

TEST(Frontmatter, ValueForms) {
    // Keeping the forms in one block also shows that a list or block value stops at the next key
    // without swallowing it.
    const auto parsed = parse(
        "---\n"
        "inline: [\"a, b\", , 'c', d]\n"  // split at every comma, quotes removed after
        "empty: []\n"
        "list:\n"
        "  - one\n"
        "  other: dropped\n"
        "\n"
        "- two\n"
        "  - 'three'\n"
        "next: value\n"
        "none:\n"
        "after: x\n"
        "folded: >\n"
        "  first\n"
        "\n"
        "  second\n"
        "literal: |-\n"
        "  first\n"
        "\n"
        "  second\n"
        "url: http://host:8080/x\n"
        "# comment: not a key\n"
        "no colon here\n"
        ": empty key\n"
        "dup: first\n"
        "dup: second\n"
        "quotes: ''\n"
        "lone: '\n"
        "doubled: 'it''s'\n"
        "---\n");
    // Both lambdas need the key to exist with the right kind: std::get throws on the other
    // alternative.
    const auto list = [&](const char* key) { return parsed.find(key)->list(); };
    const auto text = [&](const char* key) { return parsed.find(key)->text(); };
    EXPECT_EQ(list("inline"), (List{"\"a", "b\"", "c", "d"}));
    EXPECT_EQ(list("empty"), List{});
    EXPECT_EQ(list("list"), (List{"one", "two", "three"}));
    EXPECT_EQ(text("next"), "value");
    // ASSERT stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(parsed.find("none"), nullptr);
    EXPECT_EQ(list("none"), List{});
    EXPECT_EQ(text("after"), "x");
    EXPECT_EQ(text("folded"), "first second");
    EXPECT_EQ(text("literal"), "first\n\nsecond");
    EXPECT_EQ(text("url"), "http://host:8080/x");
    EXPECT_EQ(parsed.find("# comment"), nullptr);
    EXPECT_EQ(parsed.find(""), nullptr);
    EXPECT_EQ(text("dup"), "second");
    EXPECT_EQ(text("quotes"), "");
    EXPECT_EQ(text("lone"), "'");
    EXPECT_EQ(text("doubled"), "it''s");
    // "dup" counts once; the "#" line, the line without a colon, the empty key and the indented
    // "other" add nothing.
    EXPECT_EQ(parsed.keys.size(), 13u);  // iteration is over exactly these keys, in byte order
    // "after" is the sixth key written but the first in byte order.
    EXPECT_EQ(parsed.keys.begin()->first, "after");
}

TEST(Frontmatter, AsListAndHelpers) {
    EXPECT_EQ(Value{std::string()}.as_list(), List{});
    EXPECT_EQ(Value{std::string("a, b")}.as_list(), List{"a, b"});
    EXPECT_EQ(tool_list(parse("---\nallowed-tools: Read,  Grep  Bash\n---\n")), (List{"Read", "Grep", "Bash"}));
    // parse("x") has no keys, so the second argument decides; its "##" line is empty once stripped
    // and is passed over.
    EXPECT_EQ(describe(parse("x"), "\n  ##  \n## Deploy it\nmore"), "Deploy it");
    // An empty text still wins over the heading.
    EXPECT_EQ(describe(parse("---\ndescription: ''\n---\n"), "# Heading"), "");
    const std::string long_text(250, 'x');
    const auto clipped = clip_chars(long_text);
    EXPECT_EQ(clipped, std::string(199, 'x') + "…");
    // Exactly 200 is the longest text left whole.
    EXPECT_EQ(clip_chars(std::string(200, 'y')), std::string(200, 'y'));
}

}  // namespace
}  // namespace agent_instructions::frontmatter
